#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace norvane::storage {

/// What a stat of an opened file reports.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  bool IsDirectory = false;
  TimePoint ModTime{};
};

/// An open, read-only file or directory, as a file server reads it. Owns its descriptor; the
/// descriptor can be handed over to a body writer with Release().
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  /// The name the file was opened under (relative to the storage's directory).
  const std::string& Name() const { return name_; }
  int NativeHandle() const { return fd_; }
  /// Gives up ownership of the descriptor; the File is closed afterwards.
  int Release();

  /// Reads up to `size` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buffer, size_t size);
  /// lseek semantics; returns the new offset.
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<FileInfo> Stat() const;
  /// The entries of a directory, sorted by name.
  Result<std::vector<FileInfo>> ReadDir() const;
  void Close();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace norvane::storage
