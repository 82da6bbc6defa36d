/*
 * Decodes the controller's scheme JSON into Scheme, Circle, CircleDevice and Port records, and
 * rolls their flags up into a reason code and a state. Text is first parsed into a boost::json
 * value, then walked by Reader methods that carry a dotted path such as
 * "circles.7.devices.3.ports.1", so the first type mismatch aborts the parse with an error naming
 * that member. Absent or null members leave fields at their defaults, and NORVANE_TRY returns the
 * first failing Status out of the enclosing Result function. Checks run bottom up: Port, then
 * CircleDevice, then RollUp over devices for a circle and over circles for the scheme. Time
 * clamping and strict map-key parsing sit alongside.
 */
#include "devices/q5/model/scheme.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <limits>

namespace norvane::devices::q5::model {

namespace json = boost::json;

namespace {

/// Decodes one JSON document into a record; the path names the member that failed.
class Reader {
 public:
  // An empty path stands for the document root, so root-level errors read "cannot decode body:
  // ...".
  Status Fail(const std::string& path, std::string_view what) {
    return norvane::Fail("cannot decode " + (path.empty() ? std::string("body") : path) + ": " +
                         std::string(what));
  }

  // Absent or null leaves out untouched; only a present value of the wrong JSON type is an error.
  // String, Int and TimeField follow the same rule.
  Status Bool(const json::object& o, std::string_view key, const std::string& path, bool& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_bool()) return Fail(Join(path, key), "expected a boolean");
    out = v->get_bool();
    return Ok();
  }

  Status String(const json::object& o, std::string_view key, const std::string& path,
                std::string& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Fail(Join(path, key), "expected a string");
    // Copied by pointer and length, so embedded NUL characters are kept.
    out.assign(v->get_string().data(), v->get_string().size());
    return Ok();
  }

  // Accepts int64, or uint64 up to INT64_MAX; 9223372036854775808 arrives as uint64 and is
  // rejected, and a double such as 3.0 is rejected too.
  Status Int(const json::value& v, const std::string& path, int64_t& out) {
    if (v.is_int64()) {
      out = v.get_int64();
    } else if (v.is_uint64() &&
               v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
    } else {
      return Fail(path, "expected a 64-bit integer");
    }
    return Ok();
  }

  Status Int(const json::object& o, std::string_view key, const std::string& path, int64_t& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return Ok();
    return Int(*v, Join(path, key), out);
  }

  Status TimeField(const json::object& o, std::string_view key, const std::string& path,
                   Time& out) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Fail(Join(path, key), "expected a time text");
    auto t = ParseTime(std::string_view(v->get_string().data(), v->get_string().size()));
    // The time parser's own message is appended after the member path.
    if (!t) return Fail(Join(path, key), t.error().Message());
    out = *t;
    return Ok();
  }

  /// Null or absent is the zero record; anything but an object is an error.
  Result<const json::object*> Object(const json::value* v, const std::string& path) {
    // Success with nullptr means "no object", which callers must check before dereferencing;
    // unlike the field readers, the path is used as given, not joined with a key.
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return norvane::Fail("cannot decode " + path + ": expected an object");
    return &v->get_object();
  }

  // An empty path yields the bare key, so root members read "circles" rather than ".circles".
  static std::string Join(const std::string& path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return path + "." + std::string(key);
  }
};

// Works in any function returning a Result, since only the error is forwarded; st_ is scoped to
// the if statement.
#define NORVANE_TRY(expr)                                             \
  do {                                                                \
    if (auto st_ = (expr); !st_) return std::unexpected(st_.error()); \
  } while (0)

