/*
 * Talks to a controller's HTTP interface and keeps, for each controller, one shared connector in a
 * process-wide registry. A connector logs in and caches a bearer token, reads the scheme and
 * retries once after a 401, and sends relay and remote-control commands. After each successful
 * scheme read it rebuilds two lookup maps keyed by addresses such as "7:c1:5:3": one records which
 * controller, circle, device and port addresses exist, the other holds port options and controller
 * flags. Each controller id has a version counter that moves when the maps change, when
 * reachability changes or when a connector is replaced. Readers can compare versions to detect new
 * answers.
 */
#include "devices/q5/connector/connector.hpp"

#include <boost/json.hpp>

#include "devices/q5/connector/http_client.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"

namespace norvane::devices::q5::connector {

namespace json = boost::json;

namespace {

/// How often a scheme read is repeated after a 401 before the 401 is reported.
constexpr int kSchemeRepeatsAfter401 = 1;

// Failures are counted where they arise, so an error handed on by a caller is counted once.
void CountError(std::string_view operation, std::string_view kind) {
  // Forwards the failure to metrics under the name of the operation and the kind of failure.
  metrics::ControllerError(operation, kind);
}

// Every status other than 401 is counted under the single kind "status", for example 400, 404 and
// 500.
std::string_view StatusKind(long status) {
  return status == 401 ? "unauthorized" : "status";
}

// A zero or negative configured timeout falls back to the default connection timeout.
Duration RequestTimeout(Duration configured) {
  return configured > Duration::zero() ? configured : kDefaultConnectionTimeout;
}

// A body of JSON null gives an empty AuthResponse. Login then rejects it as missing a token.
// Fields that are absent or null are left at their defaults, and fields of the wrong type fail.
Result<AuthResponse> DecodeAuthResponse(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return Fail(ec.message());
  if (v.is_null()) return AuthResponse{};
  if (!v.is_object()) return Fail("expected a JSON object");
  AuthResponse out;
  const json::object& o = v.get_object();
  if (const json::value* token = o.if_contains("token"); token && !token->is_null()) {
    if (!token->is_string()) return Fail("\"token\": expected a string");
    out.Token = std::string(token->get_string());
  }
  if (const json::value* expires = o.if_contains("expires"); expires && !expires->is_null()) {
    if (!expires->is_string()) return Fail("\"expires\": expected a time text");
    auto t = model::ParseTime(std::string_view(expires->get_string()));
    if (!t) return Fail("\"expires\": " + t.error().Message());
    out.Expires = *t;
  }
  return out;
}

/// The answer to a command: "request" (object or null) and "out_arg" (any value).
Result<json::value> DecodeCommandResponse(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return Fail(ec.message());
  if (v.is_null()) return json::value(nullptr);
  if (!v.is_object()) return Fail("expected a JSON object");
  const json::object& o = v.get_object();
  if (const json::value* request = o.if_contains("request");
      request && !request->is_null() && !request->is_object()) {
    return Fail("\"request\": expected an object");
  }
  const json::value* out_arg = o.if_contains("out_arg");
  return out_arg ? *out_arg : json::value(nullptr);
}

// Without a cached token this is false, so the caller drops nothing.
bool SameToken(const std::optional<AuthResponse>& cached, const std::string& token) {
  return cached && cached->Token == token;
}

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Q5Connector>> connectors;
  // Kept per controller id for the whole process, so a version seen once is never seen again
  // with other content, whichever connector replaced which.
  std::unordered_map<int64_t, Q5Connector::Version> versions;

  // Creates the counter at 0 the first time an id is seen. Later calls return the same counter,
  // which connectors created later for that id share.
  Q5Connector::Version VersionLocked(int64_t controller_id) {
    auto& version = versions[controller_id];
    if (!version) version = std::make_shared<std::atomic<uint64_t>>(0);
    return version;
  }
};

Registry& Connectors() {
  static Registry* registry = new Registry();  // lives for the whole process, never destroyed
  return *registry;
}

}  // namespace

