#pragma once

#include <cstddef>

namespace mevo {

// Guards the one mapping of a file that another program may cut short:
// touching a page past the file's new end raises SIGBUS, which would end the
// run. A SIGBUS the kernel raised for an address within [start, start +
// length) puts zero pages over the whole mapping instead, so that the run
// goes on to find the fault in MappingFaulted and fail in order; any other
// SIGBUS, also one sent by another program, ends the run as an ending
// signal does (CatchBusErrors).
void GuardMapping(const void* start, std::size_t length);
void ForgetMappingGuard();
bool MappingFaulted();

}  // namespace mevo
