#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace mevo {

template <typename Signature>
class FunctionRef;

// A callable passed down to be called, not kept: it refers to the caller's
// callable, which must outlive it, and needs neither memory nor the C++
// library (std::function needs both).
template <typename Result, typename... Arguments>
class FunctionRef<Result(Arguments...)> {
public:
    // The constraint keeps copies and moves of a FunctionRef from taking this
    // constructor, which clang-tidy cannot see in a requires-clause.
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
             std::is_invocable_r_v<Result, Callable&, Arguments...>)
        FunctionRef(Callable&& callable)  // NOLINT(bugprone-forwarding-reference-overload)
        : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* target, Arguments... arguments) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(target))(std::forward<Arguments>(arguments)...);
          }) {}

    Result operator()(Arguments... arguments) const { return call_(callable_, std::forward<Arguments>(arguments)...); }

private:
    void* callable_;
    Result (*call_)(void*, Arguments...);
};

}  // namespace mevo
