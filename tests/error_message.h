#pragma once

#include <string>

#include "util/error.h"

// An error as mevo prints it: "operation path: reason".
inline std::string Message(const mevo::Error& error) {
    char buffer[mevo::kReasonSize];
    return std::string(error.operation) + " " + error.path + ": " + std::string(mevo::Reason(error, buffer));
}