// Examples: level device, circle "c1", number 5 gives "c1:5"; level port with port "3" gives
// "c1:5:3". Unused arguments are ignored at the higher levels, and an unknown level gives
// "type_mismatch".
std::string Q5DeviceAddrWithoutID(std::string_view level, std::string_view circle_id,
                                  int64_t device_number, std::string_view port_id) {
  if (level == levels::kController) return "controller";
  if (level == levels::kCircle) return std::string(circle_id);
  if (level == levels::kDevice) return std::string(circle_id) + ":" + std::to_string(device_number);
  if (level == levels::kPort)
    return std::string(circle_id) + ":" + std::to_string(device_number) + ":" +
           std::string(port_id);
  return "type_mismatch";
}

std::string Q5DeviceAddr(std::string_view level, int64_t controller_id, std::string_view circle_id,
                         int64_t device_number, std::string_view port_id) {
  // Prefixes the controller id. For example, id 7 with the port example above gives "7:c1:5:3".
  return std::to_string(controller_id) + ":" +
         Q5DeviceAddrWithoutID(level, circle_id, device_number, port_id);
}

Q5Connector::Q5Connector(ConnectorParams params, Version version)
    : params_(std::move(params)), version_(std::move(version)) {}

void Q5Connector::NoteReachable(bool reachable) {
  // exchange returns the previous value, so the version moves only when reachability differs from
  // the last value noted.
  if (reachable_.exchange(reachable ? 1 : 0) != (reachable ? 1 : 0)) Bump();
}

std::optional<std::string> Q5Connector::CurrentToken() const {
  std::lock_guard lock(token_mu_);
  if (!token_) return std::nullopt;
  return token_->Token;
}

Status Q5Connector::Login() {
  // Holding login_mu_ makes concurrent callers wait, so after the first login succeeds the others
  // find its token still valid and send no second request.
  std::lock_guard login(login_mu_);
  {
    std::lock_guard lock(token_mu_);
    // The cached token is reused up to and including its expiry time.
    if (token_ && Clock::now() <= token_->Expires.ToTimePoint()) return Ok();
  }
  auto url = JoinUrl(params_.Addr, "/v1/login", "");
  if (!url) {
    CountError("login", "address");
    return Fail(url.error());
  }
  json::object body;
  body["username"] = params_.Username;
  body["password"] = params_.Password;
  auto response = Perform(HttpRequest{
      .Method = "POST",
      .Url = *url,
      .Headers = {"Accept: application/json", "Content-Type: application/json"},
      .Body = json::serialize(body),
      .Timeout = RequestTimeout(params_.ConnectionTimeout),
      .MaxBodySize = kMaxBodySize,
  });
  if (!response) {
    CountError("login", "transport");
    return Fail(response.error());
  }
  // Every status other than 200 is counted here once, before the switch turns it into an error.
  if (response->Status != 200) CountError("login", StatusKind(response->Status));
  switch (response->Status) {
    case 200: {
      auto auth = DecodeAuthResponse(response->Body);
      if (!auth || auth->Token.empty()) CountError("login", "malformed");
      if (!auth) return Fail("Couldn't unmarshal body: " + auth.error().Message());
      // A 200 with an empty or missing token is an error, and the cache keeps whatever it held
      // before.
      if (auth->Token.empty()) return Fail("Missing auth token after success authorization");
      std::lock_guard lock(token_mu_);
      token_ = std::move(*auth);
      return Ok();
    }
    case 400:
      return Fail("Bad request: " + response->Body);
    case 401:
      return Fail(kErrUnauthorized);
    case 500:
      return Fail("Server error: " + response->Body);
    default:
      return Fail("Unexpected status code: " + std::to_string(response->Status));
  }
}

