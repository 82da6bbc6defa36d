#include "app/application.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/build_info.hpp"
#include "app/shutdown.hpp"
#include "app/startup.hpp"
#include "config/options.hpp"
#include "log/logger.hpp"

namespace norvane::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultConfigName = "norvane";

inline const Error kErrNoTokenSecret{
    "processor.auth.token_secret is not set: log-in tokens can't be signed with an empty key"};

// Ends the process without running static destructors: tasks that are not in the shutdown list,
// or a Close() that is still running, may still use what those destructors would tear down.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void Usage(std::ostream& out, std::string_view program) {
  out << "Usage of " << program << ":\n"
      << "  -config string\n"
      << "    \tConfiguration file name (default \"" << kDefaultConfigName << "\")\n";
}

// Options in the usual single-dash style: "-config x", "-config=x", "--config x"; parsing stops
// at the first argument that is not an option or after "--". Returns the configuration name,
// or the exit status when the process must end here.
std::expected<std::string, int> ParseCommandLine(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "norvane";
  std::string config(kDefaultConfigName);
  auto reject = [&](const std::string& message) {
    std::cerr << message << "\n";
    Usage(std::cerr, program);
    return std::unexpected(2);
  };
  for (int i = 1; i < argc;) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return reject("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(std::cout, program);
      return std::unexpected(0);
    }
    if (name != "config") return reject("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i >= argc) return reject("flag needs an argument: -config");
      value = argv[i++];
    }
    config = *value;
  }
  return config;
}

std::optional<fs::path> SearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Status BuildLoggers(const options::Options& o, Loggers& out) {
  if (auto st = log::Configure(log::Standard(), o.StandartLogger); !st) return st;
  struct Target {
    const options::LoggerOptions& options;
    log::LoggerPtr& logger;
  };
  const Target targets[] = {{o.APILogger, out.API},       {o.HTTPLogger, out.HTTP},
                            {o.DBLogger, out.DB},         {o.MonitoringLogger, out.Monitoring},
                            {o.EventsLogger, out.Events}, {o.FilesystemLogger, out.Filesystem}};
  for (const auto& t : targets) {
    auto logger = log::New(t.options);
    if (!logger) return Fail(logger.error());
    t.logger = std::move(*logger);
  }
  return Ok();
}

std::string_view SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

}  // namespace

Result<ExecutableLocation> LocateExecutable(std::string_view argv0) {
  fs::path invoked{std::string(argv0)};
  if (argv0.find('/') == std::string_view::npos) {
    if (auto found = SearchPath(argv0)) invoked = *found;
  }
  fs::path dir = invoked.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) return Fail("couldn't make " + dir.string() + " absolute: " + ec.message());
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return ExecutableLocation{text, invoked.filename().string()};
}

std::string VersionLine(std::string_view argv0) {
  return std::string(argv0) + ": git commit=" + build::kGitCommit +
         " on branch=" + build::kGitBranch + " build date=" + build::kBuildDate +
         " version=" + build::kVersion;
}

void Fatal(std::string_view message, const Error& error) {
  log::Standard().Fatal(message, {{"error", error}});
  Exit(1);
}

int Run(int argc, char** argv) {
  // A peer that closes its socket must cost an error value, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Answers and access log lines of tens to hundreds of KiB are made and freed on every
  // request; the allocator keeps such memory instead of giving it back to the system and
  // faulting it in again each time.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);

  auto config_name = ParseCommandLine(argc, argv);
  if (!config_name) return config_name.error();
  const std::string argv0 = argc > 0 ? argv[0] : "norvane";

  Environment env;
  env.VersionLine = VersionLine(argv0);

  auto location = LocateExecutable(argv0);
  if (!location) Fatal("Couldn't get startup directory", location.error());

  auto options = options::NewFromFile(*config_name, location->Directory, location->Name);
  if (!options) Fatal("Couldn't load configuration", options.error());
  env.Options = std::move(*options);

  if (auto st = BuildLoggers(env.Options, env.Loggers); !st) {
    Fatal("Couldn't initialize loggers", st.error());
  }
  if (env.Options.ProcessorOptions.TokenSecret.empty()) {
    Fatal("Couldn't load configuration", kErrNoTokenSecret);
  }

  // Blocked before any component task exists, so every task inherits the mask and the signals
  // reach only the wait below; one that arrives during start-up waits there.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto st = StartMonitoring(env); !st) Fatal(st.error().Message, st.error().Cause);
  if (auto st = StartHTTPAPI(env); !st) Fatal(st.error().Message, st.error().Cause);

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // Further signals stay blocked and are ignored: the shutdown delay alone bounds the wait.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  log::Standard().Info("We got " + std::string(SignalDescription(sig)) +
                       ", shutdown application...");

  Shutdown(std::move(env.ShutdownList), env.Options.ApplicationOptions.ShutdownTimeout,
           log::StandardPtr());
  Exit(0);
}

}  // namespace norvane::app
