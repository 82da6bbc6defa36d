#pragma once

#include "util/error.hpp"

namespace norvane::types {

/// What a device kind answers for an operation of the Device interface that it does not have.
inline const Error kErrNotImplemented{"function not implemented"};

}  // namespace norvane::types
