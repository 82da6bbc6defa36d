#pragma once

#include <string>
#include <vector>

namespace norvane::testing {

/// One entry of a test archive, written in the order given.
struct ZipItem {
  enum class Kind { kFile, kDirectory, kSymlink };
  std::string Name;
  std::string Content;  // a link's target for kSymlink
  Kind Type = Kind::kFile;
};

/// The bytes of a ZIP archive with exactly these entries (names are not checked, so an archive
/// may carry names a careful archiver would refuse).
std::string MakeZip(const std::vector<ZipItem>& items);

}  // namespace norvane::testing
