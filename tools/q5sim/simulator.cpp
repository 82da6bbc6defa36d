/*
 * Simulates any number of named alarm controllers in one object. Each Controller holds a scheme,
 * credentials, issued tokens, per-endpoint faults, counters and a request log, and is created on
 * first use with the default scheme and credentials. HandleController serves log-in, scheme read
 * and command requests, checks bearer tokens that Login issued, and lets TakeFault replace the
 * normal answer when a fault is set for that endpoint. HandleControl reads and changes the same
 * state: it replaces or merge-patches the scheme, sets faults and settings, revokes tokens and
 * resets. Both public entry points and AddController lock mu_ before touching controllers, and the
 * private helpers are only called with that lock held.
 */
#include "simulator.hpp"

#include <random>

#include "util/time.hpp"

namespace norvane::q5sim {

namespace json = boost::json;

namespace {

// Each controller's request log keeps at most this many entries, dropping the oldest first.
constexpr size_t kRequestLogSize = 1000;

Answer Json(int status, const json::value& v) {
  return Answer{status, json::serialize(v)};
}

// Wraps a message as {"error": text}, the body of every error answer from both interfaces.
Answer Text(int status, std::string text) {
  json::object o;
  o["error"] = std::move(text);
  return Json(status, o);
}

std::optional<json::value> ParseJson(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

const char* EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kLogin:
      return "login";
    case Endpoint::kScheme:
      return "scheme";
    case Endpoint::kCommands:
      return "commands";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<Endpoint> EndpointByName(std::string_view name) {
  if (name == "login") return Endpoint::kLogin;
  if (name == "scheme") return Endpoint::kScheme;
  if (name == "commands") return Endpoint::kCommands;
  return std::nullopt;
}

/// Reads {"status", "body", "malformed", "delay_ms", "oversize_bytes", "times"}.
std::optional<Fault> FaultFromJson(const json::value& v) {
  // Members that are missing or of the wrong type are ignored and keep the Fault defaults, so
  // {"status":"500"} yields a fault with no status; only a non-object is rejected.
  if (!v.is_object()) return std::nullopt;
  Fault f;
  const json::object& o = v.get_object();
  if (auto* s = o.if_contains("status"); s && s->is_int64())
    f.Status = static_cast<int>(s->get_int64());
  if (auto* b = o.if_contains("body"); b && b->is_string()) f.Body = std::string(b->get_string());
  if (auto* m = o.if_contains("malformed"); m && m->is_bool()) f.Malformed = m->get_bool();
  if (auto* d = o.if_contains("delay_ms"); d && d->is_int64()) {
    f.Delay = std::chrono::milliseconds(d->get_int64());
  }
  if (auto* x = o.if_contains("oversize_bytes"); x && x->is_int64())
    f.OversizeBytes = x->get_int64();
  if (auto* t = o.if_contains("times"); t && t->is_int64()) f.Times = t->get_int64();
  return f;
}

// Status and Body are written only when set, so the state dump shows which parts of the normal
// answer a fault leaves alone.
json::object FaultToJson(const Fault& f) {
  json::object o;
  if (f.Status) o["status"] = *f.Status;
  if (f.Body) o["body"] = *f.Body;
  o["malformed"] = f.Malformed;
  o["delay_ms"] = f.Delay.count();
  o["oversize_bytes"] = f.OversizeBytes;
  o["times"] = f.Times;
  return o;
}

std::string RandomToken(uint64_t counter) {
  // The generator is per thread because each connection calls in from its own thread; the counter,
  // bumped under mu_, keeps tokens distinct even if random parts repeat.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return "sim-" + std::to_string(counter) + "-" + std::to_string(rng());
}

}  // namespace

// Example: target {"a":1,"b":{"c":2}} with patch {"b":{"c":null,"d":3}} becomes
// {"a":1,"b":{"d":3}}.
void MergePatch(json::value& target, const json::value& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  json::object& t = target.get_object();
  for (const auto& member : patch.get_object()) {
    if (member.value().is_null()) {
      t.erase(member.key());
    } else {
      // operator[] inserts a null member when the key is new, which the recursive call then
      // replaces.
      MergePatch(t[member.key()], member.value());
    }
  }
}

Simulator::Simulator(json::value default_scheme, std::string username, std::string password)
    : default_scheme_(std::move(default_scheme)),
      username_(std::move(username)),
      password_(std::move(password)) {}

// Creates the controller if needed and replaces only its scheme; its credentials and other
// settings keep the defaults.
void Simulator::AddController(const std::string& name, json::value scheme) {
  std::lock_guard lock(mu_);
  Get(name).Scheme = std::move(scheme);
}

// Must be called with mu_ held; any name, including one first seen in a request, makes a
// controller with the default scheme and credentials.
Controller& Simulator::Get(const std::string& name) {
  auto it = controllers_.find(name);
  if (it == controllers_.end()) {
    Controller c;
    c.Scheme = default_scheme_;
    c.Username = username_;
    c.Password = password_;
    it = controllers_.emplace(name, std::move(c)).first;
  }
  return it->second;
}

std::optional<Answer> Simulator::TakeFault(Controller& c, Endpoint e,
                                           const std::string& default_body) {
  auto it = c.Faults.find(e);
  if (it == c.Faults.end()) return std::nullopt;
  // Copied before the countdown because erasing the entry invalidates it. Times 2 answers the next
  // two requests with the fault and erases it on the second; a Times of 0 or below never counts
  // down, so the fault stays until cleared.
  Fault f = it->second;
  if (it->second.Times > 0 && --it->second.Times == 0) c.Faults.erase(it);
  Answer a;
  a.Status = f.Status.value_or(200);
  // Malformed overrides Body with truncated JSON; otherwise a fault without Body sends the
  // endpoint's normal answer, so a fault with only delay_ms just slows a normal reply.
  a.Body =
      f.Malformed ? std::string("{\"circles\": {\"1\": [truncated") : f.Body.value_or(default_body);
  a.Delay = f.Delay;
  a.OversizeBytes = f.OversizeBytes;
  return a;
}

// Needs the exact "Bearer " prefix and a known token before its expiry; expired tokens stay in the
// map but fail here.
bool Simulator::Authorized(Controller& c, const std::string& authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.rfind(kBearer, 0) != 0) return false;
  auto it = c.Tokens.find(authorization.substr(kBearer.size()));
  return it != c.Tokens.end() && std::chrono::system_clock::now() < it->second;
}

Answer Simulator::Login(Controller& c, const std::string& body) {
  // Counted before parsing, so malformed log-ins count too.
  ++c.Logins;
  auto request = ParseJson(body);
  if (!request || !request->is_object()) return Text(400, "malformed log-in request");
  const json::object& o = request->get_object();
  const json::value* user = o.if_contains("username");
  const json::value* pass = o.if_contains("password");
  const bool ok = user && pass && user->is_string() && pass->is_string() &&
                  user->get_string() == c.Username && pass->get_string() == c.Password;
  // A token is made even for wrong credentials, so a login fault can return it in its body.
  const std::string token = RandomToken(++token_counter_);
  const auto expires = std::chrono::system_clock::now() + c.TokenTtl;
  json::object answer;
  answer["token"] = token;
  if (!c.OmitExpires) answer["expires"] = FormatRfc3339(expires);
  if (auto fault = TakeFault(c, Endpoint::kLogin, json::serialize(answer))) {
    // With a fault set, the answer is the fault even for wrong credentials; the token becomes
    // usable only if the credentials matched, the status is 200 and no oversized body is sent.
    if (ok && fault->Status == 200 && !fault->OversizeBytes) c.Tokens[token] = expires;
    return *fault;
  }
  if (!ok) return Text(401, "invalid credentials");
  c.Tokens[token] = expires;
  return Json(200, answer);
}

Answer Simulator::SchemeRead(Controller& c, const std::string& query) {
  // Checked before the fault, so a request lacking "sm=true" anywhere in the query gets 400 and
  // leaves a counted fault untouched.
  if (query.find("sm=true") == std::string::npos) return Text(400, "sm=true expected");
  if (auto fault = TakeFault(c, Endpoint::kScheme, json::serialize(c.Scheme))) return *fault;
  return Json(200, c.Scheme);
}

Answer Simulator::Command(Controller& c, const std::string& body) {
  auto request = ParseJson(body);
  if (!request || !request->is_object()) return Text(400, "malformed command");
  // Recorded before the fault is taken, so commands answered with a fault still appear in the
  // state.
  c.Commands.push_back(*request);
  json::object answer;
  answer["request"] = *request;
  answer["out_arg"] = json::array{0};
  if (auto fault = TakeFault(c, Endpoint::kCommands, json::serialize(answer))) return *fault;
  return Json(200, answer);
}

Answer Simulator::HandleController(const std::string& name, const std::string& method,
                                   const std::string& path, const std::string& query,
                                   const std::string& authorization, const std::string& body) {
  std::lock_guard lock(mu_);
  Controller& c = Get(name);
  Answer answer;
  // Unauthorized scheme and command requests never reach TakeFault, so they consume no fault.
  if (method == "POST" && path == "/v1/login") {
    answer = Login(c, body);
  } else if (method == "GET" && path == "/v1/scheme") {
    // Counted before the token check, so rejected reads count as well.
    ++c.SchemeReads;
    answer = Authorized(c, authorization) ? SchemeRead(c, query) : Text(401, "unauthorized");
  } else if (method == "POST" && path == "/v1/commands") {
    answer = Authorized(c, authorization) ? Command(c, body) : Text(401, "unauthorized");
  } else {
    answer = Text(404, "not found");
  }
  // Every request is logged with its final status, including 404s and fault statuses.
  json::object entry;
  entry["method"] = method;
  entry["path"] = path;
  entry["query"] = query;
  entry["status"] = answer.Status;
  c.Requests.push_back(std::move(entry));
  if (c.Requests.size() > kRequestLogSize) c.Requests.pop_front();
  return answer;
}

Answer Simulator::HandleControl(const std::string& method, const std::string& path,
                                const std::string& body) {
  // /health, /<name>, /<name>/scheme, /<name>/patch, /<name>/faults, /<name>/settings,
  // /<name>/revoke, /<name>/reset
  if (path == "/health") return Answer{200, "{\"status\":\"ok\"}"};
  // "/alpha/faults" splits into name "alpha" and action "faults"; "/alpha" gives an empty action.
  if (path.size() < 2 || path[0] != '/') return Text(404, "not found");
  const size_t slash = path.find('/', 1);
  const std::string name =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string action = slash == std::string::npos ? "" : path.substr(slash + 1);
  std::optional<json::value> payload;
  // Every POST and PUT needs a JSON body, so revoke and reset need at least "{}"; parsing happens
  // before the lock is taken.
  if (method == "POST" || method == "PUT") {
    payload = ParseJson(body);
    if (!payload) return Text(400, "malformed JSON");
  }

  std::lock_guard lock(mu_);
  // Even a GET of an unknown name creates that controller.
  Controller& c = Get(name);
  if (action.empty() && method == "GET") {
    json::object state;
    state["logins"] = c.Logins;
    state["scheme_reads"] = c.SchemeReads;
    state["commands"] = c.Commands;
    json::array requests;
    for (const auto& r : c.Requests) requests.push_back(r);
    state["requests"] = std::move(requests);
    json::object faults;
    for (const auto& [e, f] : c.Faults) faults[EndpointName(e)] = FaultToJson(f);
    state["faults"] = std::move(faults);
    state["scheme"] = c.Scheme;
    state["username"] = c.Username;
    state["omit_expires"] = c.OmitExpires;
    state["token_ttl_s"] = c.TokenTtl.count();
    return Json(200, state);
  }
  if (action == "scheme" && method == "PUT") {
    c.Scheme = std::move(*payload);
    return Json(200, c.Scheme);
  }
  if (action == "patch" && method == "POST") {
    MergePatch(c.Scheme, *payload);
    return Json(200, c.Scheme);
  }
  if (action == "faults" && method == "POST") {
    if (!payload->is_object()) return Text(400, "object expected");
    // Members apply in order and an error returns at once, so endpoints listed before the bad
    // member keep their new faults.
    for (const auto& member : payload->get_object()) {
      auto endpoint = EndpointByName(member.key());
      if (!endpoint) return Text(400, "unknown endpoint " + std::string(member.key()));
      if (member.value().is_null()) {
        c.Faults.erase(*endpoint);
        continue;
      }
      auto fault = FaultFromJson(member.value());
      if (!fault) return Text(400, "fault object expected");
      // A new fault replaces the old one wholesale rather than merging with it.
      c.Faults[*endpoint] = *fault;
    }
    return Json(200, json::object{});
  }
  if (action == "settings" && method == "POST") {
    if (!payload->is_object()) return Text(400, "object expected");
    const json::object& o = payload->get_object();
    if (auto* v = o.if_contains("username"); v && v->is_string())
      c.Username = std::string(v->get_string());
    if (auto* v = o.if_contains("password"); v && v->is_string())
      c.Password = std::string(v->get_string());
    if (auto* v = o.if_contains("omit_expires"); v && v->is_bool()) c.OmitExpires = v->get_bool();
    if (auto* v = o.if_contains("token_ttl_s"); v && v->is_int64()) {
      // Applies only to tokens issued later, since each token's expiry is fixed at login.
      c.TokenTtl = std::chrono::seconds(v->get_int64());
    }
    return Json(200, json::object{});
  }
  if (action == "revoke" && method == "POST") {
    c.Tokens.clear();
    return Json(200, json::object{});
  }
  // Clears faults, tokens, counters and logs but keeps the scheme, credentials and settings.
  if (action == "reset" && method == "POST") {
    c.Faults.clear();
    c.Tokens.clear();
    c.Logins = 0;
    c.SchemeReads = 0;
    c.Commands.clear();
    c.Requests.clear();
    return Json(200, json::object{});
  }
  return Text(404, "not found");
}

}  // namespace norvane::q5sim
