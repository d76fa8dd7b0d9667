#include "util/system/mapping_guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/mman.h>

#include "util/system/removal_on_signal.h"

namespace mevo {
namespace {

// The guarded mapping, read by the SIGBUS handler: guardLength is cleared
// before guardStart changes.
std::atomic<char*> guardStart = nullptr;
std::atomic<std::size_t> guardLength = 0;
std::atomic<bool> guardFaulted = false;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<char*>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free);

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
bool TakeFault(const siginfo_t& info) {
    int errnum = errno;
    char* start = guardStart;
    std::size_t length = guardLength;
    auto* address = static_cast<char*>(info.si_addr);
    bool taken = info.si_code > 0 && length > 0 && address >= start && address < start + length &&
                 ::mmap(start, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    if (taken)
        guardFaulted = true;
    errno = errnum;
    return taken;
}

}  // namespace

void GuardMapping(const void* start, std::size_t length) {
    guardLength = 0;
    guardFaulted = false;
    guardStart = static_cast<char*>(const_cast<void*>(start));
    guardLength = length;
    CatchBusErrors(TakeFault);
}

void ForgetMappingGuard() { guardLength = 0; }

bool MappingFaulted() { return guardFaulted; }

}  // namespace mevo
