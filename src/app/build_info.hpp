/*
 * Build metadata that VersionLine and the database start-up read.
 */
#pragma once

namespace norvane::build {
extern const char* const kGitCommit;
extern const char* const kGitBranch;
extern const char* const kBuildDate;  // UTC, 2026-02-13T15:34:24Z
extern const char* const kVersion;
}  // namespace norvane::build
