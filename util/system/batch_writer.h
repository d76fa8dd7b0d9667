#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>

#include "util/base/error.h"
#include "util/base/malloc_owner.h"

namespace mevo {

// Writes a text given as many pieces to a file with few system calls: short
// pieces (a file whose every line changes gives thousands) are copied
// together, long ones are written from where they are, and pieces that
// follow each other in memory go out as one. The kernel takes one long piece
// much faster than many short ones (docs/performance.md has the figures).
// Its copies are sized to the text expected and its list of pieces grows
// with it, so that a small file's save touches little memory; where there
// is no memory for them to grow, it writes more often.
// Every piece must stay valid until Flush. A failed write is kept and
// returned by Flush, as a write; the pieces after it are dropped.
class BatchWriter {
public:
    // For a text of about expectedSize bytes.
    static Expected<BatchWriter> Create(int fd, std::size_t expectedSize);

    void Write(std::string_view piece);
    Expected<> Flush();

private:
    BatchWriter() = default;
    void WritePending();

    static constexpr std::size_t kMaxPending = 1024;
    static constexpr std::size_t kCopyBelow = 256;
    static constexpr std::size_t kMaxCopies = 64 * 1024;

    int fd_ = -1;
    MallocArray<iovec> pending_;  // pieces not yet written
    std::size_t pendingCapacity_ = 0;
    std::size_t pendingCount_ = 0;
    MallocArray<char> copies_;  // the short ones among them, copied
    std::size_t copiesCapacity_ = 0;
    std::size_t copiesSize_ = 0;
    off_t written_ = 0;
    Expected<> writesSoFar_;  // success, until a write fails: then its failure
};

}  // namespace mevo
