#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace norvane::api::http {

/// A request body written to an unnamed file in the system's temporary area instead of memory.
/// The file has no name from the start, so nothing is left behind whatever becomes of the
/// process; it is gone once the last descriptor is closed.
class UploadFile {
 public:
  /// An empty file in std::filesystem::temp_directory_path().
  static Result<UploadFile> Create();

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();

  int Fd() const { return fd_; }
  /// The bytes written so far.
  Result<uint64_t> Size() const;

 private:
  explicit UploadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// The whole content of a file mapped read-only, so a large upload can be scanned without being
/// copied into memory. The view stays valid while the mapping lives.
class MappedFile {
 public:
  static Result<MappedFile> Map(int fd);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view View() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace norvane::api::http
