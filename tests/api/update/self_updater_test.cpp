// Self-update installing archives into a temporary layout: the executable directory with its
// link, the front end, the unit directory. The service manager cannot be reached from a test,
// so its control program is a small script that records its arguments (or fails on demand).
#include "api/update/self_updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/zip_builder.hpp"

namespace norvane::api::update {
namespace {
namespace fs = std::filesystem;
using testing::MakeZip;
using testing::ZipItem;
using Kind = ZipItem::Kind;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a
// comparison against expected content fails instead of stopping the test.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  // Truncates before writing, so SetSystemctl can replace the script with a shorter one and
  // nothing of the old text remains.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Keeps only the permission, setuid, setgid and sticky bits (07777), so the result compares
// directly with 0755 or 0644; stat follows links, and a failed stat records a failure and yields 0
// from the zeroed struct.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The archive a complete update carries, with the executable named for `program`.
std::vector<ZipItem> CompleteArchive(const std::string& program = "norvane",
                                     const std::string& unit = "[Unit]\n") {
  // VERSION carries spaces and a newline around the number, and the successful test expects
  // version "2.4.1", so the updater has to trim it; each directory entry comes before the files in
  // it, which the refused case "file_before_its_directory" shows to matter.
  return {
      {"VERSION", "  2.4.1\n"},
      {"frontend/", "", Kind::kDirectory},
      {"frontend/index.html", "new console"},
      {"frontend/js/", "", Kind::kDirectory},
      {"frontend/js/app.js", "new code"},
      {program + "-v2.4.1", "#!/bin/sh\necho new\n"},
      {"norvane.service", unit},
  };
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parameterised test names contain '/', which would make a nested path; replacing it keeps the
    // test's directory a single path component.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : test) {
      if (c == '/') c = '_';
    }
    // The process id and test name keep parallel runs and different tests in separate directories.
    dir_ =
        fs::temp_directory_path() / ("norvane-update-" + std::to_string(::getpid()) + "-" + test);
    // Clears whatever an earlier run with the same pid and test name left behind.
    fs::remove_all(dir_);
    for (const char* sub : {"bin", "frontend", "systemd", "tmp"})
      fs::create_directories(dir_ / sub);
    // Every temporary directory of an update lands here, so a test sees what was unpacked.
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);

    // The old installation: ExpectInstallationUntouched compares against exactly these contents,
    // this link target and old_unit_.
    WriteFile(dir_ / "frontend" / "index.html", "old console");
    WriteFile(dir_ / "bin" / "norvane-v2.4.0", "old program");
    fs::create_symlink(dir_ / "bin" / "norvane-v2.4.0", dir_ / "bin" / "norvane");
    WriteFile(dir_ / "systemd" / "norvane.service", old_unit_);
    SetSystemctl(0);

    options_.ExecutableDirectory = (dir_ / "bin").string();
    options_.ExecutableName = "norvane";
    options_.FrontendDirectory = (dir_ / "frontend").string();
    options_.SystemDDirectory = (dir_ / "systemd").string() + "/";
    options_.SystemctlPath = (dir_ / "systemctl").string();
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  // The script appends its arguments as one line per call to systemctl.log and exits with
  // `status`, so the log tells how many calls were made and with what; owner_all makes it
  // executable.
  void SetSystemctl(int status) {
    WriteFile(dir_ / "systemctl", "#!/bin/sh\necho \"$@\" >> '" +
                                      (dir_ / "systemctl.log").string() + "'\nexit " +
                                      std::to_string(status) + "\n");
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
  }

