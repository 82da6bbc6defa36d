/*
 * Tests FileStorage against a fresh temporary tree per test: root with sub, index.html, an outside
 * directory holding a secret file, and symlinks from root to outside. The tests cover creating the
 * working directory, storing, reading and removing files, refusing names that escape root by path
 * or by symlink, and serving with index fallback. The results differ depending on
 * BrowseDirectories.
 */
#include "storage/filesystem/file_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace norvane::storage::filesystem {
namespace {

namespace fs = std::filesystem;

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and tests apart; remove_all clears anything left
    // from an earlier run.
    base_ = fs::temp_directory_path() /
            ("norvane-fs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "outside");
    Write(base_ / "root" / "index.html", "start page");
    Write(base_ / "outside" / "secret.txt", "secret");
    // These symlinks lead outside root, so refusing them shows names are checked after link
    // resolution.
    fs::create_symlink(base_ / "outside" / "secret.txt", base_ / "root" / "escape.txt");
    fs::create_symlink(base_ / "outside", base_ / "root" / "escape_dir");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  std::unique_ptr<FileStorage> Open(bool browse) {
    auto storage = FileStorage::New(
        {.WorkingDirectory = (base_ / "root").string(), .BrowseDirectories = browse}, nullptr);
    EXPECT_TRUE(storage) << storage.error().Message();
    return std::move(*storage);
  }
  // Reads until Read fails or returns zero bytes.
  static std::string Content(File& file) {
    std::string out;
    char buf[256];
    while (auto n = file.Read(buf, sizeof buf)) {
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  fs::path base_;
};

TEST_F(FileStorageTest, CreatesTheDirectoryOnlyWhenAllowed) {
  auto missing = (base_ / "new" / "deeper").string();
  auto refused = FileStorage::New({.WorkingDirectory = missing}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotExist));
  auto created = FileStorage::New({.WorkingDirectory = missing, .InitIfNotExists = true}, nullptr);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(fs::is_directory(missing));
  // Empty options, with no working directory, are refused.
  EXPECT_FALSE(FileStorage::New({}, nullptr));
}

TEST_F(FileStorageTest, WorkingDirectoryThatIsAFileIsRefused) {
  const auto file = base_ / "root" / "index.html";
  // Whether or not creation is allowed, a file in place of the directory is refused with
  // kErrNotDirectory.
  for (bool create : {false, true}) {
    auto refused =
        FileStorage::New({.WorkingDirectory = file.string(), .InitIfNotExists = create}, nullptr);
    ASSERT_FALSE(refused) << create;
    EXPECT_TRUE(refused.error().Is(kErrNotDirectory)) << refused.error().Message();
    EXPECT_EQ(refused.error().Message(),
              "working directory " + file.string() + ": exists but is not a directory");
  }
}

TEST_F(FileStorageTest, StoreReplacesReadAndRemove) {
  auto storage = Open(false);
  ASSERT_TRUE(storage->StoreFile("a.png", "a much longer first content"));
  // The shorter second write fully replaces the longer first, with no tail left over.
  ASSERT_TRUE(storage->StoreFile("a.png", "short"));
  EXPECT_EQ(storage->ReadFile("a.png"), "short");
  auto file = storage->GetFile("a.png");
  ASSERT_TRUE(file);
  EXPECT_EQ(Content(*file), "short");
  ASSERT_TRUE(storage->Remove("a.png"));
  // A second remove reports kErrNotExist.
  auto again = storage->Remove("a.png");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrNotExist));
}

TEST_F(FileStorageTest, NamesThatLeaveTheDirectoryAreRefused) {
  auto storage = Open(true);
  for (std::string name : {"../outside/secret.txt", "/etc/passwd", "sub/../../outside/x",
                           "escape.txt", "escape_dir/secret.txt"}) {
    SCOPED_TRACE(name);
    auto read = storage->ReadFile(name);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kErrOutsideRoot)) << read.error().Message();
    auto stored = storage->StoreFile(name, "overwritten");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().Is(kErrOutsideRoot));
  }
  for (std::string name : {"../outside/secret.txt", "/etc/passwd", "escape_dir/secret.txt"}) {
    EXPECT_FALSE(storage->Remove(name)) << name;
  }
  // The secret file still holds its text, so no refused write reached it.
  std::ifstream secret(base_ / "outside" / "secret.txt");
  std::string text((std::istreambuf_iterator<char>(secret)), {});
  EXPECT_EQ(text, "secret");
  for (std::string name : {"/escape.txt", "/escape_dir/secret.txt", "/../outside/secret.txt"}) {
    auto served = storage->Open(name);
    ASSERT_FALSE(served) << name;
    EXPECT_TRUE(served.error().Is(kErrOutsideRoot)) << name;
  }
}

TEST_F(FileStorageTest, ServingFallsBackToIndexAndHandlesDirectories) {
  Write(base_ / "root" / "app.js", "script");
  Write(base_ / "root" / "sub" / "page.txt", "page");
  auto frontend = Open(true);
  // A name that runs through a file names nothing, like one that is missing.
  for (std::string name : {"/some/route", "/app.js/x", "/sub/page.txt/deeper/y"}) {
    auto page = frontend->Open(name);
    ASSERT_TRUE(page) << name << ": " << page.error().Message();
    EXPECT_EQ(Content(*page), "start page") << name;
  }
  // With browsing on, a directory opens and can be listed.
  auto dir = frontend->Open("/sub");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Stat()->IsDirectory);
  auto listing = frontend->Open("/")->ReadDir();
  ASSERT_TRUE(listing);
  // Five entries: index.html, app.js, sub, escape.txt and escape_dir.
  EXPECT_EQ(listing->size(), 5u);

  // With browsing off, a directory is reported as kErrNotExist, while names through a file still
  // fall back to the index.
  auto plans = Open(false);
  auto refused = plans->Open("/sub");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotExist));
  for (std::string name : {"/index.html", "/app.js/x"}) {
    auto index = plans->Open(name);
    ASSERT_TRUE(index) << name;
    EXPECT_EQ(Content(*index), "start page") << name;
  }
}

}  // namespace
}  // namespace norvane::storage::filesystem
