#include "log/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "log/syslog_sink.hpp"

namespace norvane::log {
namespace {

constexpr size_t kMessageColumn = 44;

// Writes each line with one write call under a process-wide lock, so lines of different loggers
// never interleave on the shared stream.
class StderrSink : public Sink {
 public:
  void Write(Level, const std::string& line) override {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

std::shared_ptr<Sink> StderrConsole() {
  static const auto sink = std::make_shared<StderrSink>();
  return sink;
}

std::string_view LevelText(Level level) {
  static constexpr std::array<std::string_view, 7> kTexts{"PANI", "FATA", "ERRO", "WARN",
                                                          "INFO", "DEBU", "TRAC"};
  return kTexts[static_cast<size_t>(level)];
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarn:
      return 33;
    case Level::kInfo:
      return 36;
    case Level::kDebug:
    case Level::kTrace:
      return 37;
  }
  return 36;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one (a stray or
// missing continuation byte, an overlong form, a surrogate or a code point above U+10FFFF).
size_t Utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return len;
}

// The code point of the valid sequence of `len` bytes at s[i].
char32_t CodePoint(std::string_view s, size_t i, size_t len) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

// Characters a terminal or a log reader may act on: C0 and C1 controls, DEL, and the Unicode
// line and paragraph separators.
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

// Length of the character at s[i] when it may be written as it is, 0 when it must be escaped.
size_t PlainLength(std::string_view s, size_t i) {
  size_t len = Utf8Length(s, i);
  if (len == 0 || IsControl(CodePoint(s, i, len))) return 0;
  return len;
}

size_t CharacterCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t len = Utf8Length(s, i);
    i += len == 0 ? 1 : len;
  }
  return count;
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    size_t len = PlainLength(v, i);
    if (len == 0) return true;
    char c = v[i];
    if (c == ' ' || c == '"' || c == '\\' || c == '=') return true;
    i += len;
  }
  return false;
}

// Appends `v` with every control character and every byte that is not valid UTF-8 escaped, so
// one entry stays one line and cannot steer a terminal. Inside quotes, quotes and backslashes
// are escaped as well.
void AppendEscaped(std::string& out, std::string_view v, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Printable ASCII is written in runs: access log entries carry whole JSON answers.
  auto plain_ascii = [quoted](char c) {
    return c >= 0x20 && c < 0x7f && !(quoted && (c == '"' || c == '\\'));
  };
  out.reserve(out.size() + v.size() + v.size() / 8);
  for (size_t i = 0; i < v.size();) {
    if (plain_ascii(v[i])) {
      size_t end = i + 1;
      while (end < v.size() && plain_ascii(v[end])) ++end;
      out.append(v.data() + i, end - i);
      i = end;
      continue;
    }
    if (size_t len = PlainLength(v, i); len != 0) {
      if (quoted && (v[i] == '"' || v[i] == '\\')) out += '\\';
      out.append(v.substr(i, len));
      i += len;
      continue;
    }
    size_t len = Utf8Length(v, i);
    if (len > 1) {  // a C1 control or a separator, written as its code point
      char32_t cp = CodePoint(v, i, len);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
      i += len;
      continue;
    }
    auto c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    ++i;
  }
}

void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  AppendEscaped(out, v, /*quoted=*/true);
  out += '"';
}

}  // namespace

Field::Field(std::string k, double v) : key(std::move(k)) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, ec == std::errc() ? end : buf);
}

std::string FormatLine(Level level, std::string_view message, const Fields& fields) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::string colour = "\x1b[" + std::to_string(LevelColour(level)) + "m";
  constexpr std::string_view kReset = "\x1b[0m";

  std::string line;
  size_t size = 64 + message.size();
  for (const auto& f : fields) size += 16 + f.key.size() + f.value.size() + f.value.size() / 8;
  line.reserve(size);
  line += colour;
  line += LevelText(level);
  line += kReset;
  line += ' ';
  const size_t start = line.size();
  AppendEscaped(line, message, /*quoted=*/false);
  size_t width = CharacterCount(std::string_view(line).substr(start));
  if (width < kMessageColumn) line.append(kMessageColumn - width, ' ');

  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    line += ' ';
    line += colour;
    line += f->key;
    line += kReset;
    line += '=';
    if (NeedsQuoting(f->value)) {
      AppendQuoted(line, f->value);
    } else {
      line += f->value;
    }
  }
  line += '\n';
  return line;
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kNames{{
      {"panic", Level::kPanic},
      {"fatal", Level::kFatal},
      {"error", Level::kError},
      {"warn", Level::kWarn},
      {"warning", Level::kWarn},
      {"info", Level::kInfo},
      {"debug", Level::kDebug},
      {"trace", Level::kTrace},
  }};
  for (const auto& [text, level] : kNames) {
    if (lower == text) return level;
  }
  return Fail("not a valid log level: \"" + std::string(name) + "\"");
}

struct Logger::State {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  mutable std::mutex mutex;  // guards the sinks below
  std::shared_ptr<Sink> console = StderrConsole();
  std::vector<std::shared_ptr<Sink>> hooks;
};

Logger::Logger() : state_(std::make_unique<State>()) {}
Logger::~Logger() = default;

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) <= state_->level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) {
  state_->level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Logger::SetConsole(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(state_->mutex);
  state_->console = std::move(sink);
}

void Logger::AddHook(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(state_->mutex);
  state_->hooks.push_back(std::move(sink));
}

void Logger::Log(Level level, std::string_view message, const Fields& fields) const {
  if (!Enabled(level)) return;
  std::shared_ptr<Sink> console;
  std::vector<std::shared_ptr<Sink>> hooks;
  {
    std::lock_guard lock(state_->mutex);
    console = state_->console;
    hooks = state_->hooks;
  }
  if (!console && hooks.empty()) return;
  const std::string line = FormatLine(level, message, fields);
  if (console) console->Write(level, line);
  for (const auto& hook : hooks) hook->Write(level, line);
}

Logger& Standard() {
  // Never destroyed: tasks that outlive main may still log while the process exits.
  static Logger* const standard = new Logger();
  return *standard;
}

LoggerPtr StandardPtr() {
  return LoggerPtr(&Standard(), [](Logger*) {});
}

LoggerPtr Discard() {
  auto logger = std::make_shared<Logger>();
  logger->SetConsole(nullptr);
  return logger;
}

Status Configure(Logger& logger, const Options& options) {
  auto level = ParseLevel(options.Level);
  if (!level) return Fail(level.error());
  auto syslog_level = ParseLevel(options.SyslogLevel);
  if (!syslog_level) return Fail(syslog_level.error());
  std::shared_ptr<Sink> syslog;
  if (!options.Syslog.empty()) {
    auto sink = SyslogSink::DialTarget(options.Syslog);
    if (!sink) return Fail(sink.error());
    syslog = std::move(*sink);
  }
  logger.SetConsole(options.Stdout ? StderrConsole() : nullptr);
  logger.SetLevel(*level);
  if (syslog) logger.AddHook(std::move(syslog));
  return Ok();
}

Result<LoggerPtr> New(const Options& options) {
  auto logger = std::make_shared<Logger>();
  if (auto st = Configure(*logger, options); !st) return Fail(st.error());
  return logger;
}

}  // namespace norvane::log
