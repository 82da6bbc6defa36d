/*
 * Implements the move-only File wrapper over a POSIX descriptor. Reads retry calls interrupted by
 * signals. Failures carry the operation and the file's name. ReadDir lists a directory through a
 * second descriptor: closedir closes the descriptor it was given, so fd_ itself stays open. A File
 * closes its descriptor when destroyed, unless Release or a move has handed it on.
 */
#include "storage/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvane::storage {
namespace {

// Gives text such as "seek a.txt: Invalid argument".
Error ErrnoError(std::string_view op, const std::string& name, int err) {
  return Error(std::string(op) + " " + name + ": " + std::strerror(err));
}

FileInfo InfoFrom(const struct stat& st, std::string name) {
  FileInfo info;
  info.Name = std::move(name);
  info.Size = static_cast<int64_t>(st.st_size);
  info.IsDirectory = S_ISDIR(st.st_mode);
  // Seconds and nanoseconds are summed, then cast to TimePoint's own resolution.
  info.ModTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
  // Leaves the source at -1 so its destructor does not close the moved descriptor.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Drops the descriptor held so far before taking over the other one.
    Close();
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  Close();
}

int File::Release() {
  int fd = fd_;
  // From here the caller owns the descriptor and must close it.
  fd_ = -1;
  return fd;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, or the destructor, a no-op.
  fd_ = -1;
}

Result<size_t> File::Read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR retries the read; any other failure ends it.
    if (errno != EINTR) return Fail(ErrnoError("read", name_, errno));
  }
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return Fail(ErrnoError("seek", name_, errno));
  return static_cast<int64_t>(r);
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", name_, errno));
  auto slash = name_.rfind('/');
  // Only the last path component is reported, e.g. "img/a.png" gives "a.png".
  return InfoFrom(st, slash == std::string::npos ? name_ : name_.substr(slash + 1));
}

Result<std::vector<FileInfo>> File::ReadDir() const {
  int dup_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return Fail(ErrnoError("readdir", name_, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(dup_fd);
    return Fail(ErrnoError("readdir", name_, err));
  }
  std::vector<FileInfo> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    // Entries that vanish or fail to stat are skipped. A symbolic link is reported as the link
    // itself.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(InfoFrom(st, entry));
  }
  ::closedir(dir);
  // readdir gives no fixed order, so entries are sorted by byte-wise name.
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace norvane::storage
