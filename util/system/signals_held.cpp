/*
 * Blocks the whole signal set on construction and, on destruction, restores the saved mask, which
 * KeepHolding may have widened.
 */
#include "util/system/signals_held.h"

#include "util/system/system.h"

namespace mevo {

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    static_cast<void>(sys::Sigprocmask(SIG_BLOCK, &all, &previous_));
}

SignalsHeld::~SignalsHeld() { static_cast<void>(sys::Sigprocmask(SIG_SETMASK, &previous_, nullptr)); }

}  // namespace mevo
