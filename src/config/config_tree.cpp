/*
 * Turns configuration text in one of six formats into a single boost::json object tree whose keys
 * are all lower-cased. JSON, TOML and YAML are parsed by their libraries and converted node by
 * node, lowering keys as they go, and RootObject then demands an object or null at the top.
 * Properties, dotenv and ini text is split by Lines and parsed line by line, each key and value
 * going through SetPath, which builds nested sections from dotted keys and keeps every value as a
 * string. Failures come back as Fail results, and flat formats prefix them with the line number.
 */
#include "config/config_tree.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

namespace norvane::options {
namespace json = boost::json;
namespace {

// Each byte goes through unsigned char so that bytes above 127 never reach std::tolower as
// negative values; multi-byte characters are left as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Text made only of blanks gives an empty view, which callers test to skip blank lines.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string LineError(size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// Recurses through objects and arrays and returns scalars unchanged. Keys that differ only in case
// collapse into one entry, and the one visited last replaces the earlier.
json::value LowerKeys(const json::value& v) {
  if (const auto* obj = v.if_object()) {
    json::object out;
    for (const auto& [k, child] : *obj) out[Lower(k)] = LowerKeys(child);
    return out;
  }
  if (const auto* arr = v.if_array()) {
    json::array out;
    for (const auto& child : *arr) out.push_back(LowerKeys(child));
    return out;
  }
  return v;
}

// A null top level, as from an empty YAML document or the JSON text "null", gives an empty object,
// so nothing reads as set. An array or scalar at the top is an error.
Result<json::object> RootObject(json::value v) {
  if (v.is_null()) return json::object();
  if (!v.is_object()) return Fail("the top level is not a set of keys");
  return std::move(v.as_object());
}

Result<json::object> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad JSON as a Fail carrying the parser's message rather than
  // as an exception.
  json::value v = json::parse(text, ec);
  if (ec) return Fail(ec.message());
  return RootObject(LowerKeys(v));
}

json::value FromToml(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json::object out;
    for (const auto& [k, child] : *table) out[Lower(k.str())] = FromToml(child);
    return out;
  }
  if (const auto* arr = node.as_array()) {
    json::array out;
    for (const auto& child : *arr) out.push_back(FromToml(child));
    return out;
  }
  // value_exact matches only a node of exactly that type, so a TOML integer stays int64 and never
  // becomes a double. A node that matches none of the four falls through to the printing below.
  if (auto s = node.value_exact<std::string>()) return json::string(*s);
  if (auto i = node.value_exact<int64_t>()) return *i;
  if (auto d = node.value_exact<double>()) return *d;
  if (auto b = node.value_exact<bool>()) return *b;
  std::ostringstream text;  // dates and times keep their written form
  node.visit([&](const auto& n) { text << n; });
  return json::string(text.str());
}

Result<json::object> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return RootObject(FromToml(table));
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    // The message ends with the line and column where the bad input begins.
    out << e.description() << " (line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    return Fail(out.str());
  }
}

// Every YAML scalar becomes a JSON string, so true or 8080 reaches the options reader as text.
// Node types other than map, sequence and scalar become JSON null, which lookups treat as unset.
json::value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::object out;
      for (const auto& item : node)
        out[Lower(item.first.as<std::string>())] = FromYaml(item.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::array out;
      for (const auto& item : node) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      return json::string(node.Scalar());
    default:
      return nullptr;
  }
}

