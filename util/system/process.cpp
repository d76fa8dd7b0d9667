#include "util/system/process.h"

#include <csignal>

#include "util/system/output.h"
#include "util/system/system.h"

namespace mevo {

void PrepareProcess() {
    PrepareStandardStreams();
    // Held back rather than ignored: one call for both, and a write fails
    // with its errno all the same. Nothing ever lets them through; the run
    // starts no other program, which would inherit them held.
    sigset_t failedWrites;
    sigemptyset(&failedWrites);
    sigaddset(&failedWrites, SIGPIPE);
    sigaddset(&failedWrites, SIGXFSZ);
    static_cast<void>(sys::Sigprocmask(SIG_BLOCK, &failedWrites, nullptr));
}

}  // namespace mevo
