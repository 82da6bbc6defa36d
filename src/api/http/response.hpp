#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/sm_error.hpp"

namespace norvane::api::http {

namespace bhttp = boost::beast::http;

/// Which of the server's answer forms a response is; the access log words its entry by it.
enum class ResponseForm {
  kJson,           // "Response", level by status
  kNoContent,      // "Response no content"
  kText,           // "Response: <text>"
  kInternalError,  // "Response: <text>" at error level
  kEmpty,          // a status without a body (redirects, 405), "Response"
  kContent,        // a served file or debug page, "Response" at debug level without the body
};

struct Response;
struct PolledAnswer;

/// Sends one piece of a streamed body; false once the client has gone.
using ChunkWriter = std::function<bool(std::string_view piece)>;
/// Produces a body piece by piece on a worker thread. An answer returned before the first piece
/// is sent instead; one returned after it cuts the connection, so a client never takes a broken
/// body for a whole one.
using BodyStream = std::function<std::optional<Response>(const ChunkWriter& write)>;

/// What a handler answers; the connection turns it into the HTTP message.
struct Response {
  bhttp::status Status = bhttp::status::ok;
  ResponseForm Form = ResponseForm::kEmpty;
  std::string ContentType;
  std::string Body;
  /// The open file of a served file (kContent).
  std::optional<bhttp::file_body::value_type> File;
  std::vector<std::pair<bhttp::field, std::string>> Headers;
  /// False keeps the body out of the access log (it carries a secret).
  bool LogBody = true;
  /// A body sent in chunks as it is made (kContent); Body is unused then.
  BodyStream Stream;
  /// Set: the answer is not known yet and comes from these polls; everything else is unused.
  std::shared_ptr<PolledAnswer> Later;
};

/// An answer that takes a while to be known, found out by polls with waits between them. The
/// connection waits on a timer, so a waiting request holds no worker thread; each poll runs on
/// a worker and should be brief.
struct PolledAnswer {
  std::chrono::steady_clock::duration Interval{};
  /// The answer once it is known, nothing to wait another Interval.
  std::function<std::optional<Response>()> Poll;
};

/// The answer of the first poll that gives one; the first poll runs one `interval` from now.
Response Polled(std::chrono::steady_clock::duration interval,
                std::function<std::optional<Response>()> poll);

/// The value as JSON with "Content-Type: application/json".
Response JsonResponse(bhttp::status status, const boost::json::value& value);
/// JSON text serialised already, answered as JsonResponse answers.
Response JsonTextResponse(bhttp::status status, std::string json);
/// 204 with an empty body.
Response NoContent();
/// A plain text body.
Response TextResponse(bhttp::status status, std::string text);
/// 500 with a plain text body.
Response InternalError(std::string text);
/// Ends a request with an error: its Map() as JSON with `status`, or the plain text
/// "unexpected error" when there is no error value.
Response FinishError(bhttp::status status, const SMErrorPtr& error);
/// 301 to `location`.
Response Redirect(std::string location);
/// 404 with the plain text "not found".
Response NotFound();
/// 405 with an empty body; `allow` lists the methods the path accepts.
Response MethodNotAllowed(std::string allow);
/// 501 with an error body: the route exists but its operation is not available yet.
Response NotImplemented();

}  // namespace norvane::api::http
