#pragma once

#include <csignal>

namespace mevo {

// Holds back every signal that can be held while it lives: one that
// arrives meanwhile takes effect when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

    // The signals that were held back before, as they are again at its end.
    const sigset_t& previous() const { return previous_; }
    // Keeps signals held back after its end too.
    void KeepHolding(const sigset_t& signals) { sigorset(&previous_, &previous_, &signals); }

private:
    sigset_t previous_{};
};

}  // namespace mevo
