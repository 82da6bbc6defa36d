/*
 * Looks up path variables and query parameters of a request by linear scan; single lookups return
 * the first match.
 */
#include "api/http/request.hpp"

namespace norvane::api::http {

std::string_view Request::Var(std::string_view name) const {
  for (const auto& [key, value] : vars_) {
    if (key == name) return value;
  }
  return {};
}

int64_t Request::IntVar(std::string_view name) const {
  return ParseInt64(Var(name));
}

std::optional<std::string> Request::Query(std::string_view key) const {
  for (auto param : query_) {
    if (param.key == key) return std::string(param.value);
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryAll(std::string_view key) const {
  std::vector<std::string> out;
  for (auto param : query_) {
    if (param.key == key) out.emplace_back(param.value);
  }
  return out;
}

int64_t Request::QueryInt(std::string_view key) const {
  auto value = Query(key);
  // A missing parameter gives 0 without parsing.
  return value ? ParseInt64(*value) : 0;
}

}  // namespace norvane::api::http
