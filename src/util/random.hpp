#pragma once

#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace norvane {

/// A random version-4 UUID in canonical lower-case text (36 characters), from the operating
/// system's cryptographic source; an error only when that source fails.
Result<std::string> NewUUID();

/// `length` characters drawn uniformly from a-z, A-Z and 0-9 (no modulo bias), from the
/// cryptographic source; used for session identifiers and stored file names.
Result<std::string> RandomString(std::size_t length);

}  // namespace norvane
