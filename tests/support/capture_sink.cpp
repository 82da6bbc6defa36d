/*
 * Turns console log lines back into LogEntry records and keeps them for tests to inspect. A line
 * has its colour escapes stripped and its five-character level prefix dropped. It is then split at
 * the first " key=value" into a message and a field map. For example, "INFO user saved id=7
 * name=\"a b\"" gives message "user saved", with id "7" and name "a b". CaptureSink parses outside
 * its mutex and appends under it, and every query copies the matching entries under the same lock.
 */
#include "support/capture_sink.hpp"

#include <cctype>

namespace norvane::testing {
namespace {

std::string StripColours(std::string_view line) {
  std::string plain;
  plain.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    // An escape sequence is skipped from the escape byte through its closing 'm', and the loop's
    // increment steps past the 'm'.
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    plain += line[i];
  }
  while (!plain.empty() && (plain.back() == '\n' || plain.back() == ' ')) plain.pop_back();
  return plain;
}

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Position of the first " key=" at or after `from`, or npos.
size_t FindField(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] != ' ') continue;
    size_t k = i + 1;
    while (k < s.size() && IsKeyChar(s[k])) ++k;
    // Only a non-empty run of letters, digits, '_', '-' or '.' followed directly by '=' counts, so
    // text such as " a = b" stays in the message.
    if (k > i + 1 && k < s.size() && s[k] == '=') return i;
  }
  return std::string::npos;
}

// Reads a value at `pos` (quoted with escapes, or up to the next blank); moves `pos` past it.
std::string ReadValue(const std::string& s, size_t& pos) {
  std::string value;
  if (pos < s.size() && s[pos] == '"') {
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
      if (s[pos] != '\\' || pos + 1 >= s.size()) {
        value += s[pos];
        continue;
      }
      char e = s[++pos];
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        // \x reads the next two characters as hex and adds nothing unless two characters follow
        // the 'x'.
        case 'x':
          if (pos + 2 < s.size()) {
            value += static_cast<char>(std::stoi(s.substr(pos + 1, 2), nullptr, 16));
            pos += 2;
          }
          break;
        default:
          value += e;
      }
    }
    // Steps past the closing quote; an unterminated quote reads to the end of the line.
    ++pos;
    return value;
  }
  while (pos < s.size() && s[pos] != ' ') value += s[pos++];
  return value;
}

}  // namespace

std::string LogEntry::Field(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

LogEntry ParseLine(log::Level level, std::string_view line) {
  LogEntry entry;
  entry.level = level;
  std::string plain = StripColours(line);
  // The four-letter level and one blank come first.
  plain = plain.size() > 5 ? plain.substr(5) : std::string();

  // When the line has no field, start is npos and the whole line becomes the message.
  size_t start = FindField(plain, 0);
  std::string message = plain.substr(0, start);
  while (!message.empty() && message.back() == ' ') message.pop_back();
  entry.message = std::move(message);

  size_t pos = start;
  while (pos != std::string::npos && pos < plain.size()) {
    size_t eq = plain.find('=', pos);
    // The key runs from after the blank up to the '=', which FindField already found.
    std::string key = plain.substr(pos + 1, eq - pos - 1);
    size_t value_pos = eq + 1;
    entry.fields[key] = ReadValue(plain, value_pos);
    // The next field is searched from just after this value, so a quoted value containing " k=" is
    // not split.
    pos = value_pos < plain.size() ? FindField(plain, value_pos) : std::string::npos;
  }
  return entry;
}

void CaptureSink::Write(log::Level level, const std::string& line) {
  LogEntry entry = ParseLine(level, line);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> CaptureSink::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LogEntry> CaptureSink::With(std::string_view message) const {
  std::vector<LogEntry> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::size_t CaptureSink::Count(std::string_view message) const {
  // Count and Has go through With, so each takes the lock once and works on a copy.
  return With(message).size();
}

bool CaptureSink::Has(log::Level level, std::string_view message) const {
  for (const auto& e : With(message)) {
    if (e.level == level) return true;
  }
  return false;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

log::LoggerPtr CaptureLogger(const std::shared_ptr<CaptureSink>& sink, log::Level level) {
  auto logger = std::make_shared<log::Logger>();
  logger->SetLevel(level);
  logger->SetConsole(sink);
  return logger;
}

}  // namespace norvane::testing
