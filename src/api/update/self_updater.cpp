/*
 * Installs a new version of the service from an uploaded ZIP archive and then ends the process.
 * SelfUpdate checks the extension, holds a mutex for the whole install and calls Install. Install
 * rejects entry names that would leave the unpack directory, unpacks into a fresh temporary
 * directory and reads the VERSION entry. It then confirms that the front end, the versioned
 * executable and the unit file exist and that their targets are writable. Only after that does it
 * set the current front end aside, copy the new one, install the executable, repoint the symlink,
 * copy the unit file and reload the service manager. On success, a detached thread logs and exits
 * after a delay.
 */
#include "api/update/self_updater.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "api/update/file_copy.hpp"
#include "api/update/zip_reader.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace norvane::api::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kVersionEntry = "VERSION";
constexpr std::string_view kFrontendEntry = "frontend";
// A version is a short text; a larger entry is no version file.
constexpr size_t kMaxVersionSize = 4096;
// The exit thread waits this long after SelfUpdate has returned success.
constexpr auto kExitDelay = std::chrono::seconds(1);

std::string Errno() {
  return std::strerror(errno);
}

ApiStatus OSError(std::string message) {
  return Fail(error_types::kOSError, std::move(message));
}

ApiStatus BadArchive(std::string message) {
  return Fail(error_types::kUnsupportedFileFormat, std::move(message));
}

/// The extension from the last "." that no "/" follows.
std::string_view Extension(std::string_view name) {
  // "a.tar.zip" gives ".zip", while "dir.v2/file" gives an empty view because a "/" follows the
  // dot. The comparison in SelfUpdate is case-sensitive, so ".ZIP" is refused.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

/// An absolute name or one with a ".." step would be written outside the update's directory.
bool LeavesDirectory(std::string_view name) {
  // An empty name is refused as well. Any ".." component counts, even in "a/../b".
  if (name.empty() || name.front() == '/') return true;
  for (const auto& part : fs::path(std::string(name))) {
    if (part == "..") return true;
  }
  return false;
}

/// The version names files and directories: it may not name another directory.
bool ValidVersion(std::string_view version) {
  // Joined into a path, these two would name the temporary directory itself or its parent.
  if (version == "." || version == "..") return false;
  for (unsigned char c : version) {
    // A slash, any control character below 0x20, and DEL are refused.
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  // For example, "  1.2\n" yields "1.2"; text made only of whitespace yields an empty view.
  return text.substr(first, last - first + 1);
}

// Replaces the value of an existing key, so each step updates one field instead of adding
// duplicates; a new key is appended.
void SetField(log::Fields& fields, const std::string& key, std::string value) {
  for (auto& field : fields) {
    if (field.key == key) {
      field.value = std::move(value);
      return;
    }
  }
  fields.emplace_back(key, std::move(value));
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> text{};
  // The text goes into the name of the kept front-end directory; 32 bytes hold the 19 characters
  // of this format.
  std::strftime(text.data(), text.size(), "%Y-%m-%d_%H-%M-%S", &local);
  return text.data();
}

std::string PermText(mode_t mode) {
  std::array<char, 8> text{};
  // Four octal digits, so 0755 logs as "0755".
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode));
  return text.data();
}

/// Writes one regular entry to `target`, created (or emptied) with `mode`.
ApiStatus Unpack(ZipReader& zip, size_t index, const std::string& name, const fs::path& target,
                 mode_t mode) {
  auto entry = zip.OpenEntry(index);
  if (!entry) {
    return OSError("unable to open regular file in ZIP archive (" + name +
                   "): " + entry.error().Message());
  }
  // O_TRUNC empties an existing target. The mode argument applies only when the file is created,
  // which is why fchmod follows.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OSError("unable to open file in system (" + target.string() + "): " + Errno());
  std::string failure;
  // The mode is exact whatever the process's umask.
  if (::fchmod(fd, mode) != 0) failure = Errno();
  std::array<char, 1 << 16> buffer{};
  // Each chunk read from the entry is written in full, retrying on EINTR, until Read returns zero
  // bytes or a failure is recorded.
  while (failure.empty()) {
    auto n = entry->Read(buffer);
    if (!n) {
      failure = n.error().Message();
      break;
    }
    if (*n == 0) break;
    for (size_t done = 0; done < *n && failure.empty();) {
      ssize_t w = ::write(fd, buffer.data() + done, *n - done);
      if (w < 0 && errno != EINTR) failure = Errno();
      if (w > 0) done += static_cast<size_t>(w);
    }
  }
  // The close is attempted even after a failure, but its error is kept only when nothing failed
  // before.
  if (::close(fd) != 0 && failure.empty()) failure = Errno();
  if (!failure.empty()) {
    return OSError("unable to copy file from ZIP archive (" + name + ") in system (" +
                   target.string() + "): " + failure);
  }
  return {};
}

