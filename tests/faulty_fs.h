#pragma once

#include <string>
#include <sys/types.h>

// A FUSE file system that passes everything through to a backing directory
// and fails the operations a test chooses, while it is being used. Entries,
// attributes and missing names are never cached by the kernel, so that every
// look-up of a name reaches the server; locks are the kernel's own.
//
// Two limits of the kernel's FUSE client shape what a test can inject:
// - A name the kernel has looked up before is revalidated by a look-up of
//   its own; when that fails with anything but ENOMEM or EINTR, the kernel
//   drops the entry and looks the name up again, so the caller never sees
//   the error. Put the files in the backing directory before the server
//   starts to make the first look-up of a name a real one.
// - Besides looking a name up, the kernel asks for the file's attributes
//   (for a stat, and for the permission check of an open), and those count
//   as look-ups too: on Linux 6.18 a stat and an open make two each. Which
//   call the k-th look-up falls in, past the first, depends on the kernel.
namespace faulty {

struct Knobs;

class FaultyFs {
public:
    // Serves backing at mountpoint from a child process. Empty error() on
    // success.
    FaultyFs(const std::string& backing, const std::string& mountpoint);
    FaultyFs(const FaultyFs&) = delete;
    FaultyFs& operator=(const FaultyFs&) = delete;
    ~FaultyFs();

    const std::string& error() const { return error_; }

    // The k-th look-up (getattr) of an entry called name, counted from now,
    // fails with errnum; the others succeed.
    void FailLookup(const std::string& name, int k, int errnum);
    // From now on, every read of the file now at path (in the backing
    // directory) that touches a byte in [begin, end) fails with errnum.
    // False when there is no such file.
    bool FailReads(const std::string& path, off_t begin, off_t end, int errnum);

    // From now on, every read of the file now at path serves the bytes of
    // the file at other, of the same size, instead: a server that gives
    // other bytes on a second read, with the file's status unchanged. The
    // kernel keeps what it read until the file is opened again. False when
    // either file is missing.
    bool ServeOtherBytes(const std::string& path, const std::string& other);
    // From now on, files are opened with direct_io, so that a write returns
    // what the server says it took. A write that reaches byte stallAt takes
    // only the bytes before it, and one at or past it takes nothing
    // (returns 0): a disk stuck there. With slowly, each write takes at most
    // 1 KiB and every other one takes nothing: a disk slow but moving.
    void StallWrites(off_t stallAt);
    void SlowWrites();

    // How a server may answer the looks for data and holes (lseek with
    // SEEK_DATA and SEEK_HOLE) that the kernel passes on to it.
    enum class HoleAnswers {
        Honest,
        // A hole wherever data was just found, so that a reader that asks
        // where the data ends makes no progress.
        HoleAtData,
        // The looks for the first run of data answered, every later one
        // failing with EINVAL, as from a server that cannot follow the
        // file past it.
        FailingAfterTheFirstRun,
    };
    void AnswerHoleLooks(HoleAnswers answers);
    // From now on, files are opened with direct_io, so that a read returns
    // what the server says it read, and every read of the file now at path
    // that begins at or past offset reads nothing, as at the file's end,
    // though its size says otherwise. False when there is no such file.
    bool EndReadsAt(const std::string& path, off_t offset);
    // From now on, a rename with flags (renameat2's RENAME_NOREPLACE) fails
    // with EINVAL, as on NFS and CIFS.
    void RefuseRenameFlags();
    // From now on, a poll of a file (which the kernel passes on to the
    // server) is answered only after 20 seconds: a server stuck, holding up
    // whoever polls a file of it, unkillable, for as long as it likes.
    void StallPolls();

private:
    std::string mountpoint_;
    std::string error_;
    // Neither is used where libfuse3 is missing (faulty_fs_missing.cpp).
    [[maybe_unused]] Knobs* knobs_ = nullptr;
    [[maybe_unused]] pid_t server_ = -1;
};

}  // namespace faulty
