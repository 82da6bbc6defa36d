#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace norvane::testing {

/// A running q5sim process on 127.0.0.1 with a free port, stopped when the object goes.
/// Controllers are named; each one's base URL is ControllerUrl(name). Control helpers fail the
/// current test (ADD_FAILURE) when the simulator refuses a request.
class Q5Sim {
 public:
  /// Starts the simulator (path in NORVANE_Q5SIM) and waits until it answers. `scheme_json` is
  /// the scheme every controller starts with.
  explicit Q5Sim(std::string_view scheme_json = R"({"circles":{}})");
  ~Q5Sim();
  Q5Sim(const Q5Sim&) = delete;
  Q5Sim& operator=(const Q5Sim&) = delete;

  /// False when the process could not be started or never answered.
  bool Running() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string BaseUrl() const;
  /// "http://127.0.0.1:PORT/c/<name>", the address to give a controller device.
  std::string ControllerUrl(std::string_view name) const;

  /// Replaces the controller's scheme.
  void SetScheme(std::string_view name, std::string_view scheme_json);
  /// Merges a JSON merge patch into the scheme (null removes a member).
  void PatchScheme(std::string_view name, std::string_view patch_json);
  /// Faults per endpoint: {"login"|"scheme"|"commands": {"status", "body", "malformed",
  /// "delay_ms", "oversize_bytes" (-1 endless), "times" (-1 always)} or null to clear}.
  void SetFaults(std::string_view name, std::string_view faults_json);
  /// {"username", "password", "omit_expires", "token_ttl_s"}.
  void SetSettings(std::string_view name, std::string_view settings_json);
  /// Forgets every token issued so far, so the next scheme read gets 401.
  void RevokeTokens(std::string_view name);
  /// Clears faults, tokens, counters and recorded commands.
  void Reset(std::string_view name);
  /// {"logins", "scheme_reads", "commands": [bodies], "requests": [...], "faults", "scheme"}.
  boost::json::value State(std::string_view name);

 private:
  std::string Control(std::string_view method, std::string_view path, std::string_view body);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_file_;
};

}  // namespace norvane::testing