Result<model::Scheme> Q5Connector::GetControllerSchema() {
  // Makes sure a token is cached before the first request. A failed login ends the read before any
  // scheme request is made.
  if (auto st = Login(); !st) return std::unexpected(st.error());
  auto url = JoinUrl(params_.Addr, "/v1/scheme", "sm=true");
  if (!url) {
    CountError("scheme", "address");
    return std::unexpected(url.error());
  }

  auto fetch = [&](const std::string& token) {
    return Perform(HttpRequest{
        .Method = "GET",
        .Url = *url,
        .Headers = {"Authorization: Bearer " + token, "Accept: application/json"},
        .Timeout = RequestTimeout(params_.ConnectionTimeout),
        .MaxBodySize = kMaxBodySize,
    });
  };

  std::string token = CurrentToken().value_or("");
  auto response = fetch(token);
  // With kSchemeRepeatsAfter401 at 1, a 401 leads to at most one new login and one more request. A
  // second 401 falls through and is reported as a wrong status.
  for (int repeat = 0; response && response->Status == 401 && repeat < kSchemeRepeatsAfter401;
       ++repeat) {
    {
      // Drop only the token that was refused; another thread may already hold a fresh one.
      std::lock_guard lock(token_mu_);
      if (SameToken(token_, token)) token_.reset();
    }
    // Login fetches a new token only because the refused one was removed above. If another thread
    // already cached a fresh token, that token is reused.
    if (auto st = Login(); !st) return std::unexpected(st.error());
    token = CurrentToken().value_or("");
    response = fetch(token);
  }
  if (!response) {
    CountError("scheme", "transport");
    // Each failure path marks the controller unreachable; the version moves only if it was
    // reachable before.
    NoteReachable(false);
    return std::unexpected(response.error());
  }

  auto& logger = log::Standard();
  // Checking the level first avoids building the log call for a body that would not be printed.
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debug(response->Body, {{"url", RedactedUrl(*url)}});
  }

  if (response->Status != 200) {
    CountError("scheme", StatusKind(response->Status));
    NoteReachable(false);
    return Fail("Couldn't get scheme data: wrong status code: " + std::to_string(response->Status));
  }
  auto scheme = model::ParseScheme(response->Body);
  if (!scheme) {
    CountError("scheme", "malformed");
    NoteReachable(false);
    return std::unexpected(scheme.error());
  }
  // The maps are rebuilt before reachability is noted, so a version change caused by a new scheme
  // is in place by the time readers see the device as reachable.
  RebuildMaps(*scheme);
  NoteReachable(true);
  return scheme;
}

Status Q5Connector::MakeAction(std::string_view circle_id, int64_t device_number, int64_t index,
                               std::string_view command, std::string_view model) {
  std::string_view name;
  json::array args;
  if (command == commands::kRelayOn) {
    name = commands::kRelayOn;
    // The second argument selects the state: 0 here and 1 for off, both sent under the relay-on
    // command name.
    args = {index, 0, 0};
  } else if (command == commands::kRelayOff) {
    name = commands::kRelayOn;
    args = {index, 1, 0};
  } else if (command == commands::kRelayInvert) {
    name = commands::kRelayInvert;
    args = {index};
  } else if (command == commands::kRemoteControl) {
    name = commands::kRemoteControl;
    args = {index};
  } else {
    CountError("command", "unsupported");
    return Fail(kErrUnsupportedCommand);
  }

  json::object body;
  body["circle_id"] = circle_id;
  // Only the low 8 bits of the device number are sent, so device number 257 goes out as 1.
  body["device_id"] = device_number & 0xFF;
  body["command_name"] = name;
  body["in_args"] = std::move(args);

  constexpr std::string_view kRequestFailed = "unable to make action request";
  // Errors are wrapped under a single prefix, so callers see "unable to make action request"
  // whatever step failed.
  if (auto st = Login(); !st) return Wrap(kRequestFailed, st.error());
  auto url = JoinUrl(params_.Addr, "/v1/commands", "");
  if (!url) {
    CountError("command", "address");
    return Wrap(kRequestFailed, url.error());
  }
  auto response = Perform(HttpRequest{
      .Method = "POST",
      .Url = *url,
      .Headers = {"Authorization: Bearer " + CurrentToken().value_or(""),
                  "Accept: application/json", "Content-Type: application/json"},
      .Body = json::serialize(body),
      .Timeout = kCommandTimeout,
      .MaxBodySize = kMaxBodySize,
  });
  if (!response) {
    CountError("command", "transport");
    return Wrap(kRequestFailed, response.error());
  }

  // For the GX model a 500 also counts as accepted, and its body is then decoded like a 200 body.
  const bool accepted = response->Status == 200 || (response->Status == 500 && model == kModelGX);
  if (!accepted) {
    CountError("command", StatusKind(response->Status));
    return Fail("Couldn't get scheme data: wrong status code: " + std::to_string(response->Status) +
                " (body " + response->Body + ")");
  }
  // The body is only checked for form; a well-formed answer is logged and the command is treated
  // as successful whatever out_arg holds.
  auto out_arg = DecodeCommandResponse(response->Body);
  if (!out_arg) {
    CountError("command", "malformed");
    return Wrap("unable to parse response", out_arg.error());
  }
  log::Standard().Warn("received command response", {{"out_args", json::serialize(*out_arg)}});
  return Ok();
}