Result<json::object> ParseYaml(std::string_view text) {
  try {
    // A YAML::Exception, whether from parsing or from converting a map key to text, becomes a Fail
    // with its text.
    return RootObject(FromYaml(YAML::Load(std::string(text))));
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

// Sets a dotted key of a flat format in the tree; a key that runs through a plain value, or a
// section given a plain value, is a conflict.
Status SetPath(json::object& root, std::string_view dotted, std::string value) {
  // The whole key is trimmed and lowered before it is split, so " Postgres.DSN " walks into
  // "postgres" and sets "dsn".
  std::string key = Lower(Trim(dotted));
  if (key.empty()) return Fail("empty key");
  json::object* obj = &root;
  size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    std::string part =
        key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty part, as in "a..b", ".a" or "a.", makes the key malformed.
    if (part.empty()) return Fail("malformed key \"" + key + "\"");
    if (dot == std::string::npos) {
      // At the leaf, an earlier plain value is replaced, so a repeated key keeps its last value.
      // An earlier section is refused: "a.b=1" followed by "a=2" fails here.
      if (auto* existing = obj->if_contains(part); existing != nullptr && existing->is_object()) {
        return Fail("key \"" + key + "\" is also a section");
      }
      (*obj)[part] = json::string(value);
      return Ok();
    }
    json::value& child = (*obj)[part];
    // operator[] inserts null for a missing part, and that null becomes a new section. A plain
    // value already there is a conflict: "a=1" followed by "a.b=2" fails on "a".
    if (child.is_null()) child = json::object();
    if (!child.is_object()) {
      return Fail("key \"" + key + "\" runs through the value \"" + key.substr(0, dot) + "\"");
    }
    obj = &child.as_object();
    start = dot + 1;
  }
}

// Splits only on '\n', so a CRLF line keeps its '\r' until the caller's Trim removes it. A
// trailing newline adds no empty last line, and empty text gives no lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// \t, \n, \r and \f become control characters, and any other escaped character stands for itself:
// "\=" gives "=" and "\\" gives one backslash. A lone backslash at the end is kept.
std::string UnescapeProperty(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'f' ? '\f' : c;
  }
  return out;
}

// "key=value", "key: value" or "key value"; "#" and "!" start comments; a line ending in an
// odd number of backslashes continues on the next.
Result<json::object> ParseProperties(std::string_view text) {
  json::object root;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t number = i + 1;
    std::string logical(Trim(lines[i]));
    // Comments are recognised only at the start of a logical line, never on its continuation
    // lines.
    if (logical.empty() || logical[0] == '#' || logical[0] == '!') continue;
    // For example, "a\" continues onto the next line, while "a\\" ends in an escaped backslash and
    // does not.
    auto continues = [](const std::string& l) {
      size_t n = 0;
      while (n < l.size() && l[l.size() - 1 - n] == '\\') ++n;
      return n % 2 == 1;
    };
    // Drops the continuing backslash and appends the next line with its leading blanks trimmed. On
    // the last line there is nothing to join, so the backslash stays.
    while (continues(logical) && i + 1 < lines.size()) {
      logical.pop_back();
      logical += Trim(lines[++i]);
    }
    size_t end = 0;
    while (end < logical.size() && logical[end] != '=' && logical[end] != ':' &&
           logical[end] != ' ' && logical[end] != '\t') {
      end += logical[end] == '\\' ? 2 : 1;
    }
    end = std::min(end, logical.size());
    std::string_view key(logical.data(), end);
    std::string_view rest = std::string_view(logical).substr(end);
    rest = Trim(rest);
    // One separator is dropped after the blanks, so "k = v", "k:v" and "k v" all give "v", and a
    // bare "k" gives an empty value.
    if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) rest = Trim(rest.substr(1));
    // Unescaping happens before SetPath, so an escaped dot still splits the path: "a\.b" sets b
    // inside section a.
    if (auto st = SetPath(root, UnescapeProperty(key), UnescapeProperty(rest)); !st) {
      return Fail(LineError(number, st.error().Message()));
    }
  }
  return root;
}

