#include "util/signals.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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

// The guarded mapping, read by the SIGBUS handler: guardLength is cleared
// before guardStart changes.
char* volatile guardStart = nullptr;
volatile std::size_t guardLength = 0;
volatile std::sig_atomic_t guardFaulted = 0;

void OnTermination(int signal) {
    if (removalArmed)
        ::unlinkat(removalDirectory, removalName, 0);
    // Dies of the signal itself, as soon as this handler returns, so that
    // the parent sees how the run ended.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// A page past the end of the guarded file: zero pages over the whole
// mapping let the faulting access, and every later one, read zeros, which
// the save never keeps since it sees guardFaulted. Should the kernel refuse
// them, returning would fault again without end, so the run ends instead.
// Only the kernel's own SIGBUS (a positive si_code) is a fault: one that a
// program sent (kill, sigqueue: SI_USER, SI_QUEUE, ...) names whatever
// address its sender chose, and ends the run as any ending signal does.
void OnBusError(int signal, siginfo_t* info, void*) {
    char* start = guardStart;
    std::size_t length = guardLength;
    auto* address = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && length > 0 && address >= start && address < start + length &&
        ::mmap(start, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        guardFaulted = 1;
        return;
    }
    OnTermination(signal);
}

// Installed even when SIGBUS was ignored: the kernel does not let a fault's
// SIGBUS be ignored, it ends the run.
void InstallBusErrorHandler() {
    struct sigaction handler {};
    handler.sa_sigaction = OnBusError;
    handler.sa_flags = SA_SIGINFO;
    sigfillset(&handler.sa_mask);
    ::sigaction(SIGBUS, &handler, nullptr);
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
    InstallBusErrorHandler();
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

void GuardMapping(const void* start, std::size_t length) {
    SignalsHeld held;
    if (!handlersInstalled)
        InstallHandlers();
    guardLength = 0;
    guardFaulted = 0;
    guardStart = static_cast<char*>(const_cast<void*>(start));
    guardLength = length;
}

void ForgetMappingGuard() { guardLength = 0; }

bool MappingFaulted() { return guardFaulted != 0; }

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace mevo