void Q5Connector::RebuildMaps(const model::Scheme& scheme) {
  std::unordered_map<std::string, DeviceInfo> options;
  std::unordered_map<std::string, bool> existing;
  const int64_t id = params_.ControllerInternalID;
  existing[Q5DeviceAddr(levels::kController, id, "", 0, "")] = true;
  bool searching = false;
  for (const auto& [circle_key, circle] : scheme.Circles) {
    // Search mode is on when any circle's status contains "devices finding"; a single circle in
    // that state is enough.
    if (circle.Status.find("devices finding") != std::string::npos) searching = true;
    existing[Q5DeviceAddr(levels::kCircle, id, circle.ID, 0, "")] = true;
    for (const auto& [device_key, device] : circle.Devices) {
      auto parsed = model::ParseMapKey(device_key);
      // Devices whose key is not a number are left out of both maps, together with their ports.
      if (!parsed) continue;
      const int64_t number = *parsed;
      existing[Q5DeviceAddr(levels::kDevice, id, circle.ID, number, "")] = true;
      for (const auto& [port_key, port] : device.Ports) {
        const std::string port_id = std::to_string(port.ID);
        const std::string key = Q5DeviceAddr(levels::kPort, id, circle.ID, number, port_id);
        existing[key] = true;
        PortInfo info{.Port = port};
        // Options are looked up by port id as an index. The id must lie below both the device's
        // port count and its options' port count: with 3 ports and options for 2, port 2 gets no
        // Params.
        if (device.Options && port.ID >= 0 &&
            static_cast<uint64_t>(port.ID) < device.Ports.size() &&
            static_cast<uint64_t>(port.ID) < device.Options->Ports.size()) {
          info.Params = device.Options->Ports[static_cast<size_t>(port.ID)];
        }
        options[key] = std::move(info);
      }
    }
  }
  options[Q5DeviceAddr(levels::kController, id, "", 0, "")] =
      ControllerParams{.SearchMode = searching};

  // Both locks are held together, so no reader sees a new existence map next to an old options
  // map.
  std::unique_lock options_lock(options_mu_);
  std::unique_lock existing_lock(existing_mu_);
  // Every poll reads the scheme; the version moves only when the answers change, and only after
  // the new maps are in place, so a reader that saw the new version never reads the old maps.
  if (options_ == options && existing_ == existing) return;
  options_ = std::move(options);
  existing_ = std::move(existing);
  Bump();
}

std::string Q5Connector::Key(std::string_view level, std::string_view circle_id,
                             int64_t device_number, std::string_view port_id) const {
  return Q5DeviceAddr(level, params_.ControllerInternalID, circle_id, device_number, port_id);
}

bool Q5Connector::DeviceExistsInSchema(std::string_view level, std::string_view circle_id,
                                       int64_t device_number, std::string_view port_id) const {
  const std::string key = Key(level, circle_id, device_number, port_id);
  std::shared_lock lock(existing_mu_);
  // Before the first successful scheme read there is no map, so everything reports as absent.
  if (!existing_) return false;
  auto it = existing_->find(key);
  // Every stored value is true, so this amounts to a check that the key is present.
  return it != existing_->end() && it->second;
}

