#pragma once

#include <string>

#include "util/base/error.h"

// An error as mevo prints it: "operation path: reason".
inline std::string Message(const mevo::Error& error) {
    char buffer[mevo::kReasonSize];
    return std::string(error.operation) + " " + std::string(error.path.view()) + ": " +
           std::string(mevo::Reason(error, buffer));
}
