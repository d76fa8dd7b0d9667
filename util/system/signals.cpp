#include "util/system/signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "util/system/system.h"

namespace mevo {
namespace {

// Those of the program's own faults too (SIGSEGV and its kind): the handler
// dies of the signal all the same, with its core dump, once the temporary
// file is gone.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// What the handlers read, in atomics that need no lock (a handler that
// waited for one held by the code it interrupted would wait for ever), so
// that a handler sees each as it was either before or after a change, never
// half written. The name is copied in before removalArmed is set, and
// removalArmed is cleared before it changes; the atomics' order (sequential
// consistency) keeps the plain name's writes on the right side of them.
std::atomic<bool> removalArmed = false;
std::atomic<int> removalDirectory = -1;
char removalName[NAME_MAX + 1];
bool handlersInstalled = false;  // not read by the handlers

// The guarded mapping, read by the SIGBUS handler: guardLength is cleared
// before guardStart changes.
std::atomic<char*> guardStart = nullptr;
std::atomic<std::size_t> guardLength = 0;
std::atomic<bool> guardFaulted = false;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<char*>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free);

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
// what POSIX lists as async-signal-safe, but for the one mmap below.
void OnTermination(int signal) {
    ErrnoKept kept;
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
//
// POSIX does not list mmap as async-signal-safe, but on Linux it is sound
// here: glibc's mmap is the bare system call, which takes no lock of the
// C library and touches no memory of it but errno (kept), and the kernel
// serialises it with every other change of the address space (mmap_lock),
// so it cannot find one half done. The range replaced is the guarded
// mapping itself, which nothing else in the process maps or frees while
// guardLength is set.
void OnBusError(int signal, siginfo_t* info, void*) {
    ErrnoKept kept;
    char* start = guardStart;
    std::size_t length = guardLength;
    auto* address = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && length > 0 && address >= start && address < start + length &&
        ::mmap(start, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        guardFaulted = true;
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
    static_cast<void>(sys::Sigaction(SIGBUS, &handler, nullptr));
}

// A signal the run was started with ignored stays ignored. The handler is
// set and the one before it read in one call, and an ignored one put back
// at once: both callers hold every signal meanwhile, so that none is taken
// in between.
void InstallHandler(int signal) {
    struct sigaction handler {};
    handler.sa_handler = OnTermination;
    sigfillset(&handler.sa_mask);
    struct sigaction previous {};
    if (sys::Sigaction(signal, &handler, &previous) && previous.sa_handler == SIG_IGN)
        static_cast<void>(sys::Sigaction(signal, &previous, nullptr));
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

void RemoveOnTermination(const SignalsHeld&, int directory, std::string_view name) {
    if (!handlersInstalled)
        InstallHandlers();
    removalArmed = false;
    std::size_t length = std::min(name.size(), sizeof removalName - 1);
    std::memcpy(removalName, name.data(), length);
    removalName[length] = '\0';
    removalDirectory = directory;
    removalArmed = true;
}

void ForgetRemovalOnTermination() { removalArmed = false; }

void GuardMapping(const void* start, std::size_t length) {
    SignalsHeld held;
    if (!handlersInstalled)
        InstallHandlers();
    guardLength = 0;
    guardFaulted = false;
    guardStart = static_cast<char*>(const_cast<void*>(start));
    guardLength = length;
}

void ForgetMappingGuard() { guardLength = 0; }

bool MappingFaulted() { return guardFaulted; }

}  // namespace mevo
