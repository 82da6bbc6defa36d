/*
 * Runs the q5sim simulator as a child process and drives it over HTTP. The constructor writes the
 * starting scheme to a temporary file and spawns the simulator with its stdout on a pipe. It then
 * reads the port from the first printed line and polls /_sim/health until it answers 200. The
 * destructor kills and reaps the child and deletes the file. The control methods go through
 * Control, which records a test failure on a transport error or a non-200 reply. Every failed
 * start step leaves port_ at 0, which Running() reports.
 */
#include "support/q5sim.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>

#include "devices/q5/connector/http_client.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace norvane::testing {

namespace {

using devices::q5::connector::HttpRequest;
using devices::q5::connector::Perform;

std::string SimulatorPath() {
  // An empty NORVANE_Q5SIM counts as unset and falls back to the compiled-in path.
  if (const char* env = std::getenv("NORVANE_Q5SIM"); env != nullptr && *env != '\0') return env;
  return NORVANE_Q5SIM;
}

/// The first line the child prints, or empty after `bound`.
std::string ReadLine(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Bytes after the first newline in the same chunk are dropped by the final substr; a poll
  // timeout or error just loops back to recheck the deadline.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error before a full line gives empty, which the constructor reads as
    // port 0.
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

Q5Sim::Q5Sim(std::string_view scheme_json) {
  char path[] = "/tmp/q5sim-scheme-XXXXXX";
  // mkstemp picks a unique name and creates the file; it is closed at once, refilled through
  // ofstream and unlinked by the destructor.
  int file = ::mkstemp(path);
  if (file < 0) {
    ADD_FAILURE() << "cannot create the scheme file";
    return;
  }
  ::close(file);
  scheme_file_ = path;
  std::ofstream(scheme_file_) << scheme_json;

  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes stdout and its read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string binary = SimulatorPath();
  std::string scheme_arg = scheme_file_;
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("--scheme"),
                  scheme_arg.data(), nullptr};
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    return;
  }
  const std::string line = ReadLine(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  // atoi of an empty or non-numeric line is 0, e.g. when ReadLine gave up after 20 s.
  port_ = std::atoi(line.c_str());
  if (port_ == 0) {
    ADD_FAILURE() << "q5sim printed no port";
    return;
  }
  // Uses WaitFor's default 20 s bound, with a 2 s timeout on each probe.
  const bool up = WaitFor([&] {
    auto r = Perform(HttpRequest{.Method = "GET",
                                 .Url = BaseUrl() + "/_sim/health",
                                 .Timeout = std::chrono::seconds(2),
                                 .MaxBodySize = 1 << 20});
    return r && r->Status == 200;
  });
  if (!up) {
    ADD_FAILURE() << "q5sim does not answer on port " << port_;
    port_ = 0;
  }
}

// pid_ is -1 when spawning failed or was never reached; waitpid reaps the killed child.
Q5Sim::~Q5Sim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!scheme_file_.empty()) ::unlink(scheme_file_.c_str());
}

std::string Q5Sim::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string Q5Sim::ControllerUrl(std::string_view name) const {
  return BaseUrl() + "/c/" + std::string(name);
}

std::string Q5Sim::Control(std::string_view method, std::string_view path, std::string_view body) {
  HttpRequest request{.Method = std::string(method),
                      .Url = BaseUrl() + "/_sim/" + std::string(path),
                      .Headers = {"Content-Type: application/json"},
                      .Timeout = std::chrono::seconds(10),
                      .MaxBodySize = 64 << 20};
  // GET requests carry no body, though the JSON Content-Type header is still sent.
  if (method != "GET") request.Body = std::string(body);
  auto response = Perform(request);
  if (!response) {
    ADD_FAILURE() << "q5sim " << path << ": " << response.error().Message();
    return "";
  }
  // A non-200 reply is a failure, but its body is still returned to the caller.
  if (response->Status != 200) {
    ADD_FAILURE() << "q5sim " << path << ": status " << response->Status << " " << response->Body;
  }
  return response->Body;
}

void Q5Sim::SetScheme(std::string_view name, std::string_view scheme_json) {
  Control("PUT", std::string(name) + "/scheme", scheme_json);
}

void Q5Sim::PatchScheme(std::string_view name, std::string_view patch_json) {
  Control("POST", std::string(name) + "/patch", patch_json);
}

void Q5Sim::SetFaults(std::string_view name, std::string_view faults_json) {
  Control("POST", std::string(name) + "/faults", faults_json);
}

void Q5Sim::SetSettings(std::string_view name, std::string_view settings_json) {
  Control("POST", std::string(name) + "/settings", settings_json);
}

void Q5Sim::RevokeTokens(std::string_view name) {
  Control("POST", std::string(name) + "/revoke", "{}");
}

void Q5Sim::Reset(std::string_view name) {
  Control("POST", std::string(name) + "/reset", "{}");
}

boost::json::value Q5Sim::State(std::string_view name) {
  boost::system::error_code ec;
  // State is a plain GET on /_sim/<name>; a body that is not JSON adds a failure on top of any
  // that Control recorded.
  auto v = boost::json::parse(Control("GET", std::string(name), ""), ec);
  if (ec) ADD_FAILURE() << "q5sim state is not JSON: " << ec.message();
  return v;
}

}  // namespace norvane::testing
