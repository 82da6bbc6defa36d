/*
 * Loads the application's Options from the first configuration file found. NewFromDirectories
 * tries each directory with each extension, reads the text, has ParseConfigTree turn it into a
 * lower-cased tree, and then fills the options in three steps: Read for the plain settings,
 * ReadLoggers for the log sections, and CheckTLSFiles to validate the result. Read works through
 * Reader, which looks up a dotted path with Find and converts the value with one of the To*
 * functions. Those conversions never fail: a value that can't be converted reads as zero or empty.
 */
#include "config/options.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json.hpp>

#include "config/config_tree.hpp"

namespace norvane::options {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultName = "config";
// The names of the log.<name> subsections. Their order matches the targets array in ReadLoggers.
constexpr std::array<std::string_view, 6> kSubsystemLoggers{"api",        "http",   "db",
                                                            "monitoring", "events", "filesystem"};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// The value at a dotted path; nullptr when a part is missing or the value is null, which both
/// mean "not set".
const json::value* Find(const json::object& root, std::string_view path) {
  // The path is split on '.' and never lower-cased here, so it must be lower case to match the
  // parsed keys. For "api.http.addr", a string at "api" gives nullptr.
  const json::object* obj = &root;
  while (true) {
    auto dot = path.find('.');
    const json::value* v = obj->if_contains(path.substr(0, dot));
    if (v == nullptr || v->is_null()) return nullptr;
    if (dot == std::string_view::npos) return v;
    obj = v->if_object();
    if (obj == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

// Conversions: a value of another type is converted as far as it can be; what can't be reads
// as the zero value of the wanted type.

std::string ToText(const json::value& v) {
  // Strings come back as they are, and integers and booleans are printed. A double uses to_chars'
  // shortest form that reads back to the same value. Arrays, objects and null give empty text.
  if (const auto* s = v.if_string()) return std::string(*s);
  if (const auto* i = v.if_int64()) return std::to_string(*i);
  if (const auto* u = v.if_uint64()) return std::to_string(*u);
  if (const auto* b = v.if_bool()) return *b ? "true" : "false";
  if (const auto* d = v.if_double()) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, ec == std::errc() ? end : buf);
  }
  return {};
}

std::optional<double> ToDouble(const json::value& v) {
  // Only numeric values convert; strings give nullopt, so callers parse text themselves.
  if (const auto* i = v.if_int64()) return static_cast<double>(*i);
  if (const auto* u = v.if_uint64()) return static_cast<double>(*u);
  if (const auto* d = v.if_double()) return *d;
  return std::nullopt;
}

bool ToBool(const json::value& v) {
  // Strings matter because the flat formats and YAML give text. "1", "t" and "true", in any case
  // and with blanks around them, are true; anything else, "yes" and "on" included, is false. A
  // number is true when non-zero.
  if (const auto* b = v.if_bool()) return *b;
  if (auto d = ToDouble(v)) return *d != 0;
  if (const auto* s = v.if_string()) {
    std::string t = Lower(Trim(*s));
    return t == "1" || t == "t" || t == "true";
  }
  return false;
}

int64_t ToInt64(const json::value& v) {
  // For example, "42" gives 42. For " 1.9 " the integer parse stops at '.', so the decimal parse
  // gives 1.9, which truncates toward zero to 1. "abc" gives 0.
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* b = v.if_bool()) return *b ? 1 : 0;
  std::optional<double> d = ToDouble(v);
  if (const auto* s = v.if_string()) {
    std::string_view t = Trim(*s);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && p == t.data() + t.size()) return n;
    double f = 0;
    auto [pf, ecf] = std::from_chars(t.data(), t.data() + t.size(), f);
    if (ecf == std::errc() && pf == t.data() + t.size()) d = f;
  }
  // NaN, infinity and anything beyond ±9.2e18, including a uint64 above that bound, read as 0.
  if (d && std::isfinite(*d) && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  return 0;
}

int32_t ToInt32(const json::value& v) {
  int64_t n = ToInt64(v);
  // Out-of-range values read as 0 rather than being clamped: 3000000000 gives 0.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(n);
}

Duration ToDuration(const json::value& v) {
  if (const auto* s = v.if_string()) {
    // Text goes through ParseDuration, and text it can't parse is zero. A number is taken as a
    // count of Duration's own unit.
    auto d = ParseDuration(Trim(*s));
    return d ? *d : Duration(0);
  }
  return Duration(ToInt64(v));
}

std::vector<std::string> ToList(const json::value& v) {
  // An array gives each item's text. A string is split on whitespace, so "jpeg png" gives {"jpeg",
  // "png"}. An object gives an empty list, and any other value gives one item.
  std::vector<std::string> out;
  if (const auto* arr = v.if_array()) {
    for (const auto& item : *arr) out.push_back(ToText(item));
    return out;
  }
  if (const auto* s = v.if_string()) {
    std::istringstream words{std::string(*s)};
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  if (!v.is_object()) out.push_back(ToText(v));
  return out;
}

// Reads `key` into `field` when the file sets it; the field keeps its default otherwise.
class Reader {
 public:
  explicit Reader(const json::object& root) : root_(root) {}

  void Text(std::string_view key, std::string& field) const {
    if (const auto* v = Find(root_, key)) field = ToText(*v);
  }
  void Bool(std::string_view key, bool& field) const {
    if (const auto* v = Find(root_, key)) field = ToBool(*v);
  }
  void Int(std::string_view key, int64_t& field) const {
    if (const auto* v = Find(root_, key)) field = ToInt64(*v);
  }
  void Int(std::string_view key, int32_t& field) const {
    if (const auto* v = Find(root_, key)) field = ToInt32(*v);
  }
  void Dur(std::string_view key, Duration& field) const {
    if (const auto* v = Find(root_, key)) field = ToDuration(*v);
  }
  void List(std::string_view key, std::vector<std::string>& field) const {
    if (const auto* v = Find(root_, key)) field = ToList(*v);
  }

 private:
  const json::object& root_;
};

// A subsection of the log section: absent (nullptr), a section, or an error.
Result<const json::object*> LogSection(const json::object* log, std::string_view name) {
  if (log == nullptr) return nullptr;
  const json::value* v = log->if_contains(name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (const auto* obj = v->if_object()) return obj;
  return Wrap("unable to load " + std::string(name) + " logger",
              Error("log." + std::string(name) + " is not a section"));
}

LoggerOptions ReadLogger(const json::object* section, const LoggerOptions& defaults) {
  // Starting from the defaults means only the keys the section sets change anything.
  LoggerOptions out = defaults;
  if (section == nullptr) return out;
  Reader r(*section);
  r.Text("syslog", out.Syslog);
  r.Text("level", out.Level);
  r.Text("syslog_level", out.SyslogLevel);
  r.Bool("stdout", out.Stdout);
  return out;
}

Status ReadLoggers(const json::object& root, Options& o) {
  const json::object* log = nullptr;
  if (const json::value* v = root.if_contains("log"); v != nullptr && !v->is_null()) {
    // A log entry that exists but is not an object fails. When it is missing or null, log stays
    // null and every LogSection call returns nullptr.
    log = v->if_object();
    if (log == nullptr) return Fail("unable to load log section: log is not a section");
  }
  auto standart = LogSection(log, "standart");
  if (!standart) return Fail(standart.error());
  // The standart logger must be read first, because each subsystem logger starts from its result.
  // For example, log.standart.level = debug with no log.db.level gives the db logger debug.
  o.StandartLogger = ReadLogger(*standart, LoggerOptions{});

  // The pointers follow the order of kSubsystemLoggers.
  LoggerOptions* targets[] = {&o.APILogger,        &o.HTTPLogger,   &o.DBLogger,
                              &o.MonitoringLogger, &o.EventsLogger, &o.FilesystemLogger};
  for (size_t i = 0; i < kSubsystemLoggers.size(); ++i) {
    auto section = LogSection(log, kSubsystemLoggers[i]);
    if (!section) return Fail(section.error());
    *targets[i] = ReadLogger(*section, o.StandartLogger);
  }
  return Ok();
}

// Settings are read over the struct defaults. Where one option is copied into another, the copy
// comes after the source is read, so configured values reach every copy.
Options Read(const json::object& root, const std::string& executable_directory,
             const std::string& executable_name) {
  Options o;
  Reader r(root);

  auto& db = o.Database;
  r.Text("postgres.dsn", db.DSN);
  r.Dur("postgres.connection_timeout", db.ConnectionTimeout);
  r.Int("postgres.max_connections", db.MaxConnections);
  r.Bool("postgres.init_schema_on_connect", db.InitSchemaOnConnect);
  r.Bool("postgres.migration_enabled", db.MigrationEnabled);
  r.Int("postgres.migration_version", db.MigrationVersion);
  r.Bool("postgres.migrate_to_latest", db.MigrateToLatest);
  r.Dur("postgres.migration_timeout", db.MigrationTimeout);
  r.Text("postgres.admin_password_hash", db.AdminPasswordHash);
  r.Text("postgres.encryption_key", db.EncryptionKey);

  r.Text("api.http.addr", o.HTTPAPI.Addr);
  r.Text("api.http.frontend_directory", o.HTTPAPI.FrontendDirectory);
  r.Bool("api.http.debugger", o.HTTPAPI.DebugMode);
  r.Bool("api.http.metrics", o.HTTPAPI.Metrics);
  r.Int("api.http.body_limit", o.HTTPAPI.BodyLimit);
  r.Int("api.http.header_limit", o.HTTPAPI.HeaderLimit);
  r.Dur("api.http.read_header_timeout", o.HTTPAPI.ReadHeaderTimeout);
  r.Dur("api.http.read_timeout", o.HTTPAPI.ReadTimeout);
  r.Dur("api.http.write_timeout", o.HTTPAPI.WriteTimeout);
  r.Dur("api.http.idle_timeout", o.HTTPAPI.IdleTimeout);
  r.Int("api.http.workers", o.HTTPAPI.Workers);
  r.Int("api.http.io_threads", o.HTTPAPI.IOThreads);
  r.Text("api.http.tls_certificate", o.HTTPAPI.TLSCertificate);
  r.Text("api.http.tls_private_key", o.HTTPAPI.TLSPrivateKey);
  auto& throttle = o.HTTPAPI.LoginThrottle;
  r.Bool("api.http.login_throttle.enabled", throttle.Enabled);
  r.Int("api.http.login_throttle.max_failures", throttle.MaxFailures);
  r.Dur("api.http.login_throttle.window", throttle.Window);
  r.Dur("api.http.login_throttle.delay", throttle.BaseDelay);
  r.Dur("api.http.login_throttle.max_delay", throttle.MaxDelay);

  r.Dur("application.shutdown_timeout", o.ApplicationOptions.ShutdownTimeout);
  r.Bool("application.use_cache", o.ApplicationOptions.UseCache);
  // The HTTP server takes the application's shutdown timeout, since no api.http key sets it.
  o.HTTPAPI.ShutdownTimeout = o.ApplicationOptions.ShutdownTimeout;

  r.Dur("events.retention", o.Events.Retention);
  r.Dur("events.retention_interval", o.Events.RetentionInterval);
  r.Int("events.retention_batch", o.Events.RetentionBatch);

  r.Dur("monitoring.timeout", o.Monitoring.Timeout);
  r.Int("monitoring.events_chan_buffer", o.Monitoring.EventChanBuffer);

  auto& p = o.ProcessorOptions;
  p.Update.ExecutableDirectory = executable_directory;
  p.Update.ExecutableName = executable_name;
  p.Update.FrontendDirectory = o.HTTPAPI.FrontendDirectory;
  r.Text("processor.updater.symlink_name", p.Update.SymlinkName);
  r.Text("processor.updater.service_name", p.Update.ServiceName);
  r.Text("processor.updater.systemd_directory", p.Update.SystemDDirectory);
  r.Text("processor.updater.systemctl", p.Update.SystemctlPath);
  r.List("processor.supported_images_format", p.SupportedImagesTypes);
  r.Int("processor.plan_backgroud_filename_length", p.PlanImageFilenameLength);
  r.Dur("processor.auth.token_expiry", p.TokenExpiry);
  r.Int("processor.auth.token_length", p.TokenLength);
  r.Text("processor.auth.token_secret", p.TokenSecret);

  r.Text("plans.working_directory", o.PlansBackgroundsStorage.WorkingDirectory);
  r.Bool("plans.create_directory", o.PlansBackgroundsStorage.InitIfNotExists);
  // These storage flags are fixed; no key is read for them.
  o.PlansBackgroundsStorage.BrowseDirectories = false;

  o.FrontendStorage.WorkingDirectory = o.HTTPAPI.FrontendDirectory;
  o.FrontendStorage.InitIfNotExists = false;
  o.FrontendStorage.BrowseDirectories = true;
  return o;
}

Result<std::string> ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes as written, '\r' included, which the parsers trim.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("couldn't open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail("couldn't read " + path.string());
  return text.str();
}

}  // namespace

Status CheckTLSFiles(const HTTPAPIOptions& options) {
  const bool certificate = !options.TLSCertificate.empty();
  const bool key = !options.TLSPrivateKey.empty();
  // Passes when both files are named or both are empty; fails when only one is named.
  if (certificate == key) return Ok();
  // Serving plain HTTP when one half is missing would expose the log-in to the network.
  return Fail(certificate ? "api.http.tls_certificate is set without api.http.tls_private_key"
                          : "api.http.tls_private_key is set without api.http.tls_certificate");
}

Result<Options> NewFromDirectories(const std::string& name,
                                   const std::vector<std::string>& directories,
                                   const std::string& executable_directory,
                                   const std::string& executable_name) {
  // Every extension, in kConfigExtensions order, is tried in one directory before the search moves
  // to the next directory.
  const std::string base = name.empty() ? std::string(kDefaultName) : name;
  for (const auto& dir : directories) {
    for (std::string_view ext : kConfigExtensions) {
      fs::path path = fs::path(dir) / (base + "." + std::string(ext));
      std::error_code ec;
      // A filesystem error leaves exists false, so that path counts as absent.
      if (!fs::exists(path, ec) || fs::is_directory(path, ec)) continue;
      auto text = ReadFile(path);
      // The first file found decides the outcome: a read or parse failure is returned without
      // trying later candidates, and a found "config.hcl" gives the unsupported-format error.
      if (!text) return Fail(text.error());
      auto tree = ParseConfigTree(*text, ext);
      if (!tree) return Wrap("couldn't parse " + path.string(), tree.error());
      Options options = Read(*tree, executable_directory, executable_name);
      if (auto st = ReadLoggers(*tree, options); !st) return Fail(st.error());
      if (auto st = CheckTLSFiles(options.HTTPAPI); !st) return Fail(st.error());
      return options;
    }
  }
  std::string searched;
  for (const auto& dir : directories)
    searched += (searched.empty() ? "" : ", ") + ("\"" + dir + "\"");
  return Fail("configuration file \"" + base + "\" (json, toml, yaml, yml, properties, props, " +
              "prop, hcl, dotenv, env or ini) not found in " + searched);
}

Result<Options> NewFromFile(const std::string& name, const std::string& executable_directory,
                            const std::string& executable_name) {
  // "." is the process's working directory, not executable_directory.
  return NewFromDirectories(name, {".", "/etc/"}, executable_directory, executable_name);
}

}  // namespace norvane::options
