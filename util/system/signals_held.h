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

private:
    sigset_t previous_{};
};

}  // namespace mevo
