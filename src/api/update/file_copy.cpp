/*
 * Copies files and directory trees with POSIX calls and turns every failure into an "os_error"
 * that names the step, the path and the system's error text. CopyTree stats the source and creates
 * the destination with MakeDirectories. It then lists and sorts the entries, recursing into
 * directories and passing other entries to CopyFile. CopyFile opens both ends through Descriptor,
 * which closes on scope exit, and moves the bytes with Pump.
 */
#include "api/update/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace norvane::api::update {
namespace fs = std::filesystem;
namespace {

std::string Errno() {
  // Must be called right after the failing call, before anything else can change errno.
  return std::strerror(errno);
}

ApiStatus OSError(std::string message) {
  return Fail(error_types::kOSError, std::move(message));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // A negative descriptor (a failed open, or one already closed) is not closed again.
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  /// Closes now; the error text of a failed close (data that never reached the disk).
  std::string Close() {
    int fd = fd_;
    // Marked closed before the call, so the destructor does not close it a second time even when
    // this close fails.
    fd_ = -1;
    return ::close(fd) == 0 ? std::string() : Errno();
  }

 private:
  int fd_;
};

/// Writes everything read from `in` to `out`; the error text of the first failure.
std::string Pump(int in, int out) {
  // A 64 KiB buffer: 1 << 16 is 65536 bytes.
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; n == 0 means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno();
    if (n == 0) return {};
    // write may accept fewer bytes than asked, so the loop resumes at the offset reached. For
    // example, n = 65536 and w = 40000 continues with the last 25536 bytes.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errno();
      done += w;
    }
  }
}

}  // namespace

std::expected<void, std::string> MakeDirectories(const fs::path& path, mode_t mode) {
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    // Each prefix of the path is made in turn and an existing one is accepted. So "a/b/c" with "a"
    // present creates only "a/b" and "a/b/c".
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return std::unexpected(Errno());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Errno());
  // EEXIST is also returned for a non-directory of that name, so the final stat confirms the whole
  // path is a directory.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(ENOTDIR));
  return {};
}

ApiStatus CopyFile(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return OSError("unable to get stat for source file (" + source.string() + "): " + Errno());
  }
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) {
    return OSError("unable to open source file (" + source.string() + "): " + Errno());
  }
  Descriptor out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.Get() < 0) {
    return OSError("unable to open destination file (" + destination.string() + "): " + Errno());
  }
  std::string failure = Pump(in.Get(), out.Get());
  // A close error counts only when the copy itself succeeded, so the first failure is the one
  // reported.
  if (failure.empty()) failure = out.Close();
  if (!failure.empty()) {
    return OSError("unable to copy file from (" + source.string() + ") to (" +
                   destination.string() + "): " + failure);
  }
  return {};
}

ApiStatus CopyTree(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return OSError("unable to get stat for source dir (" + source.string() + "): " + Errno());
  }
  if (auto made = MakeDirectories(destination, st.st_mode & 07777); !made) {
    return OSError("unable to make destination directory (" + destination.string() +
                   "): " + made.error());
  }
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Errors end the loop through ec instead of throwing.
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    return OSError("unable read source directory (" + source.string() + "): " + ec.message());
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const fs::path target = destination / entry.path().filename();
    std::error_code type_ec;
    // If the type lookup fails, is_directory returns false and the entry is copied as a file.
    auto copied = entry.is_directory(type_ec) ? CopyTree(entry.path(), target)
                                              : CopyFile(entry.path(), target);
    if (!copied) return copied;
  }
  return {};
}

}  // namespace norvane::api::update