  /// Runs an update of `bytes` uploaded as `name`, the archive placed after some other bytes
  /// of the file as it is inside an uploaded form.
  ApiStatus Run(const std::string& name, const std::string& bytes) {
    // This framing is 32 bytes, so the archive starts at offset 32 and is followed by more bytes;
    // the updater must read exactly Length bytes from Offset and ignore what lies on both sides.
    const std::string before = "--form framing before the file--";
    const fs::path upload = dir_ / "upload";
    WriteFile(upload, before + bytes + "--after--");
    int fd = ::open(upload.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // The exit callback fulfils exited_ with the status and the time; a std::promise takes only
    // one value, so each test expects at most one exit.
    SelfUpdater updater(options_, testing::CaptureLogger(sink_), [this](int status) {
      exited_.set_value({status, std::chrono::steady_clock::now()});
    });
    // finished_ is taken right after SelfUpdate returns, and the success test measures the delay
    // until the exit from it.
    auto st = updater.SelfUpdate(name, {.Fd = fd, .Offset = before.size(), .Length = bytes.size()});
    finished_ = std::chrono::steady_clock::now();
    ::close(fd);
    return st;
  }

  // Counts only entries named with SelfUpdater::kTempPrefix; the bool from starts_with adds 0 or
  // 1.
  size_t UnpackedDirectories() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
      n += entry.path().filename().string().starts_with(SelfUpdater::kTempPrefix);
    }
    return n;
  }

  // bin must hold exactly two entries, the old executable and its link, so neither a new
  // executable nor a front_ copy of the front end may have appeared; a missing log means service
  // control was never called.
  void ExpectInstallationUntouched() {
    EXPECT_EQ(ReadFile(dir_ / "frontend" / "index.html"), "old console");
    EXPECT_EQ(fs::read_symlink(dir_ / "bin" / "norvane"), dir_ / "bin" / "norvane-v2.4.0");
    EXPECT_EQ(ReadFile(dir_ / "systemd" / "norvane.service"), old_unit_);
    EXPECT_FALSE(fs::exists(dir_ / "systemctl.log"));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(dir_ / "bin")) {
      kept.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(kept.size(), 2u) << ::testing::PrintToString(kept);
  }

  // Longer than the new unit "[Unit]\n", so a write that did not truncate would leave a tail and
  // fail the comparison.
  const std::string old_unit_ =
      "[Unit]\nDescription=the old unit, much longer than the new one\n[Service]\n"
      "ExecStart=/bin/true\n";
  fs::path dir_;
  options::UpdateOptions options_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::promise<std::pair<int, std::chrono::steady_clock::time_point>> exited_;
  std::chrono::steady_clock::time_point finished_;
};

