#include "util/system/batch_writer.h"

#include <cerrno>
#include <cstring>
#include <span>

#include "util/system/write_all.h"

namespace mevo {

Expected<BatchWriter> BatchWriter::Create(int fd, std::size_t expectedSize) {
    BatchWriter writer;
    writer.fd_ = fd;
    if (!GrowArray(writer.pending_, writer.pendingCapacity_, 1, kMaxPending) ||
        !GrowArray(writer.copies_, writer.copiesCapacity_, expectedSize, kMaxCopies))
        return Fail("write", ENOMEM);
    return writer;
}

void BatchWriter::Write(std::string_view piece) {
    if (!writesSoFar_ || piece.empty())
        return;
    // Written first, with its copies, when full: a copy made before they
    // were written would be made over by the next ones.
    if (pendingCount_ == pendingCapacity_ && !GrowArray(pending_, pendingCapacity_, pendingCount_ + 1, kMaxPending))
        WritePending();
    if (piece.size() < kCopyBelow) {
        if (piece.size() > copiesCapacity_ - copiesSize_) {
            // Full, with a text longer than expected or than they can hold:
            // what is pending, which may point into the copies, is written
            // before they are used again or move as they grow. A text that
            // outgrew what was expected may be of any length: they grow to
            // their largest at once, so that it costs one write more, not
            // one at every doubling.
            WritePending();
            GrowArray(copies_, copiesCapacity_, kMaxCopies, kMaxCopies);
        }
        char* copy = copies_.get() + copiesSize_;
        std::memcpy(copy, piece.data(), piece.size());
        copiesSize_ += piece.size();
        piece = std::string_view(copy, piece.size());
    }
    if (pendingCount_ > 0) {
        iovec& last = pending_[pendingCount_ - 1];
        if (static_cast<const char*>(last.iov_base) + last.iov_len == piece.data()) {
            last.iov_len += piece.size();
            return;
        }
    }
    pending_[pendingCount_++] = iovec{const_cast<char*>(piece.data()), piece.size()};
}

void BatchWriter::WritePending() {
    std::span<iovec> pieces(pending_.get(), pendingCount_);
    if (writesSoFar_)
        writesSoFar_ = WriteAll(fd_, pieces, &written_);
    pendingCount_ = 0;
    copiesSize_ = 0;
}

Expected<> BatchWriter::Flush() {
    WritePending();
    if (!writesSoFar_) {
        // Kept, not moved out: Flush may be asked again.
        const Error& error = writesSoFar_.error();
        return Unexpected(Error{"write", {}, error.errnum, error.reason, {}});
    }
    return {};
}

}  // namespace mevo
