/*
 * Creates the unnamed temporary files that request bodies are spooled into, and maps such a file
 * read-only for scanning. UploadFile and MappedFile each own one resource, a descriptor or a
 * mapping. That resource is released in the destructor and handed over on move, so a moved-from
 * object releases nothing.
 */
#include "api/http/upload_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace norvane::api::http {
namespace {

std::string Errno() {
  return std::strerror(errno);
}

}  // namespace

Result<UploadFile> UploadFile::Create() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail("no temporary directory: " + ec.message());
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean the directory's file system cannot make an O_TMPFILE file; any other failure
  // is reported as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (dir / "norvane_upload_XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // The name goes away at once, and the open descriptor keeps the file alive until it is closed.
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return Fail("couldn't create a file in " + dir.string() + ": " + Errno());
  return UploadFile(fd);
}

UploadFile::UploadFile(UploadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    // The self check keeps a self-move from closing the descriptor it would then keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> UploadFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail("couldn't read the upload's size: " + Errno());
  return static_cast<uint64_t>(st.st_size);
}

Result<MappedFile> MappedFile::Map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("couldn't read the file's size: " + Errno());
  // mmap refuses a zero length, so an empty file yields an empty view and nothing to unmap.
  if (st.st_size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return Fail("couldn't map the file: " + Errno());
  return MappedFile(static_cast<const char*>(data), static_cast<size_t>(st.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace norvane::api::http