TEST_F(SelfUpdate, InstallsEverythingAndExitsOneSecondLater) {
  // A program that runs under another name gets an executable it can start.
  options_.ExecutableName = "relay";
  // The link is named by SymlinkName while the executable in the archive is chosen by
  // ExecutableName: "relay-v2.4.1" is installed and "norvane-v9" is not.
  options_.SymlinkName = "norvane";
  auto items = CompleteArchive("relay", "[Unit]\n");
  // None of these added entries belong to an install: the files stay in the temporary directory,
  // and the archive's symlink must not reach the front end.
  items.push_back({"norvane-v9", "no program of this one"});
  items.push_back({"frontend/latest", "index.html", Kind::kSymlink});
  items.push_back({"notes/", "", Kind::kDirectory});
  items.push_back({"notes/readme.txt", "stays in the temporary directory"});

  auto st = Run("update.zip", MakeZip(items));
  ASSERT_TRUE(st) << st.error()->Error();

  // The old front end is kept beside the program under the date and the new version.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dir_ / "bin")) {
    if (entry.path().filename().string().starts_with("front_")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::exists(kept[0] / "index.html"));
  EXPECT_EQ(ReadFile(kept[0] / "index.html"), "old console");
  EXPECT_TRUE(kept[0].filename().string().ends_with("_2.4.1")) << kept[0];
  // Only the length is compared, since the time part depends on when the test runs: "front_" plus
  // a 19-character time plus "_2.4.1" makes 31 characters.
  EXPECT_EQ(kept[0].filename().string().size(),
            std::string("front_2025-03-07_14-05-09_2.4.1").size());

  EXPECT_EQ(ReadFile(dir_ / "frontend" / "index.html"), "new console");
  EXPECT_EQ(ReadFile(dir_ / "frontend" / "js" / "app.js"), "new code");
  // symlink_status also finds a dangling link, so this shows the archive's link was not installed
  // at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "frontend" / "latest")));

  const fs::path program = dir_ / "bin" / "relay-v2.4.1";
  EXPECT_EQ(ReadFile(program), "#!/bin/sh\necho new\n");
  // The chosen executable is made 0755, while the unrelated norvane-v9 left in the temporary
  // directory keeps 0644.
  EXPECT_EQ(Mode(program), 0755);
  EXPECT_EQ(fs::read_symlink(dir_ / "bin" / "norvane"), program);
  // The shorter unit leaves nothing of the longer one.
  EXPECT_EQ(ReadFile(dir_ / "systemd" / "norvane.service"), "[Unit]\n");
  // A single line means exactly one call, daemon-reload.
  EXPECT_EQ(ReadFile(dir_ / "systemctl.log"), "daemon-reload\n");

  // After a successful update one unpacked directory remains, and it is the temp_dir that the
  // fatal log entry names.
  ASSERT_EQ(UnpackedDirectories(), 1u);
  fs::path unpacked = fs::directory_iterator(dir_ / "tmp")->path();
  EXPECT_EQ(Mode(unpacked / "norvane-v9"), 0644);
  EXPECT_EQ(ReadFile(unpacked / "notes" / "readme.txt"), "stays in the temporary directory");
  EXPECT_FALSE(fs::exists(unpacked / "VERSION"));

  auto exited = exited_.get_future();
  // The ten-second bound keeps a missing exit from hanging the test.
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [status, at] = exited.get();
  EXPECT_EQ(status, 1);
  // The exit comes with status 1 about one second after SelfUpdate returned; 950 ms leaves room
  // for timer imprecision and 5 s bounds a slow machine.
  EXPECT_GE(at - finished_, std::chrono::milliseconds(950));
  EXPECT_LT(at - finished_, std::chrono::seconds(5));
  // Exactly one fatal entry announces the shutdown, carrying the installed version and the
  // directory that was unpacked.
  auto fatal = sink_->With("shutdown by self update");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].level, log::Level::kFatal);
  EXPECT_EQ(fatal[0].Field("version"), "2.4.1");
  EXPECT_EQ(fatal[0].Field("temp_dir"), unpacked.string());
}

