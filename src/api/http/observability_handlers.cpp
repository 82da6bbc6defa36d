#include "api/http/handlers.hpp"
#include "api/http/openapi_document.hpp"
#include "metrics/metrics.hpp"

namespace norvane::api::http::handlers {
namespace {

// Served as content: the access log notes the answer without its (long) body.
Response Content(std::string content_type, std::string body) {
  Response r;
  r.Status = bhttp::status::ok;
  r.Form = ResponseForm::kContent;
  r.ContentType = std::move(content_type);
  r.Body = std::move(body);
  return r;
}

}  // namespace

Response Metrics(Request&) {
  return Content("text/plain; version=0.0.4; charset=utf-8", metrics::Expose());
}

Response OpenAPI(Request&) {
  return Content("application/json", std::string(OpenAPIDocument()));
}

}  // namespace norvane::api::http::handlers
