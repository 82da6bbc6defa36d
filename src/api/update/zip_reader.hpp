#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/update/update_archive.hpp"
#include "util/error.hpp"

namespace norvane::api::update {

struct ZipEntry {
  enum class Kind { kDirectory, kRegular, kOther };
  std::string Name;
  Kind Type = Kind::kRegular;
};

/// One entry opened for reading.
class ZipEntryReader {
 public:
  ~ZipEntryReader();
  ZipEntryReader(ZipEntryReader&& other) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) = delete;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  /// The bytes read into `out`; 0 at the end of the entry.
  Result<size_t> Read(std::span<char> out);

 private:
  friend class ZipReader;
  explicit ZipEntryReader(void* file) : file_(file) {}
  void* file_;
};

/// A ZIP archive read from a byte range of a file, never loaded whole into memory.
class ZipReader {
 public:
  /// The error text is the archive library's, such as "Not a zip archive".
  static Result<ZipReader> Open(const UpdateArchive& archive);
  ~ZipReader();
  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  /// In archive order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  Result<ZipEntryReader> OpenEntry(size_t index);

 private:
  explicit ZipReader(void* archive) : archive_(archive) {}
  void* archive_;
  std::vector<ZipEntry> entries_;
};

}  // namespace norvane::api::update