Result<Port> DecodePort(Reader& r, const json::object& o, const std::string& path) {
  Port p;
  NORVANE_TRY(r.Bool(o, "active", path, p.Active));
  NORVANE_TRY(r.Bool(o, "alarm", path, p.Alarm));
  NORVANE_TRY(r.Bool(o, "cable_break", path, p.CableBreak));
  NORVANE_TRY(r.Bool(o, "short_circuit", path, p.ShortCircuit));
  NORVANE_TRY(r.Bool(o, "fault", path, p.Fault));
  NORVANE_TRY(r.Bool(o, "off", path, p.Off));
  NORVANE_TRY(r.Bool(o, "rc_active", path, p.RCActive));
  NORVANE_TRY(r.Int(o, "id", path, p.ID));
  NORVANE_TRY(r.String(o, "description", path, p.Description));
  NORVANE_TRY(r.String(o, "signals", path, p.Signals));
  return p;
}

Result<DeviceConfigurationResponse> DecodeOptions(Reader& r, const json::object& o,
                                                  const std::string& path) {
  DeviceConfigurationResponse c;
  NORVANE_TRY(r.String(o, "api_version", path, c.APIVersion));
  NORVANE_TRY(r.String(o, "circle_id", path, c.CircleID));
  NORVANE_TRY(r.Int(o, "device_id", path, c.DeviceID));
  NORVANE_TRY(r.String(o, "device_type", path, c.DeviceType));
  NORVANE_TRY(r.TimeField(o, "timestamp", path, c.Timestamp));
  NORVANE_TRY(r.String(o, "message", path, c.Message));
  NORVANE_TRY(r.String(o, "error_type", path, c.ErrorType));
  // Null elements are kept as nullopt so positions stay aligned with port ids: [null, {...}] gives
  // Ports[0] empty and Ports[1] decoded.
  if (const json::value* ports = o.if_contains("ports"); ports != nullptr && !ports->is_null()) {
    const std::string ports_path = Reader::Join(path, "ports");
    if (!ports->is_array()) return std::unexpected(r.Fail(ports_path, "expected an array").error());
    for (size_t i = 0; i < ports->get_array().size(); ++i) {
      // Array elements are named by index, e.g. "options.ports.2".
      const std::string elem_path = ports_path + "." + std::to_string(i);
      auto obj = r.Object(&ports->get_array()[i], elem_path);
      if (!obj) return std::unexpected(obj.error());
      if (*obj == nullptr) {
        c.Ports.emplace_back(std::nullopt);
        continue;
      }
      DeviceConfigurationPortParams pp;
      NORVANE_TRY(r.Int(**obj, "channel_configuration", elem_path, pp.ChannelConfiguration));
      c.Ports.emplace_back(pp);
    }
  }
  return c;
}

/// Calls `decode` for every non-null member of the object at `key`.
template <class F>
Status EachMember(Reader& r, const json::object& o, std::string_view key, const std::string& path,
                  F&& decode) {
  const json::value* v = o.if_contains(key);
  // Null members are skipped here, which is why the record maps leave them out; any other
  // non-object member is an error.
  if (v == nullptr || v->is_null()) return Ok();
  const std::string member_path = Reader::Join(path, key);
  if (!v->is_object()) return r.Fail(member_path, "expected an object");
  for (const auto& member : v->get_object()) {
    if (member.value().is_null()) continue;
    const std::string item_path = member_path + "." + std::string(member.key());
    if (!member.value().is_object()) return r.Fail(item_path, "expected an object");
    NORVANE_TRY(decode(std::string(member.key()), member.value().get_object(), item_path));
  }
  return Ok();
}

