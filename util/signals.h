#pragma once

#include <csignal>
#include <string_view>

namespace mevo {

// The signals that would end the run, and that must not leave a temporary
// file behind or end it halfway through overwriting a file: every signal
// that can be caught and whose default action is to end the process
// (SIGPIPE and SIGXFSZ are ignored instead).

// Names the one temporary file that such a signal must remove before the
// process dies of it, installing the handlers on first use; a signal the
// process was started with ignored stays ignored. The name must be a plain
// file name in directory, which must stay open until Forget.
void RemoveOnTermination(int directory, std::string_view name);
void ForgetRemovalOnTermination();

// Ignores SIGXFSZ, so that a write past RLIMIT_FSIZE fails with EFBIG, "file
// too large", which a save reports, instead of killing the run.
void IgnoreFileSizeSignal();

// Holds back every signal that can be held while it lives: one that
// arrives meanwhile takes effect when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

private:
    sigset_t previous_;
};

}  // namespace mevo
