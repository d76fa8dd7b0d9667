#include "util/signals.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mevo {
namespace {

// Those of the program's own faults too (SIGSEGV and its kind): the handler
// dies of the signal all the same, with its core dump, once the temporary
// file is gone.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,   SIGBUS,  SIGFPE,
                                  SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// Read by the handler, so plain data only: the name is copied in before
// removalArmed is set, and removalArmed is cleared before it changes.
volatile std::sig_atomic_t removalArmed = 0;
int removalDirectory = -1;
char removalName[NAME_MAX + 1];
bool handlersInstalled = false;

void OnTermination(int signal) {
    if (removalArmed)
        ::unlinkat(removalDirectory, removalName, 0);
    // Dies of the signal itself, as soon as this handler returns, so that
    // the parent sees how the run ended.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void InstallHandler(int signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
        return;
    struct sigaction handler {};
    handler.sa_handler = OnTermination;
    sigfillset(&handler.sa_mask);
    ::sigaction(signal, &handler, nullptr);
}

void InstallHandlers() {
    for (int signal : kEndingSignals)
        InstallHandler(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        InstallHandler(signal);
    handlersInstalled = true;
}

}  // namespace

void RemoveOnTermination(int directory, std::string_view name) {
    SignalsHeld held;
    if (!handlersInstalled)
        InstallHandlers();
    removalArmed = 0;
    std::size_t length = std::min(name.size(), sizeof removalName - 1);
    std::memcpy(removalName, name.data(), length);
    removalName[length] = '\0';
    removalDirectory = directory;
    removalArmed = 1;
}

void ForgetRemovalOnTermination() { removalArmed = 0; }

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace mevo
