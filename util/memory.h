#pragma once

#include <cstddef>
#include <string>

namespace mevo {

// Reserves room for size bytes in text, which must be empty. A large buffer
// is asked to be backed by huge pages, so that filling tens of megabytes
// costs a few dozen page faults rather than thousands.
void ReserveLarge(std::string& text, std::size_t size);

}  // namespace mevo
