// Preloaded into mevo (LD_PRELOAD) to fail one chosen allocation, as a
// system out of memory would. It counts the allocations made from the
// moment main starts; those of the loader and of start-up are neither
// counted nor failed, so that a given number names the same allocation of
// the program's own work in every run.
//
//   MEVO_FAIL_ALLOCATION=N     the N-th counted allocation (from 1) returns
//                              NULL with errno ENOMEM; every other succeeds.
//   MEVO_ALLOCATION_COUNT=path at exit, the number of counted allocations is
//                              written there, in decimal.
//
// The allocations are glibc's own, reached by their __libc_ names, so that no
// lookup (which would itself allocate) stands between a call and its
// allocator. A C++ program sends operator new here through malloc, provided
// it takes malloc from the shared C library, as a dynamically linked glibc
// does even under -static-libstdc++. A static binary ignores LD_PRELOAD and
// reports no count.
// The names glibc reserves are the ones this file exists to stand in for.
// NOLINTBEGIN(bugprone-reserved-identifier)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
// NOLINTEND(bugprone-reserved-identifier)

typedef int Main(int, char**, char**);
typedef int StartMain(Main* main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end);

static int counting;
static unsigned long counted;
static unsigned long failing;
static const char* countPath;
static Main* programMain;

// Counts one allocation; true when it is the one to fail, with errno set.
static int FailsNow(void) {
    if (!__atomic_load_n(&counting, __ATOMIC_ACQUIRE))
        return 0;
    if (__atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED) != failing)
        return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size) { return FailsNow() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return FailsNow() ? NULL : __libc_calloc(count, size); }

void* realloc(void* pointer, size_t size) {
    // With a pointer and no size, glibc frees: nothing is allocated.
    if (pointer && size == 0)
        return __libc_realloc(pointer, 0);
    return FailsNow() ? NULL : __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(pointer, total);
}

void* memalign(size_t alignment, size_t size) { return FailsNow() ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

void* valloc(size_t size) { return FailsNow() ? NULL : __libc_valloc(size); }

void* pvalloc(size_t size) { return FailsNow() ? NULL : __libc_pvalloc(size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    // posix_memalign reports through its result and leaves errno alone.
    int saved = errno;
    void* pointer = memalign(alignment, size);
    int failure = errno;
    errno = saved;
    if (!pointer)
        return failure;
    *result = pointer;
    return 0;
}

static int CountingMain(int argc, char** argv, char** environment) {
    const char* fail = getenv("MEVO_FAIL_ALLOCATION");
    failing = fail ? strtoul(fail, NULL, 10) : 0;
    countPath = getenv("MEVO_ALLOCATION_COUNT");
    __atomic_store_n(&counting, 1, __ATOMIC_RELEASE);
    return programMain(argc, argv, environment);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __libc_start_main(Main* main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    // ISO C has no cast from an object pointer to a function pointer.
    void* symbol = dlsym(RTLD_NEXT, "__libc_start_main");
    StartMain* start;
    memcpy(&start, &symbol, sizeof start);
    programMain = main;
    return start(CountingMain, argc, argv, init, fini, rtld_fini, stack_end);
}

// Runs after the program's own destructors and exit handlers, so that the
// count covers them too. Writes without stdio, which would allocate.
__attribute__((destructor)) static void WriteCount(void) {
    __atomic_store_n(&counting, 0, __ATOMIC_RELEASE);
    if (!countPath)
        return;
    char digits[24];
    char* start = digits + sizeof digits;
    *--start = '\n';
    unsigned long count = counted;
    do
        *--start = (char)('0' + count % 10);
    while ((count /= 10) != 0);
    int file = open(countPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    size_t length = (size_t)(digits + sizeof digits - start);
    if (write(file, start, length) != (ssize_t)length)
        unlink(countPath);
    close(file);
}
