#include "util/system/removal_on_signal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "util/system/system.h"

namespace mevo {
namespace {

// Those that people and programs send to end a run.
constexpr int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// The rest, held back while the file exists; SIGRTMIN to SIGRTMAX too. A
// fault of the program's own (SIGSEGV and its kind) that the kernel raises
// while its signal is held back ends the run at once, as the signal's
// default action does, and leaves the file to the next save, which removes
// it as any killed save's; one sent by kill waits like the others. SIGBUS is
// held back too until a mapping is guarded, which needs its handler.
constexpr int kHeldSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                                SIGPWR,  SIGILL,  SIGTRAP, SIGABRT,   SIGFPE,  SIGSEGV,   SIGSYS};

// What the handlers read, in atomics that need no lock (a handler that
// waited for one held by the code it interrupted would wait for ever), so
// that a handler sees each as it was either before or after a change, never
// half written. The name is copied in before removalArmed is set, and
// removalArmed is cleared before it changes; the atomics' order (sequential
// consistency) keeps the plain name's writes on the right side of them.
std::atomic<bool> removalArmed = false;
std::atomic<int> removalDirectory = -1;
char removalName[NAME_MAX + 1];

// What tells a fault of the mapped file from any other SIGBUS (see
// CatchBusErrors); none until a mapping is guarded.
std::atomic<BusErrorFilter> busErrorFilter = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<BusErrorFilter>::is_always_lock_free);

// Not read by the handlers: whether they are installed, and, while the
// rare signals are held back, those and the signals held back before.
bool handlersInstalled = false;
bool busErrorHandlerInstalled = false;
bool holding = false;
sigset_t heldBefore;
sigset_t heldWhileTheFileExists;

// Keeps errno for the code a handler interrupted, which may be about to read
// it: every handler's own calls may change it.
class ErrnoKept {
public:
    ErrnoKept() : saved_(errno) {}
    ErrnoKept(const ErrnoKept&) = delete;
    ErrnoKept& operator=(const ErrnoKept&) = delete;
    ~ErrnoKept() { errno = saved_; }

private:
    int saved_;
};

// The handlers call the kernel directly, not through util/system, and only
// what POSIX lists as async-signal-safe.
void OnTermination(int signal) {
    ErrnoKept kept;
    if (removalArmed)
        ::unlinkat(removalDirectory, removalName, 0);
    // Dies of the signal itself, as soon as the handler returns, so that
    // the parent sees how the run ended.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// A fault of the guarded mapping is the filter's to deal with; any other
// SIGBUS ends the run.
void OnBusError(int signal, siginfo_t* info, void*) {
    BusErrorFilter filter = busErrorFilter;
    if (filter && filter(*info))
        return;
    OnTermination(signal);
}

// A signal the run was started with ignored stays ignored. The handler is
// set and the one before it read in one call, and an ignored one put back
// at once: the caller holds every signal meanwhile, so that none is taken
// in between.
void InstallHandler(int signal) {
    struct sigaction handler {};
    handler.sa_handler = OnTermination;
    sigfillset(&handler.sa_mask);
    struct sigaction previous {};
    if (sys::Sigaction(signal, &handler, &previous) && previous.sa_handler == SIG_IGN)
        static_cast<void>(sys::Sigaction(signal, &previous, nullptr));
}

// Installed even when SIGBUS was ignored: the kernel does not let a fault's
// SIGBUS be ignored, it ends the run.
void InstallBusErrorHandler() {
    if (busErrorHandlerInstalled)
        return;
    busErrorHandlerInstalled = true;
    struct sigaction handler {};
    handler.sa_sigaction = OnBusError;
    handler.sa_flags = SA_SIGINFO;
    sigfillset(&handler.sa_mask);
    static_cast<void>(sys::Sigaction(SIGBUS, &handler, nullptr));
}

// Once a run, with every signal held.
void InstallHandlers() {
    if (handlersInstalled)
        return;
    for (int signal : kHandledSignals)
        InstallHandler(signal);
    handlersInstalled = true;
}

sigset_t HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kHeldSignals)
        sigaddset(&held, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&held, signal);
    if (!busErrorHandlerInstalled)
        sigaddset(&held, SIGBUS);
    return held;
}

// Whether the signal, held back, ends the run once let through: it was
// neither held back nor ignored when the file was made.
bool Ends(int signal, const sigset_t& pending) {
    if (!sigismember(&pending, signal) || sigismember(&heldBefore, signal))
        return false;
    struct sigaction current {};
    return sys::Sigaction(signal, nullptr, &current) && current.sa_handler != SIG_IGN;
}

void LetHeldSignalsThrough() {
    if (!holding)
        return;
    holding = false;
    static_cast<void>(sys::Sigprocmask(SIG_SETMASK, &heldBefore, nullptr));
}

}  // namespace

void RemoveOnTermination(SignalsHeld& held, int directory, std::string_view name) {
    InstallHandlers();
    removalArmed = false;
    std::size_t length = std::min(name.size(), sizeof removalName - 1);
    std::memcpy(removalName, name.data(), length);
    removalName[length] = '\0';
    removalDirectory = directory;
    removalArmed = true;
    if (!holding) {
        heldBefore = held.previous();
        heldWhileTheFileExists = HeldSignals();
        held.KeepHolding(heldWhileTheFileExists);
        holding = true;
    }
}

void CatchBusErrors(BusErrorFilter filter) {
    busErrorFilter = filter;
    if (busErrorHandlerInstalled)
        return;
    InstallBusErrorHandler();
    // A fault of the mapping while SIGBUS is held back would end the run.
    if (holding && sigismember(&heldWhileTheFileExists, SIGBUS)) {
        sigdelset(&heldWhileTheFileExists, SIGBUS);
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        static_cast<void>(sys::Sigprocmask(SIG_UNBLOCK, &bus, nullptr));
    }
}

void EndIfHeldSignalArrived() {
    if (!holding)
        return;
    auto pending = sys::Sigpending();
    if (!pending)
        return;
    bool ends = false;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (!sigismember(&heldWhileTheFileExists, signal) || !Ends(signal, *pending))
            continue;
        // Its default action, as the handlers' own end: a handler put in
        // place by another (a sanitizer's, for the faults' signals) could
        // take it for a fault of its own and end the run otherwise.
        ends = true;
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        static_cast<void>(sys::Sigaction(signal, &byDefault, nullptr));
    }
    if (!ends)
        return;
    // The file goes, and the signal, with its default action, ends the run
    // as it is let through.
    if (removalArmed)
        static_cast<void>(sys::Unlinkat(removalDirectory, removalName, 0));
    removalArmed = false;
    LetHeldSignalsThrough();
}

void ForgetRemovalOnTermination() {
    removalArmed = false;
    LetHeldSignalsThrough();
}

}  // namespace mevo