Result<CircleDevice> DecodeDevice(Reader& r, const json::object& o, const std::string& path) {
  CircleDevice d;
  NORVANE_TRY(r.String(o, "type", path, d.Type));
  NORVANE_TRY(r.String(o, "description", path, d.Description));
  NORVANE_TRY(r.TimeField(o, "missing_at", path, d.MissingAt));
  NORVANE_TRY(r.Bool(o, "active", path, d.Active));
  NORVANE_TRY(r.Bool(o, "block_opening", path, d.BlockOpening));
  NORVANE_TRY(r.Bool(o, "enabled", path, d.Enabled));
  NORVANE_TRY(EachMember(r, o, "ports", path,
                         [&](std::string key, const json::object& po, const std::string& p) {
                           auto port = DecodePort(r, po, p);
                           if (!port) return Status(std::unexpected(port.error()));
                           d.Ports.insert_or_assign(std::move(key), std::move(*port));
                           return Ok();
                         }));
  const std::string options_path = Reader::Join(path, "options");
  // Absent or null options leave Options empty; an object is decoded; anything else is an error.
  auto options = r.Object(o.if_contains("options"), options_path);
  if (!options) return std::unexpected(options.error());
  if (*options != nullptr) {
    auto decoded = DecodeOptions(r, **options, options_path);
    if (!decoded) return std::unexpected(decoded.error());
    d.Options = std::move(*decoded);
  }
  return d;
}

Result<Circle> DecodeCircle(Reader& r, const json::object& o, const std::string& path) {
  Circle c;
  NORVANE_TRY(r.String(o, "id", path, c.ID));
  NORVANE_TRY(r.String(o, "type", path, c.Type));
  NORVANE_TRY(r.String(o, "description", path, c.Description));
  NORVANE_TRY(r.String(o, "tag", path, c.Tag));
  NORVANE_TRY(r.Bool(o, "active", path, c.Active));
  NORVANE_TRY(r.Bool(o, "broken", path, c.Broken));
  NORVANE_TRY(r.Bool(o, "enabled", path, c.Enabled));
  NORVANE_TRY(r.TimeField(o, "missing_at", path, c.MissingAt));
  NORVANE_TRY(r.String(o, "status", path, c.Status));
  NORVANE_TRY(EachMember(r, o, "devices", path,
                         [&](std::string key, const json::object& dobj, const std::string& p) {
                           auto device = DecodeDevice(r, dobj, p);
                           if (!device) return Status(std::unexpected(device.error()));
                           c.Devices.insert_or_assign(std::move(key), std::move(*device));
                           return Ok();
                         }));
  return c;
}

Result<json::value> ParseDocument(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  // Syntax errors carry boost's message after "invalid JSON: ".
  if (ec) return norvane::Fail("invalid JSON: " + ec.message());
  return v;
}

}  // namespace

TimePoint Time::ToTimePoint() const {
  using namespace std::chrono;
  // The bounds sit one second inside the clock's range so adding Nanos below one second cannot
  // step past the ends; anything at or beyond them clamps.
  constexpr int64_t kMaxSeconds = duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
  constexpr int64_t kMinSeconds = duration_cast<seconds>(TimePoint::duration::min()).count() + 1;
  if (Seconds >= kMaxSeconds) return TimePoint::max();
  if (Seconds <= kMinSeconds) return TimePoint::min();
  return TimePoint(duration_cast<TimePoint::duration>(seconds(Seconds) + nanoseconds(Nanos)));
}

Result<Time> ParseTime(std::string_view text) {
  auto instant = ParseRfc3339Instant(text);
  if (!instant) return norvane::Fail(instant.error());
  return Time{instant->Seconds, instant->Nanos};
}

CheckResult Port::Check() const {
  // Order decides: Alarm beats everything, and Off is checked before Fault, so an off port with a
  // fault reports deactivated.
  if (Alarm) return {std::string(codes::kDeviceAlarm), types::states::kAlarm};
  if (Off) return {std::string(codes::kDeviceDeactivated), types::states::kDeactivated};
  if (Fault) return {std::string(codes::kDeviceFault), types::states::kAlarm};
  if (CableBreak) return {std::string(codes::kDeviceCableBreak), types::states::kAlarm};
  if (ShortCircuit) return {std::string(codes::kDeviceShortCircuit), types::states::kAlarm};
  return {std::string(codes::kNormalState), types::states::kNormal};
}