TEST_F(SelfUpdate, RefusedArchivesLeaveTheInstallationAsItWas) {
  // `with` adds entries at the end, or before VERSION when `first` is set, so a refused name is
  // met before any other entry.
  auto with = [](std::vector<ZipItem> extra, bool first = false) {
    auto items = CompleteArchive();
    items.insert(first ? items.begin() : items.end(), extra.begin(), extra.end());
    return MakeZip(items);
  };
  // `without` drops every entry whose name starts with the prefix, so "frontend" removes the
  // directory entries and their files together.
  auto without = [](std::string_view name) {
    auto items = CompleteArchive();
    std::erase_if(items, [&](const ZipItem& i) { return i.Name.starts_with(name); });
    return MakeZip(items);
  };
  struct Case {
    std::string name;
    std::string file_name;
    std::string bytes;
    std::string_view type;
    std::string message;  // the beginning of it
    size_t unpacked;      // temporary directories made
  };
  const std::string unsupported(error_types::kUnsupportedFileFormat);
  // The extension check is case-sensitive and needs ".zip", while ".zip" alone passes it and fails
  // on content; names that escape by ".." or an absolute path are refused before any temporary
  // directory is made, and later failures leave one behind.
  const Case cases[] = {
      {"upper_case_extension", "update.ZIP", MakeZip(CompleteArchive()), unsupported, "", 0},
      {"no_extension", "update", MakeZip(CompleteArchive()), unsupported, "", 0},
      {"not_a_zip", ".zip", "PK but no archive at all", unsupported,
       "unable to make new ZIP reader: ", 0},
      {"parent_step", "u.zip", with({{"frontend/../../escaped", "x"}}), unsupported,
       "unable to make new ZIP reader: entry \"frontend/../../escaped\"", 0},
      {"parent_step_first", "u.zip", with({{"../escaped", "x"}}, true), unsupported,
       "unable to make new ZIP reader: entry \"../escaped\"", 0},
      {"absolute_name", "u.zip", with({{(fs::temp_directory_path() / "escaped").string(), "x"}}),
       unsupported, "unable to make new ZIP reader: entry \"/", 0},
      {"version_names_a_directory", "u.zip",
       MakeZip({{"VERSION", "../../bin/x"}, {"frontend/", "", Kind::kDirectory}}), unsupported,
       "invalid version in ZIP archive: \"../../bin/x\"", 1},
      {"file_before_its_directory", "u.zip",
       MakeZip({{"VERSION", "2.4.1"},
                {"frontend/index.html", "x"},
                {"frontend/", "", Kind::kDirectory}}),
       "os_error", "unable to open file in system (", 1},
      {"no_frontend", "u.zip", without("frontend"), "os_error",
       "unable to get stat for source dir (", 1},
      {"no_executable", "u.zip", without("norvane-v"), "os_error",
       "unable to get stat for source file (", 1},
      {"no_unit", "u.zip", without("norvane.service"), "os_error",
       "unable to get stat for source file (", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tmp is recreated for each case so UnpackedDirectories counts only what this case made.
    fs::remove_all(dir_ / "tmp");
    fs::create_directories(dir_ / "tmp");
    auto st = Run(c.file_name, c.bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Type(), c.type);
    EXPECT_TRUE(st.error()->Message().starts_with(c.message)) << st.error()->Message();
    // starts_with("") holds for any message, so an empty expected message is checked for exact
    // equality.
    if (c.message.empty()) {
      EXPECT_EQ(st.error()->Message(), "");
    }
    EXPECT_EQ(UnpackedDirectories(), c.unpacked);
    // Neither escape target may exist, whichever directory a ".." or absolute name would have been
    // resolved against.
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    ExpectInstallationUntouched();
  }
}

// The missing unit directory is reported with the destination file's path and nothing is
// installed, so the unit's place is tried before the front end or executable are touched.
TEST_F(SelfUpdate, UnitPlaceThatCannotBeWrittenIsFoundBeforeInstalling) {
  options_.SystemDDirectory = (dir_ / "no-such-directory").string() + "/";
  auto st = Run("update.zip", MakeZip(CompleteArchive()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Type(), "os_error");
  EXPECT_EQ(st.error()->Message(), "unable to open destination file (" +
                                       (dir_ / "no-such-directory" / "norvane.service").string() +
                                       "): No such file or directory");
  ExpectInstallationUntouched();
}

TEST_F(SelfUpdate, FailedReloadIsAnErrorAndTheProcessStays) {
  // The reload exits 3 and the update fails with that status in its message.
  SetSystemctl(3);
  auto st = Run("update.zip", MakeZip(CompleteArchive()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Type(), "os_error");
  EXPECT_EQ(st.error()->Message(), "unable to reload systemd: exit status 3");

  // A control program that does not exist fails too, with a message that begins the same way.
  options_.SystemctlPath = (dir_ / "missing").string();
  st = Run("update.zip", MakeZip(CompleteArchive()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error()->Message().starts_with("unable to reload systemd: "))
      << st.error()->Message();

  auto exited = exited_.get_future();
  // 1.5 s is longer than the one-second delay after a successful update, so no exit means neither
  // failed run scheduled one.
  EXPECT_EQ(exited.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
}

}  // namespace
}  // namespace norvane::api::update
