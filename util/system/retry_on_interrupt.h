#pragma once

#include <cerrno>

namespace mevo {

// Makes the system call again for as long as a signal interrupts it. The
// system-call layer (util/system/system.h) makes every call through it, so
// that no call is retried in one place and not in another.
template <typename Call>
auto RetryOnInterrupt(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

}  // namespace mevo
