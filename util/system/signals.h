#pragma once

#include <cstddef>
#include <string_view>

#include "util/system/signals_held.h"

namespace mevo {

// The signals that would end the run, and that must not leave a temporary
// file behind or end it halfway through overwriting a file: every signal
// that can be caught and whose default action is to end the process
// (SIGPIPE and SIGXFSZ are ignored instead, see PrepareProcess).

// Names the one temporary file that such a signal must remove before the
// process dies of it, installing the handlers on first use; a signal the
// process was started with ignored stays ignored. The name must be a plain
// file name in directory, which must stay open until Forget. The caller
// holds the signals back (held) from before the file is made, so that none
// falls between its making and this.
void RemoveOnTermination(const SignalsHeld& held, int directory, std::string_view name);
void ForgetRemovalOnTermination();

// Guards the one mapping of a file that another program may cut short:
// touching a page past the file's new end raises SIGBUS, which would end the
// run. A SIGBUS the kernel raised for an address within [start, start +
// length) puts zero pages over the whole mapping instead, so that the run
// goes on to find the fault in MappingFaulted and fail in order; any other
// SIGBUS, also one sent by another program, ends the run as above.
void GuardMapping(const void* start, std::size_t length);
void ForgetMappingGuard();
bool MappingFaulted();

}  // namespace mevo
