#pragma once

#include <string>

#include "util/error.h"

// An error as mevo prints it: "operation path: reason".
inline std::string Message(const mevo::Error& error) {
    return std::string(error.operation) + " " + error.path + ": " + mevo::Reason(error);
}
