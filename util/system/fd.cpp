#include "util/system/fd.h"

#include <unistd.h>

namespace mevo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { Close(); }

// Not through util/system, which hands out UniqueFds: Linux has closed the
// descriptor even when close fails, so there is nothing to retry or report.
void UniqueFd::Close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

}  // namespace mevo
