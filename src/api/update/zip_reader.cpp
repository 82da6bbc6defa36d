/*
 * Opens a ZIP archive that lies in a byte range of a caller's descriptor through libzip, reads
 * every entry's name and kind once at open, and then hands out one reader per entry. Open
 * duplicates the descriptor, wraps it in a stream that the libzip source then owns, and the opened
 * archive owns that source; each failure path releases whichever of these was still held.
 * ZipReader and ZipEntryReader keep opaque pointers that their destructors release, and a
 * moved-from object holds null and releases nothing.
 */
#include "api/update/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace norvane::api::update {
namespace {

// Turns the opaque pointer that the header keeps back into libzip's archive type.
zip_t* Archive(void* p) {
  return static_cast<zip_t*>(p);
}

// Copies the message before releasing the error's resources, so the error must not be read after
// this call.
std::string ErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// The Unix mode decides when the archive records a Unix origin. Otherwise a trailing slash marks a
// directory. For example, attributes 0x41ED0000 give mode 040755, which is a directory.
ZipEntry::Kind KindOf(zip_t* archive, zip_uint64_t index, const std::string& name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // The upper half holds the Unix mode; archivers that leave it empty mean a plain entry.
    mode_t mode = attributes >> 16;
    if (S_ISDIR(mode)) return ZipEntry::Kind::kDirectory;
    // Type bits that are set but not regular, such as a symbolic link's 0120777, give kOther. Zero
    // type bits mean the mode was left unset, so the name decides.
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) return ZipEntry::Kind::kOther;
  }
  if (!name.empty() && name.back() == '/') return ZipEntry::Kind::kDirectory;
  return ZipEntry::Kind::kRegular;
}

}  // namespace

// A moved-from reader holds null here and closes nothing.
ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(static_cast<zip_file_t*>(file_));
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)) {}

Result<size_t> ZipEntryReader::Read(std::span<char> out) {
  auto* file = static_cast<zip_file_t*>(file_);
  // zip_fread returns a negative count on error and 0 once the entry is exhausted.
  zip_int64_t n = zip_fread(file, out.data(), out.size());
  if (n < 0) return norvane::Fail(zip_file_strerror(file));
  return static_cast<size_t>(n);
}

Result<ZipReader> ZipReader::Open(const UpdateArchive& archive) {
  // The stream is closed later by libzip, so it gets its own descriptor and the caller's stays
  // open.
  int fd = ::dup(archive.Fd);
  if (fd < 0) return norvane::Fail(std::strerror(errno));
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    // The message is taken before close, which may change errno.
    std::string text = std::strerror(errno);
    ::close(fd);
    return norvane::Fail(text);
  }
  zip_error_t error;
  zip_error_init(&error);
  // The source owns the stream from here on.
  zip_source_t* source = zip_source_filep_create(file, archive.Offset,
                                                 static_cast<zip_int64_t>(archive.Length), &error);
  // When creation fails the source never took the stream, so it is closed here.
  if (source == nullptr) {
    std::fclose(file);
    return norvane::Fail(ErrorText(&error));
  }
  // ZIP_CHECKCONS makes libzip check the archive's directories for consistency. On success the
  // archive owns the source.
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (opened == nullptr) {
    // On failure the source is still held here, and freeing it also closes the stream.
    zip_source_free(source);
    return norvane::Fail(ErrorText(&error));
  }
  zip_error_fini(&error);
  // The reader is built before the listing, so an early return discards the archive through its
  // destructor.
  ZipReader reader(opened);
  zip_int64_t count = zip_get_num_entries(opened, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // One unreadable name fails the whole open.
    if (name == nullptr) return norvane::Fail(zip_strerror(opened));
    ZipEntry entry{.Name = name};
    entry.Type = KindOf(opened, static_cast<zip_uint64_t>(i), entry.Name);
    reader.entries_.push_back(std::move(entry));
  }
  return reader;
}

ZipReader::~ZipReader() {
  if (archive_ != nullptr) zip_discard(Archive(archive_));
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), entries_(std::move(other.entries_)) {}

Result<ZipEntryReader> ZipReader::OpenEntry(size_t index) {
  // `index` counts in archive order, the same as the position in Entries().
  zip_file_t* file = zip_fopen_index(Archive(archive_), index, 0);
  if (file == nullptr) return norvane::Fail(zip_strerror(Archive(archive_)));
  return ZipEntryReader(file);
}

}  // namespace norvane::api::update