Result<std::string> ReadVersion(ZipReader& zip, size_t index) {
  auto entry = zip.OpenEntry(index);
  if (!entry) return norvane::Fail("open: " + entry.error().Message());
  std::string text;
  std::array<char, 1024> buffer{};
  while (true) {
    auto n = entry->Read(buffer);
    if (!n) return norvane::Fail(n.error().Message());
    if (*n == 0) break;
    text.append(buffer.data(), *n);
    // Checked after each append, so reading stops at most one 1024-byte buffer past the limit; an
    // entry of exactly 4096 bytes is still accepted.
    if (text.size() > kMaxVersionSize)
      return norvane::Fail("larger than " + std::to_string(kMaxVersionSize));
  }
  // Surrounding whitespace, such as a trailing newline, is dropped.
  return std::string(Trim(text));
}

/// Runs `program daemon-reload` and waits for it; the error text of a failure.
std::string ReloadServiceManager(const std::string& program) {
  std::string argument = "daemon-reload";
  // argv[0] is the program path itself. posix_spawn takes non-const char pointers, and the array
  // ends with a null pointer.
  char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, hence strerror(err).
  if (int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0) {
    return "fork/exec " + program + ": " + std::strerror(err);
  }
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + Errno();
  }
  // Only exit status 0 is success; a nonzero status and a terminating signal each produce their
  // own text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal: " + std::string(::strsignal(WTERMSIG(status)));
}

ApiStatus RequireFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return OSError("unable to get stat for source file (" + path.string() + "): " + Errno());
  }
  if (!S_ISREG(st.st_mode)) {
    return OSError("unable to get stat for source file (" + path.string() +
                   "): not a regular file");
  }
  return {};
}

/// Whether `path` can be written: the file itself when it exists, else its directory. Checked up
/// front, since a read-only place found halfway would leave a half-installed update.
ApiStatus RequireWritable(const fs::path& path) {
  std::error_code ec;
  // If the existence check itself fails, ec is set and the parent directory is checked instead.
  const fs::path checked = fs::exists(path, ec) ? path : path.parent_path();
  if (::access(checked.c_str(), W_OK) != 0) {
    return OSError("unable to open destination file (" + path.string() + "): " + Errno());
  }
  return {};
}

}  // namespace

