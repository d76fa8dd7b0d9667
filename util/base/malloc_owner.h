#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace mevo {

// Memory from malloc, owned: released with free. Nothing here needs the C++
// library's operator new or delete.
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using MallocArray = std::unique_ptr<T[], FreeDeleter>;

// count elements of a trivial type, uninitialised; empty when there is no
// memory.
template <typename T>
MallocArray<T> AllocateArray(std::size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (count > static_cast<std::size_t>(-1) / sizeof(T))
        return nullptr;
    return MallocArray<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// Grows array, which holds capacity elements, towards needed, to no more
// than limit: to twice what it held or more, so that filling it costs few
// copies, and to 256 bytes at the least, so that a small need takes one
// allocation. False, with the array as it was, when it is at its limit or
// there is no memory: a buffer that grows as it fills writes out what it
// holds then and goes on in the room it has.
template <typename T>
bool GrowArray(MallocArray<T>& array, std::size_t& capacity, std::size_t needed, std::size_t limit) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    constexpr std::size_t kLeast = std::max<std::size_t>(256 / sizeof(T), 1);
    if (capacity >= limit)
        return false;
    std::size_t grown = std::min(std::max({needed, capacity * 2, kLeast}), limit);
    if (grown > static_cast<std::size_t>(-1) / sizeof(T))
        return false;
    auto* moved = static_cast<T*>(std::realloc(array.get(), grown * sizeof(T)));
    if (!moved)
        return false;
    static_cast<void>(array.release());
    array.reset(moved);
    capacity = grown;
    return true;
}

// An object of a type known only to its maker, owned through its interface
// Base, whose destructor need not be virtual: the deleter knows how to
// destroy it.
template <typename Base>
class ErasedDeleter {
public:
    ErasedDeleter() = default;
    template <typename Derived>
    static ErasedDeleter For() {
        ErasedDeleter deleter;
        deleter.destroy_ = [](Base* object) {
            auto* derived = static_cast<Derived*>(object);
            derived->~Derived();
            std::free(derived);
        };
        return deleter;
    }
    void operator()(Base* object) const { destroy_(object); }

private:
    void (*destroy_)(Base*) = nullptr;
};
template <typename Base>
using MallocOwner = std::unique_ptr<Base, ErasedDeleter<Base>>;

// A Derived made from arguments in memory from malloc, owned as a Base;
// empty when there is no memory.
template <typename Base, typename Derived, typename... Arguments>
MallocOwner<Base> MakeOwned(Arguments&&... arguments) {
    void* memory = std::malloc(sizeof(Derived));
    if (!memory)
        return nullptr;
    Base* object = new (memory) Derived(std::forward<Arguments>(arguments)...);
    return MallocOwner<Base>(object, ErasedDeleter<Base>::template For<Derived>());
}

}  // namespace mevo
