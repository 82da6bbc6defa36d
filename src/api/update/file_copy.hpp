#pragma once

#include <sys/types.h>
#include <filesystem>

#include "api/sm_error.hpp"

/// The file operations of an update; every failure is an "os_error" naming the step and path.
namespace norvane::api::update {

/// Copies the bytes of `source` over `destination`, which is created with the source's
/// permissions when missing and truncated when present (so a shorter file leaves nothing of a
/// longer one).
ApiStatus CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Copies a directory tree, entries in name order; the first failure ends the copy.
ApiStatus CopyTree(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Creates `path` and its missing parents with `mode`. The error text is the system's.
std::expected<void, std::string> MakeDirectories(const std::filesystem::path& path, mode_t mode);

}  // namespace norvane::api::update
