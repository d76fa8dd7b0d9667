#pragma once

#include <span>
#include <sys/types.h>
#include <sys/uio.h>

#include "util/base/error.h"

namespace mevo {

// Writes the pieces to fd, at offset where one is given and at the file's
// position otherwise, retrying short writes and interrupted ones. Fails with
// the errno of the write that failed, or, for a file that took nothing (a
// write that returned 0) on several tries in a row, with the reason "no
// progress": waiting on such a file would wait for ever, with the lock held.
// The pieces are consumed as they are written, so a call after a failure
// (EAGAIN, say) goes on where the last one stopped. Every writer of mevo, of
// files and of standard output, goes through this one loop; the caller says
// the failure as its write (As).
Expected<> WriteAll(int fd, std::span<iovec>& pieces, off_t* offset = nullptr);

}  // namespace mevo