SelfUpdater::SelfUpdater(options::UpdateOptions options, log::LoggerPtr logger, ExitFunction exit)
    : options_(std::move(options)), logger_(std::move(logger)), exit_(std::move(exit)) {
  // The default flushes all stdio streams and then calls _Exit, which skips destructors and atexit
  // handlers.
  if (!exit_) {
    exit_ = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
}

ApiStatus SelfUpdater::SelfUpdate(std::string_view file_name, const UpdateArchive& archive) {
  if (Extension(file_name) != ".zip") return Fail(error_types::kUnsupportedFileFormat);
  // Two updates at once would write the same front end, link and unit file.
  std::lock_guard lock(running_);
  log::Fields fields;
  if (auto st = Install(archive, fields); !st) return st;

  // The thread captures its own copies of the logger, the exit function and the collected fields,
  // so it does not use this object after detaching; it ends the process with status 1.
  std::thread([logger = logger_, exit = exit_, fields = std::move(fields)] {
    std::this_thread::sleep_for(kExitDelay);
    logger->Fatal("shutdown by self update", fields);
    exit(1);
  }).detach();
  return {};
}

ApiStatus SelfUpdater::Install(const UpdateArchive& archive, log::Fields& fields) {
  auto zip = ZipReader::Open(archive);
  if (!zip) return BadArchive("unable to make new ZIP reader: " + zip.error().Message());
  // Every name is checked before the temporary directory is made, so a bad archive writes nothing.
  for (const auto& entry : zip->Entries()) {
    if (LeavesDirectory(entry.Name)) {
      return BadArchive("unable to make new ZIP reader: entry \"" + entry.Name +
                        "\" would be written outside the archive's directory");
    }
  }

  std::error_code ec;
  fs::path temp_area = fs::temp_directory_path(ec);
  if (ec) return OSError("unable to make temporary directory: " + ec.message());
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the directory
  // with mode 0700.
  std::string pattern = (temp_area / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return OSError("unable to make temporary directory: " + Errno());
  }
  const fs::path temp_dir = pattern;
  SetField(fields, "temp_dir", temp_dir.string());
  logger_->Debug("Temporary directory created successful", fields);

  // Only the new executable is made executable.
  const std::string executable_prefix = options_.ExecutableName + "-v";
  std::string version;
  for (size_t i = 0; i < zip->Entries().size(); ++i) {
    const ZipEntry& entry = zip->Entries()[i];
    // The VERSION entry is read into memory and never unpacked. If the archive holds several, the
    // last one read wins.
    if (entry.Name == kVersionEntry) {
      auto text = ReadVersion(*zip, i);
      if (!text) {
        return OSError("unable to read regular file in ZIP archive (" + entry.Name +
                       "): " + text.error().Message());
      }
      if (!ValidVersion(*text)) {
        return BadArchive("invalid version in ZIP archive: \"" + *text + "\"");
      }
      version = std::move(*text);
      SetField(fields, "version", version);
      continue;
    }
    // LeavesDirectory has already checked the names, so this path stays under temp_dir.
    const fs::path full_path = temp_dir / entry.Name;
    SetField(fields, "full_path", full_path.string());
    switch (entry.Type) {
      case ZipEntry::Kind::kDirectory:
        if (auto made = MakeDirectories(full_path, 0755); !made) {
          return OSError("unable to make directory (" + full_path.string() + "): " + made.error());
        }
        break;
      // Entries that are neither directories nor regular files are skipped.
      case ZipEntry::Kind::kOther:
        break;
      case ZipEntry::Kind::kRegular: {
        // Any regular entry whose name starts with the prefix gets 0755, even one in a
        // subdirectory path that begins the same way; all others get 0644.
        const mode_t mode = entry.Name.starts_with(executable_prefix) ? 0755 : 0644;
        SetField(fields, "perm", PermText(mode));
        if (auto st = Unpack(*zip, i, entry.Name, full_path, mode); !st) return st;
        logger_->Debug("File copied successful", fields);
        break;
      }
    }
  }

  const fs::path executable_dir = options_.ExecutableDirectory;
  // With an ExecutableName of "svc" and version "2.1", the prefix is "svc-v" and the file sought
  // and installed is "svc-v2.1".
  const std::string executable_name = executable_prefix + version;
  const fs::path new_frontend = temp_dir / kFrontendEntry;
  const fs::path new_executable = temp_dir / executable_name;
  const fs::path new_unit = temp_dir / options_.ServiceName;

  // Everything the installation copies must be there before the running one is touched: a
  // half-installed update would leave the operators without their console.
  if (!fs::is_directory(new_frontend, ec)) {
    return OSError("unable to get stat for source dir (" + new_frontend.string() + "): " +
                   (fs::exists(new_frontend, ec) ? "not a directory" : std::strerror(ENOENT)));
  }
  if (auto st = RequireFile(new_executable); !st) return st;
  if (auto st = RequireFile(new_unit); !st) return st;
  const fs::path installed = executable_dir / executable_name;
  const fs::path unit = fs::path(options_.SystemDDirectory) / options_.ServiceName;
  if (auto st = RequireWritable(installed); !st) return st;
  if (auto st = RequireWritable(unit); !st) return st;

  // The current front end is moved aside to front_<timestamp>_<version> in the executable
  // directory rather than deleted.
  const fs::path kept_frontend = executable_dir / ("front_" + LocalTimestamp() + "_" + version);
  // A failed rename is only logged, and the copy then goes on into whatever is at
  // FrontendDirectory.
  if (::rename(options_.FrontendDirectory.c_str(), kept_frontend.c_str()) != 0) {
    logger_->Warn(
        "Couldn't keep the current front end",
        {{"from", options_.FrontendDirectory}, {"to", kept_frontend.string()}, {"error", Errno()}});
  }
  if (auto st = CopyTree(new_frontend, options_.FrontendDirectory); !st) return st;

  // The executable is copied under its versioned name, so an installed file of another version
  // keeps its own name.
  if (auto st = CopyFile(new_executable, installed); !st) return st;

  const fs::path link = executable_dir / options_.SymlinkName;
  ::unlink(link.c_str());
  if (::symlink(installed.c_str(), link.c_str()) != 0) {
    return OSError("unable to create link (from=" + installed.string() + ", to=" + link.string() +
                   "): " + Errno());
  }

  // The unit file is copied last, and daemon-reload follows so that the service manager reads the
  // new file.
  if (auto st = CopyFile(new_unit, unit); !st) return st;
  if (std::string failure = ReloadServiceManager(options_.SystemctlPath); !failure.empty()) {
    return OSError("unable to reload systemd: " + failure);
  }
  return {};
}

}  // namespace norvane::api::update
