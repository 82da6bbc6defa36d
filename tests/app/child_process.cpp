/*
 * Starts a program with fork and execv in a working directory of its own, with its standard output
 * and error sent to stdout.txt and stderr.txt in that directory, and lets a test signal it, wait
 * for it with a time bound and read those files. Wait and the destructor share reaped_: once Wait
 * has collected the child, the destructor does nothing, and otherwise it kills the child with
 * SIGKILL and collects it. WaitingForSignal reads the child's /proc syscall entry, and
 * ListeningPort scans captured standard error text for the server's startup entry.
 */
#include "app/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait.hpp"

namespace norvane::testing {
namespace {

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& directory, std::optional<std::string> argv0)
    : directory_(directory) {
  // argv points into the strings of all, which stays alive in this scope until execv has copied
  // them in the child; execv also needs the trailing nullptr.
  std::vector<std::string> all{argv0.value_or(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (directory / "stdout.txt").string();
  const std::string err = (directory / "stderr.txt").string();
  // A failed fork leaves pid_ at -1, which the destructor's pid_ > 0 check skips.
  pid_ = ::fork();
  if (pid_ == 0) {
    // In the child, every failure ends with _exit(127), which runs no atexit handlers and flushes
    // no stdio buffers inherited from the test process.
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    // O_TRUNC discards output left by an earlier run in the same directory.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(127);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Signal(int sig) const {
  ::kill(pid_, sig);
}

// Polls waitpid with WNOHANG until it returns this pid or the bound elapses. A child that exits
// with 0 after SIGTERM yields 0, while one that times out is killed, collected and yields nullopt.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  int status = 0;
  bool ended = WaitFor(
      [&] {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      bound);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return std::nullopt;
  }
  reaped_ = true;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool ChildProcess::WaitingForSignal() const {
  // The first number of /proc/<pid>/syscall is the system call the thread is blocked in.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
  long number = -1;
  in >> number;
  // When the /proc file can't be read, number stays -1 and the result is false.
  return number == SYS_rt_sigtimedwait;
}

std::string ChildProcess::Stdout() const {
  return ReadAll(directory_ / "stdout.txt");
}
std::string ChildProcess::Stderr() const {
  return ReadAll(directory_ / "stderr.txt");
}

uint16_t ListeningPort(const std::string& err) {
  auto line = err.find("HTTP API Server running at");
  if (line == std::string::npos) return 0;
  auto field = err.find("addr\x1b[0m=", line);
  if (field == std::string::npos) return 0;
  auto colon = err.find(':', field + 10);
  return static_cast<uint16_t>(std::stoi(err.substr(colon + 1)));
}

}  // namespace norvane::testing
