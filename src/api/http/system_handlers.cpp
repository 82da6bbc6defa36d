/*
 * Answers the service checks: the health report of every dependency, the version text, and the
 * redirect from the root to the frontend.
 */
#include <boost/json/object.hpp>

#include "api/http/handlers.hpp"

namespace norvane::api::http::handlers {

Response Health(Request& request) {
  boost::json::object report;
  // The answer is 200 even when a check fails; each dependency's status and error text sit in the
  // body, and a null dependency counts as failed.
  for (const auto& [name, dependency] : request.Services().Dependencies) {
    boost::json::object check;
    bool ok = true;
    std::string description;
    if (!dependency) {
      ok = false;
      description = "Incorrect dependency";
    } else if (auto st = dependency->Check(); !st) {
      ok = false;
      description = st.error().Message();
    }
    check["status"] = ok;
    if (!description.empty()) check["error_description"] = description;
    report[name] = std::move(check);
  }
  return JsonResponse(bhttp::status::ok, report);
}

Response Version(Request& request) {
  return TextResponse(bhttp::status::ok, request.Services().Info);
}

Response Root(Request&) {
  return Redirect("/main");
}

}  // namespace norvane::api::http::handlers