// KEY=value per line, the key being the dotted path; optional "export ", "#" comments, values
// in double quotes (with \n, \t, \", \\ escapes) or single quotes (literal).
Result<json::object> ParseDotenv(std::string_view text) {
  json::object root;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line[0] == '#') continue;
    // Only "export" followed by a space is stripped.
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    auto eq = line.find('=');
    // A line without '=' fails the whole parse; it is not skipped.
    if (eq == std::string_view::npos) return Fail(LineError(i + 1, "expected KEY=value"));
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view raw = Trim(line.substr(eq + 1));
    std::string value;
    // Double quotes accept \n, \t and \r escapes, and any other escaped character stands for
    // itself, so "a\"b" gives a"b. Single quotes are literal, so a single-quoted value can't
    // contain a single quote.
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char quote = raw[0];
      size_t j = 1;
      bool closed = false;
      for (; j < raw.size(); ++j) {
        char c = raw[j];
        if (c == quote) {
          closed = true;
          break;
        }
        if (quote == '"' && c == '\\' && j + 1 < raw.size()) {
          char e = raw[++j];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          continue;
        }
        value += c;
      }
      if (!closed) return Fail(LineError(i + 1, "unterminated quoted value"));
      // After the closing quote, only blanks or a comment may follow.
      std::string_view after = Trim(raw.substr(j + 1));
      if (!after.empty() && after[0] != '#') {
        return Fail(LineError(i + 1, "unexpected text after the quoted value"));
      }
    } else {
      // An unquoted value ends at a comment that follows a blank.
      for (size_t j = 0; j < raw.size(); ++j) {
        // For example, "b #c" gives "b", while "b#c" stays "b#c".
        if (raw[j] == '#' && j > 0 && (raw[j - 1] == ' ' || raw[j - 1] == '\t')) {
          raw = Trim(raw.substr(0, j));
          break;
        }
      }
      value = raw;
    }
    // The key is the dotted path itself, and SetPath lowers it, so "POSTGRES.DSN" sets
    // postgres.dsn. Underscores are not turned into dots.
    if (auto st = SetPath(root, key, std::move(value)); !st) {
      return Fail(LineError(i + 1, st.error().Message()));
    }
  }
  return root;
}

// "[section]" or "[log.standart]" headers, then "key = value" or "key: value"; ";" and "#"
// start comment lines; values in matching quotes lose them.
Result<json::object> ParseIni(std::string_view text) {
  json::object root;
  // Holds the last header's name as written. Each key line after it is prefixed with that name
  // until the next header.
  std::string section;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" fails here as well, because its last character is '['.
      if (line.back() != ']') return Fail(LineError(i + 1, "unterminated section header"));
      section = Trim(line.substr(1, line.size() - 2));
      if (section.empty()) return Fail(LineError(i + 1, "empty section name"));
      // A section with no keys still exists as a section.
      std::string path = Lower(section);
      // Walks the dotted name the way SetPath does, but every part, the last included, becomes a
      // section. "[log.standart]" therefore creates root.log.standart even with no keys, and a
      // header that reaches an existing plain value fails.
      json::object* obj = &root;
      size_t start = 0;
      while (start <= path.size()) {
        auto dot = path.find('.', start);
        std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) return Fail(LineError(i + 1, "malformed section name"));
        json::value& child = (*obj)[part];
        if (child.is_null()) child = json::object();
        if (!child.is_object()) {
          return Fail(LineError(i + 1, "section \"" + section + "\" is also a key"));
        }
        obj = &child.as_object();
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      continue;
    }
    // The first '=' or ':' separates key from value, so "a:b=c" has key "a" and value "b=c".
    auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return Fail(LineError(i + 1, "expected key = value"));
    std::string_view key = Trim(line.substr(0, sep));
    std::string_view value = Trim(line.substr(sep + 1));
    // Only a matching pair of quotes is removed: 'x' gives x, while a value opening with one kind
    // of quote and closing with the other stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // After "[postgres]", the line "dsn = x" sets "postgres.dsn". Keys before any header stay at
    // the top level.
    std::string full = section.empty() ? std::string(key) : section + "." + std::string(key);
    if (key.empty()) return Fail(LineError(i + 1, "empty key"));
    if (auto st = SetPath(root, full, std::string(value)); !st) {
      return Fail(LineError(i + 1, st.error().Message()));
    }
  }
  return root;
}

}  // namespace

Result<json::object> ParseConfigTree(std::string_view text, std::string_view extension) {
  const std::string ext = Lower(extension);
  // The extension is compared lower-cased, so "YML" works. "hcl" and any unknown name end in the
  // failure below.
  if (ext == "json") return ParseJson(text);
  if (ext == "toml") return ParseToml(text);
  if (ext == "yaml" || ext == "yml") return ParseYaml(text);
  if (ext == "properties" || ext == "props" || ext == "prop") return ParseProperties(text);
  if (ext == "dotenv" || ext == "env") return ParseDotenv(text);
  if (ext == "ini") return ParseIni(text);
  return Fail("the " + ext + " configuration format is not supported");
}

}  // namespace norvane::options
