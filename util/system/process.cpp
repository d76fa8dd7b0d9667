#include "util/system/process.h"

#include <csignal>

#include "util/system/output.h"
#include "util/system/system.h"

namespace mevo {
namespace {

// As signal(2) would: a handler installed with SA_RESTART.
void Ignore(int signal) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ignored.sa_flags = SA_RESTART;
    sigemptyset(&ignored.sa_mask);
    sigaddset(&ignored.sa_mask, signal);
    static_cast<void>(sys::Sigaction(signal, &ignored, nullptr));
}

}  // namespace

void PrepareProcess() {
    PrepareStandardStreams();
    Ignore(SIGPIPE);
    Ignore(SIGXFSZ);
}

}  // namespace mevo
