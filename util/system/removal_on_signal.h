#pragma once

#include <csignal>
#include <string_view>

#include "util/system/signals_held.h"

namespace mevo {

// The signals that would end the run while a temporary file exists, and
// that must not leave it behind: every signal that can be caught and whose
// default action is to end the process (SIGPIPE and SIGXFSZ are held back
// instead, see PrepareProcess). Those that people and programs send to end
// a run (SIGHUP, SIGINT, SIGQUIT, SIGTERM) have handlers, installed on first
// use, and so has SIGBUS once a mapping is guarded; the others, which nobody
// sends a short-lived tool (the real-time signals, SIGUSR1, SIGALRM, ...,
// and the faults' SIGSEGV and its kind when sent by kill), are held back
// while the file exists and acted on as the file is put in place
// (EndIfHeldSignalArrived) or removed: they end the run just as a handler
// would. A fault the kernel raises while its signal is held back ends the
// run at once; the next save removes the file it left. A signal the process
// was started with ignored, or held back, stays so.

// Names the one temporary file that such a signal must remove before the
// process dies of it. The name must be a plain file name in directory,
// which must stay open until Forget. The caller holds the signals back
// (held) from before the file is made, so that none falls between its
// making and this; once held ends, the rare signals stay held back until
// Forget.
void RemoveOnTermination(SignalsHeld& held, int directory, std::string_view name);

// Where a held-back signal arrived since the file was made: removes the
// file and dies of the signal, as its handler would have. Called just
// before the file is renamed into place; one that arrives after this takes
// effect at Forget, with the file in place.
void EndIfHeldSignalArrived();

// The file is gone or in place: a held-back signal that arrived meanwhile
// takes effect now.
void ForgetRemovalOnTermination();

// Installs the handler of SIGBUS, if it is not yet, and has it ask
// filter first, in the handler: where it returns true the signal was dealt
// with and the run goes on; otherwise it ends the run as any ending signal
// does. SIGBUS is caught even where it was ignored: the kernel does not let
// a fault's SIGBUS be ignored.
using BusErrorFilter = bool (*)(const siginfo_t& info);
void CatchBusErrors(BusErrorFilter filter);

}  // namespace mevo