CheckResult CircleDevice::Check() const {
  // Disabled beats missing and open housing; missing means MissingAt is not the zero time.
  if (!Enabled) return {std::string(codes::kDeviceDeactivated), types::states::kDeactivated};
  if (IsMissing()) return {std::string(codes::kDeviceNotFound), types::states::kMissed};
  if (BlockOpening) return {std::string(codes::kDeviceBlockOpened), types::states::kBlockOpened};
  // Ports are visited in string key order, so port "10" is checked before port "2".
  for (const auto& [id, port] : Ports) {
    CheckResult r = port.Check();
    // Deactivated ports are passed over, so a device whose ports are all off is still normal.
    if (r.State != types::states::kNormal && r.State != types::states::kDeactivated) return r;
  }
  return {std::string(codes::kNormalState), types::states::kNormal};
}

namespace {

/// The roll-up shared by circles and the scheme: the first member neither normal nor
/// deactivated decides; otherwise normal if any member was normal, else deactivated.
template <class Map>
CheckResult RollUp(const Map& members) {
  // Example: {deactivated, normal} gives normal; {deactivated} alone gives deactivated; an empty
  // map also gives deactivated. Missed is returned at once like alarm.
  bool any_normal = false;
  for (const auto& [key, member] : members) {
    CheckResult r = member.Check();
    if (r.State == types::states::kNormal) {
      any_normal = true;
    } else if (r.State != types::states::kDeactivated) {
      return r;
    }
  }
  if (any_normal) return {std::string(codes::kNormalState), types::states::kNormal};
  return {std::string(codes::kDeviceDeactivated), types::states::kDeactivated};
}

}  // namespace

CheckResult Circle::Check() const {
  // A disabled or missing circle is reported without looking at its devices.
  if (!Enabled) return {std::string(codes::kDeviceDeactivated), types::states::kDeactivated};
  if (IsMissing()) return {std::string(codes::kDeviceNotFound), types::states::kMissed};
  return RollUp(Devices);
}

CheckResult Scheme::Check() const {
  // A scheme with no circles rolls up to deactivated.
  return RollUp(Circles);
}

Result<Scheme> ParseScheme(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  Reader r;
  // A root of null yields an empty scheme; a root such as [] fails with "cannot decode body:
  // expected an object".
  auto root = r.Object(&*doc, "body");
  if (!root) return std::unexpected(root.error());
  Scheme scheme;
  if (*root == nullptr) return scheme;
  // An empty path makes circle paths start at "circles.<id>".
  NORVANE_TRY(EachMember(r, **root, "circles", "",
                         [&](std::string key, const json::object& co, const std::string& p) {
                           auto circle = DecodeCircle(r, co, p);
                           if (!circle) return Status(std::unexpected(circle.error()));
                           scheme.Circles.insert_or_assign(std::move(key), std::move(*circle));
                           return Ok();
                         }));
  return scheme;
}

Result<int64_t> ParseMapKey(std::string_view key) {
  int64_t value = 0;
  const char* last = key.data() + key.size();
  // from_chars takes a leading '-' but no '+' or whitespace, and stops at the first non-digit.
  auto [end, ec] = std::from_chars(key.data(), last, value);
  // Only an all-digit key that overflows is reported as out of range; "9999999999999999999x" stops
  // before the end and falls through to invalid syntax.
  if (ec == std::errc::result_out_of_range && end == last) {
    return Fail("parsing \"" + std::string(key) + "\": value out of range");
  }
  // Only the text the number is written as: the polls look keys up by that text.
  if (ec != std::errc() || end != last || std::to_string(value) != key) {
    return Fail("parsing \"" + std::string(key) + "\": invalid syntax");
  }
  return value;
}

Result<Port> ParsePort(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc) return std::unexpected(doc.error());
  Reader r;
  auto root = r.Object(&*doc, "body");
  if (!root) return std::unexpected(root.error());
  // A null body decodes to a Port with every field at its default.
  if (*root == nullptr) return Port{};
  return DecodePort(r, **root, "");
}

}  // namespace norvane::devices::q5::model
