#include "util/memory.h"

#include <cstdint>
#include <sys/mman.h>

namespace mevo {

void ReserveLarge(std::string& text, std::size_t size) {
    constexpr std::uintptr_t kHugePage = 2 << 20;
    text.reserve(size);
    if (size < 2 * kHugePage)
        return;
    // Only whole huge pages inside the buffer; the advice is a hint, and a
    // kernel without huge pages simply ignores it.
    auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (begin + text.capacity()) & ~(kHugePage - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace mevo