std::optional<PortInfo> Q5Connector::GetPortOptions(std::string_view circle_id,
                                                    int64_t device_number,
                                                    std::string_view port_id) const {
  const std::string key = Key(levels::kPort, circle_id, device_number, port_id);
  std::shared_lock lock(options_mu_);
  if (!options_) return std::nullopt;
  auto it = options_->find(key);
  if (it == options_->end()) return std::nullopt;
  // The controller key holds ControllerParams, so asking for a port at an address that resolves to
  // it gives nothing rather than a wrong type.
  if (const auto* info = std::get_if<PortInfo>(&it->second)) return *info;
  return std::nullopt;
}

std::optional<ControllerParams> Q5Connector::GetControllerParams() const {
  const std::string key = Key(levels::kController, "", 0, "");
  std::shared_lock lock(options_mu_);
  if (!options_) return std::nullopt;
  auto it = options_->find(key);
  if (it == options_->end()) return std::nullopt;
  if (const auto* flags = std::get_if<ControllerParams>(&it->second)) return *flags;
  return std::nullopt;
}

std::shared_ptr<Q5Connector> GetConnector(const ConnectorParams& params) {
  Registry& registry = Connectors();
  const std::string key = Q5DeviceAddr(levels::kController, params.ControllerInternalID, "", 0, "");
  std::lock_guard lock(registry.mu);
  auto it = registry.connectors.find(key);
  // A connector is reused only while its stored parameters equal the ones given. Any change, such
  // as a new password, replaces it along with its cached token and maps.
  if (it != registry.connectors.end() && it->second->Params() == params) return it->second;
  log::Standard().Debug("connector not found or changed, creating it",
                        {{"username", params.Username},
                         {"addr", RedactedUrl(params.Addr)},
                         {"controller_id", static_cast<long long>(params.ControllerInternalID)}});
  // The new connector shares the controller's counter, so the version keeps increasing across
  // replacements instead of starting again at 0.
  auto version = registry.VersionLocked(params.ControllerInternalID);
  auto connector = std::make_shared<Q5Connector>(params, version);
  registry.connectors[key] = connector;
  // The new connector knows no scheme yet: what it answers differs from the one it replaced.
  version->fetch_add(1, std::memory_order_acq_rel);
  return connector;
}

uint64_t SchemeVersion(int64_t controller_id) {
  Registry& registry = Connectors();
  std::lock_guard lock(registry.mu);
  // Without a connector yet the version is 0; making one moves it before anyone can read it.
  auto it = registry.versions.find(controller_id);
  // The lock keeps this lookup from racing with GetConnector adding a new counter.
  return it == registry.versions.end() ? 0 : it->second->load(std::memory_order_acquire);
}

Result<model::Scheme> GetControllerSchema(const ConnectorParams& params) {
  // Each free function here goes through GetConnector, so calling it with changed parameters
  // replaces the connector before the request is made.
  return GetConnector(params)->GetControllerSchema();
}

Status MakeAction(const ConnectorParams& params, std::string_view circle_id, int64_t device_number,
                  int64_t index, std::string_view command, std::string_view model) {
  return GetConnector(params)->MakeAction(circle_id, device_number, index, command, model);
}

bool DeviceExistsInSchema(const ConnectorParams& params, std::string_view level,
                          std::string_view circle_id, int64_t device_number,
                          std::string_view port_id) {
  // After a replacement, the new connector answers false until its first scheme read.
  return GetConnector(params)->DeviceExistsInSchema(level, circle_id, device_number, port_id);
}

std::optional<PortInfo> GetPortOptions(const ConnectorParams& params, std::string_view circle_id,
                                       int64_t device_number, std::string_view port_id) {
  return GetConnector(params)->GetPortOptions(circle_id, device_number, port_id);
}

std::optional<ControllerParams> GetControllerParams(const ConnectorParams& params) {
  return GetConnector(params)->GetControllerParams();
}

}  // namespace norvane::devices::q5::connector
