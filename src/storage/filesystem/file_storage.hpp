#pragma once

#include <memory>
#include <string>

#include "config/options.hpp"
#include "log/logger.hpp"
#include "storage/storage.hpp"

namespace norvane::storage::filesystem {

/// The file (or directory) does not exist; recognised with Error::Is.
inline const Error kErrNotExist{"file does not exist"};
/// The configured working directory is there but is a file (or another non-directory).
inline const Error kErrNotDirectory{"exists but is not a directory"};
/// The name would reach outside the working directory.
inline const Error kErrOutsideRoot{"path leaves the working directory"};

/// One directory of the local file system. Every name is resolved beneath the directory: an
/// absolute name, a ".." component or a symbolic link that points outside is refused.
class FileStorage final : public Filesystem {
 public:
  /// The directory must exist unless InitIfNotExists allows creating it; a path that exists
  /// but is not a directory fails with kErrNotDirectory.
  static Result<std::unique_ptr<FileStorage>> New(const options::FilesystemOptions& options,
                                                  log::LoggerPtr logger);
  ~FileStorage() override;

  Status StoreFile(std::string_view name, std::string_view data) override;
  Result<std::string> ReadFile(std::string_view name) override;
  Result<File> GetFile(std::string_view name) override;
  /// `name` as an HTTP path ("/a/b.png"). A missing name is answered with "index.html"; a
  /// directory only when browsing is allowed.
  Result<File> Open(std::string_view name) override;
  Status Remove(std::string_view name) override;

  /// The absolute working directory.
  const std::string& Directory() const { return options_.WorkingDirectory; }

 private:
  FileStorage(options::FilesystemOptions options, int root_fd, log::LoggerPtr logger);
  log::Fields Fields(log::Fields extra = {}) const;
  Result<int> OpenBeneath(std::string_view name, int flags, int mode = 0) const;
  Result<File> OpenServed(std::string_view name) const;

  options::FilesystemOptions options_;
  int root_fd_;
  log::LoggerPtr logger_;
};

}  // namespace norvane::storage::filesystem
