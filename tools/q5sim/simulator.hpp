#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvane::q5sim {

/// One of the three controller endpoints.
enum class Endpoint { kLogin, kScheme, kCommands };

/// A fault put on one endpoint; it applies to the next `Times` requests (-1: until cleared).
struct Fault {
  std::optional<int> Status;
  std::optional<std::string> Body;
  bool Malformed = false;
  std::chrono::milliseconds Delay{0};
  /// Bytes of filler sent as the body, in chunks; the answer stops when the client hangs up.
  int64_t OversizeBytes = 0;
  int64_t Times = -1;
};

/// What the controller interface answers, before it goes on the wire.
struct Answer {
  int Status = 200;
  std::string Body;
  std::chrono::milliseconds Delay{0};
  int64_t OversizeBytes = 0;
};

/// One simulated controller.
struct Controller {
  boost::json::value Scheme;
  std::string Username = "admin";
  std::string Password = "admin";
  bool OmitExpires = false;
  std::chrono::seconds TokenTtl{3600};
  std::map<std::string, std::chrono::system_clock::time_point> Tokens;
  std::map<Endpoint, Fault> Faults;
  int64_t Logins = 0;
  int64_t SchemeReads = 0;
  boost::json::array Commands;
  std::deque<boost::json::object> Requests;
};

/// Many controllers in one process, each under its own name. Thread-safe.
class Simulator {
 public:
  /// `default_scheme` is the scheme a controller starts with when it is first named.
  Simulator(boost::json::value default_scheme, std::string username, std::string password);

  void AddController(const std::string& name, boost::json::value scheme);

  /// The controller interface: `path` below /c/<name>, e.g. "/v1/scheme".
  Answer HandleController(const std::string& name, const std::string& method,
                          const std::string& path, const std::string& query,
                          const std::string& authorization, const std::string& body);
  /// The control interface: `path` below /_sim.
  Answer HandleControl(const std::string& method, const std::string& path, const std::string& body);

 private:
  Controller& Get(const std::string& name);
  Answer Login(Controller& c, const std::string& body);
  Answer SchemeRead(Controller& c, const std::string& query);
  Answer Command(Controller& c, const std::string& body);
  bool Authorized(Controller& c, const std::string& authorization) const;
  std::optional<Answer> TakeFault(Controller& c, Endpoint e, const std::string& default_body);

  std::mutex mu_;
  boost::json::value default_scheme_;
  std::string username_;
  std::string password_;
  std::map<std::string, Controller> controllers_;
  uint64_t token_counter_ = 0;
};

/// RFC 7386 merge patch: objects merge member by member, null removes, anything else replaces.
void MergePatch(boost::json::value& target, const boost::json::value& patch);

}  // namespace norvane::q5sim
