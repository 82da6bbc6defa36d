/*
 * Serves files from one working directory and keeps every name beneath it. New makes the directory
 * absolute, creates it if allowed, and holds an O_PATH descriptor to it for the object's whole
 * life. Each later open goes through OpenBeneath: CheckRelative rejects the name as text, then
 * openat2 with RESOLVE_BENEATH resolves it relative to that descriptor. OsError turns errno into
 * kErrNotExist or kErrOutsideRoot so callers can test with Error::Is. Open adds the HTTP rules on
 * top: strip slashes, fall back to index.html, and hide directories unless browsing is on.
 */
#include "storage/filesystem/file_storage.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace norvane::storage::filesystem {
namespace {

Error OsError(std::string_view op, std::string_view name, int err) {
  // The kernel answers EXDEV when resolution would leave the root and ELOOP for a refused link.
  // Both are reported as leaving the root.
  if (err == ENOENT) return Error::Wrap(std::string(op) + " " + std::string(name), kErrNotExist);
  if (err == EXDEV || err == ELOOP) {
    return Error::Wrap(std::string(op) + " " + std::string(name), kErrOutsideRoot);
  }
  return Error(std::string(op) + " " + std::string(name) + ": " + std::strerror(err));
}

// Names are relative and may not climb: "..", absolute paths and NUL bytes are refused before
// the kernel resolves anything; symbolic links are checked by the kernel (RESOLVE_BENEATH).
Status CheckRelative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return Wrap(std::string(name), kErrOutsideRoot);
  }
  size_t start = 0;
  // The loop uses "<=" so the last component is also checked. For "a/../b" the components are "a",
  // ".." and "b", and the second one refuses the name. An empty component, as in "a//b" or "a/",
  // passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return Wrap(std::string(name), kErrOutsideRoot);
    start = end + 1;
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<FileStorage>> FileStorage::New(const options::FilesystemOptions& options,
                                                      log::LoggerPtr logger) {
  if (options.WorkingDirectory.empty()) return Fail(kErrNotExist);
  std::error_code ec;
  // absolute needs no existing path. lexically_normal folds "." and ".." only as text.
  auto absolute = std::filesystem::absolute(options.WorkingDirectory, ec);
  if (ec) return Fail(ec.message());
  options::FilesystemOptions opts = options;
  opts.WorkingDirectory = absolute.lexically_normal().string();
  // lexically_normal keeps a trailing separator, so "/srv/www/" becomes "/srv/www". A bare "/" is
  // kept as it is.
  if (opts.WorkingDirectory.size() > 1 && opts.WorkingDirectory.ends_with('/')) {
    opts.WorkingDirectory.pop_back();
  }

  struct stat st {};
  if (::stat(opts.WorkingDirectory.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(OsError("stat", opts.WorkingDirectory, errno));
    if (!opts.InitIfNotExists) return Fail(OsError("stat", opts.WorkingDirectory, ENOENT));
    // Only a missing directory is created. Other stat errors are returned unchanged.
    std::filesystem::create_directories(opts.WorkingDirectory, ec);
    if (ec) return Fail("mkdir " + opts.WorkingDirectory + ": " + ec.message());
    std::filesystem::permissions(opts.WorkingDirectory, std::filesystem::perms(0755), ec);
  } else if (!S_ISDIR(st.st_mode)) {
    return Wrap("working directory " + opts.WorkingDirectory, kErrNotDirectory);
  }
  // An O_PATH descriptor only anchors name resolution. FileStorage owns it and closes it in the
  // destructor.
  int root = ::open(opts.WorkingDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail(OsError("open", opts.WorkingDirectory, errno));
  return std::unique_ptr<FileStorage>(
      new FileStorage(std::move(opts), root, logger ? std::move(logger) : log::Discard()));
}

FileStorage::FileStorage(options::FilesystemOptions options, int root_fd, log::LoggerPtr logger)
    : options_(std::move(options)), root_fd_(root_fd), logger_(std::move(logger)) {}

FileStorage::~FileStorage() {
  ::close(root_fd_);
}

log::Fields FileStorage::Fields(log::Fields extra) const {
  // Every log entry carries the working directory as "path".
  extra.emplace_back("path", options_.WorkingDirectory);
  return extra;
}

Result<int> FileStorage::OpenBeneath(std::string_view name, int flags, int mode) const {
  if (auto ok = CheckRelative(name); !ok) return Fail(ok.error());
  std::string path(name);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode unless a file may be created, so the mode is sent only with
  // O_CREAT.
  how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, root_fd_, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN is retried the same as an interruption.
    if (errno == EINTR || errno == EAGAIN) continue;
    // A name that runs through a file ("app.js/x") names nothing, like any missing name.
    return Fail(OsError("open", name, errno == ENOTDIR ? ENOENT : errno));
  }
}

Status FileStorage::StoreFile(std::string_view name, std::string_view data) {
  // The 0666 mode is still narrowed by the process umask.
  auto fd = OpenBeneath(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Fail(fd.error());
  // Wrapping the descriptor closes it on every return path.
  File file(*fd, std::string(name));
  size_t written = 0;
  // write may store fewer bytes than asked, so the loop continues from the count already written.
  while (written < data.size()) {
    ssize_t n = ::write(file.NativeHandle(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", name, errno));
    }
    written += static_cast<size_t>(n);
  }
  logger_->Debug("Written " + std::to_string(written) + " bytes",
                 Fields({{"filename", std::string(name)}}));
  return Ok();
}

Result<std::string> FileStorage::ReadFile(std::string_view name) {
  auto file = GetFile(name);
  if (!file) return Fail(file.error());
  std::string out;
  // Reads in 64 KiB chunks until a read returns 0.
  char buf[65536];
  while (true) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<File> FileStorage::GetFile(std::string_view name) {
  auto fd = OpenBeneath(name, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, std::string(name));
}

Status FileStorage::Remove(std::string_view name) {
  if (auto ok = CheckRelative(name); !ok) return Fail(ok.error());
  std::string path(name);
  auto slash = path.rfind('/');
  // "a/b/c.txt" splits into parent "a/b" and base "c.txt". "x" splits into "." and "x".
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name ending in '/' has an empty base and is refused as a directory.
  if (base.empty() || base == ".") return Fail(OsError("remove", name, EISDIR));
  // The parent is opened beneath the root, so its links are checked. unlinkat then removes only
  // the final name, and only a non-directory, because the flags are 0.
  auto dir = OpenBeneath(parent, O_PATH | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  // Closes the parent descriptor on return.
  File holder(*dir, parent);
  if (::unlinkat(*dir, base.c_str(), 0) != 0) return Fail(OsError("remove", name, errno));
  return Ok();
}

Result<File> FileStorage::OpenServed(std::string_view name) const {
  // An HTTP path is rooted at the working directory.
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  auto fd = OpenBeneath(name.empty() ? "." : name, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return File(*fd, std::string(name.empty() ? "." : name));
}

Result<File> FileStorage::Open(std::string_view name) {
  logger_->Debug("Received file request", Fields({{"filename", std::string(name)}}));
  auto file = OpenServed(name);
  // Only a missing name falls back to index.html. If index.html is missing too, that result is
  // returned as it is.
  if (!file && file.error().Is(kErrNotExist)) {
    logger_->Debug("File not exist, redirect to index.html", Fields());
    return OpenServed("index.html");
  }
  if (!file) {
    logger_->Error("Couldn't get file", Fields({{"error", file.error()}}));
    return Fail(file.error());
  }
  if (options_.BrowseDirectories) {
    logger_->Debug("Request performed successfully", Fields());
    return file;
  }
  // Without browsing, a directory has to be detected with a stat.
  auto info = file->Stat();
  if (!info) {
    logger_->Error("Couldn't get file stats", Fields({{"error", info.error()}}));
    return Fail(info.error());
  }
  if (info->IsDirectory) {
    logger_->Debug("Requested path is a directory", Fields());
    // A directory is answered like a missing file, but without the index.html fallback.
    return Wrap("open " + std::string(name), kErrNotExist);
  }
  logger_->Debug("Request performed successfully", Fields());
  return file;
}

}  // namespace norvane::storage::filesystem
