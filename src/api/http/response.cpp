/*
 * Helpers that fill a Response with a status, an answer form, a content type and a body. The
 * access log words its entry by the form. JsonResponse serialises its value and then hands it to
 * JsonTextResponse. InternalError and NotImplemented are built on TextResponse and FinishError,
 * and change only what differs from them.
 */
#include "api/http/response.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace norvane::api::http {

Response JsonResponse(bhttp::status status, const boost::json::value& value) {
  return JsonTextResponse(status, boost::json::serialize(value));
}

Response JsonTextResponse(bhttp::status status, std::string json) {
  Response r;
  r.Status = status;
  r.Form = ResponseForm::kJson;
  r.ContentType = "application/json";
  r.Body = std::move(json);
  return r;
}

Response Polled(std::chrono::steady_clock::duration interval,
                std::function<std::optional<Response>()> poll) {
  Response r;
  // Only Later is set. Status and Form keep their defaults because the answer of the first poll
  // that gives one stands in for them.
  r.Later = std::make_shared<PolledAnswer>(PolledAnswer{interval, std::move(poll)});
  return r;
}

Response NoContent() {
  Response r;
  r.Status = bhttp::status::no_content;
  r.Form = ResponseForm::kNoContent;
  return r;
}

Response TextResponse(bhttp::status status, std::string text) {
  Response r;
  r.Status = status;
  r.Form = ResponseForm::kText;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::move(text);
  return r;
}

Response InternalError(std::string text) {
  Response r = TextResponse(bhttp::status::internal_server_error, std::move(text));
  // The form is changed after TextResponse builds the answer, so status, type and body stay those
  // of a text answer while the access log writes this entry at error level.
  r.Form = ResponseForm::kInternalError;
  return r;
}

Response FinishError(bhttp::status status, const SMErrorPtr& error) {
  // With no error value the caller's status is still used, with a plain text body instead of JSON.
  if (!error) return TextResponse(status, "unexpected error");
  return JsonResponse(status, error->Map());
}

Response Redirect(std::string location) {
  Response r;
  // Form stays kEmpty, so the access log writes a bare "Response" with no body.
  r.Status = bhttp::status::moved_permanently;
  r.Headers.emplace_back(bhttp::field::location, std::move(location));
  return r;
}

Response NotFound() {
  return TextResponse(bhttp::status::not_found, "not found");
}

Response MethodNotAllowed(std::string allow) {
  Response r;
  r.Status = bhttp::status::method_not_allowed;
  // An empty list adds no Allow header at all, rather than an empty one.
  if (!allow.empty()) r.Headers.emplace_back(bhttp::field::allow, std::move(allow));
  return r;
}

Response NotImplemented() {
  return FinishError(bhttp::status::not_implemented,
                     MakeError(error_types::kUnknownError, "function not implemented"));
}

}  // namespace norvane::api::http
