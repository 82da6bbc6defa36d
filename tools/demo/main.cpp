// norvane-demo: builds a demonstration site at a running norvane through its REST interface,
// against controllers played by q5sim, then trips inputs now and then so that alarms arrive
// while one watches. `scripts/run --demo` starts everything; see the README.
#include <charconv>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "scenario.hpp"
#include "server_client.hpp"
#include "site_builder.hpp"

namespace {

const char* kUsage =
    "usage: norvane-demo --server URL --simulator URL --password-file FILE [--user NAME]\n"
    "                    [--interval SECONDS] [--steps N]\n"
    "  --steps N   play N incidents and stop (0: build the site only); without it the\n"
    "              incidents go on until the program is stopped\n";

// Accepts only a whole non-negative int: "12x" fails on the leftover character, "-3" on the sign
// test, and a value beyond int on from_chars's range error.
std::optional<int> Integer(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvane::demo;
  std::string server, simulator, password_file, user = "admin";
  ScenarioOptions scenario;
  std::optional<int> steps;
  // Every option takes a value from the next argument; -h or --help prints the usage and exits 0
  // only if reached before any bad argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "norvane-demo: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    std::optional<int> number;
    if (arg == "--server") {
      server = value;
    } else if (arg == "--simulator") {
      simulator = value;
    } else if (arg == "--password-file") {
      password_file = value;
    } else if (arg == "--user") {
      user = value;
    } else if (arg == "--interval" && (number = Integer(value)) && *number > 0) {
      scenario.Interval = std::chrono::seconds(*number);
    } else if (arg == "--steps" && (number = Integer(value))) {
      steps = *number;
    } else {
      std::cerr << "norvane-demo: bad argument " << arg << " " << value << "\n" << kUsage;
      // Exit code 2 marks a usage error, 1 a failure while running.
      return 2;
    }
  }
  if (server.empty() || simulator.empty() || password_file.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // The password comes from a file so that it never shows in the process list.
  std::string password;
  // Only the first line of the file is read; a missing or unreadable file or an empty first line
  // stops the program.
  if (std::ifstream in(password_file); !in || !std::getline(in, password) || password.empty()) {
    std::cerr << "norvane-demo: cannot read the password from " << password_file << "\n";
    return 1;
  }

  ServerClient client(server);
  // The steps run in order: wait up to 60 seconds for the server, log in as the chosen user, then
  // build the site; the first failure prints its message and exits 1.
  if (auto up = client.WaitUntilUp(std::chrono::seconds(60)); !up) {
    std::cerr << "norvane-demo: " << up.error().Message() << "\n";
    return 1;
  }
  if (auto in = client.LogIn(user, password); !in) {
    std::cerr << "norvane-demo: " << in.error().Message() << "\n";
    return 1;
  }
  const SampleSite& site = TheSampleSite();
  auto built = BuildSite(site, client, simulator);
  if (!built) {
    std::cerr << "norvane-demo: the site could not be built: " << built.error().Message() << "\n";
    return 1;
  }
  std::cout << "norvane-demo: site built: " << built->Controllers.size() << " controllers with "
            << built->Ports.size() << " ports, 1 ICMP host, " << built->Segments.size()
            << " segments, " << built->Rules.size() << " rules, " << built->Plans.size()
            << " floor plans" << std::endl;

  // An explicit --steps 0 ends here after the build, so a Steps of 0 from value_or below only
  // arises when --steps was absent, which the usage describes as playing incidents until the
  // program is stopped.
  if (steps && *steps == 0) return 0;
  scenario.Steps = steps.value_or(0);
  std::cout << "norvane-demo: an incident every " << scenario.Interval.count() / 1000
            << " s; Ctrl-C stops the demo" << std::endl;
  if (auto played = RunScenario(site, simulator, scenario, std::cout); !played) {
    std::cerr << "norvane-demo: " << played.error().Message() << "\n";
    return 1;
  }
  return 0;
}
