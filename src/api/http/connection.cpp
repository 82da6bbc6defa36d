/*
 * Serves one client socket, optionally over TLS, through a chain of asynchronous steps: handshake,
 * wait, header read, URL check and routing, session check, body read (into memory or a spooled
 * file), handler, answer, then another request or a close. Session checks, handlers and polls run
 * as jobs on the core's worker pool, and their results are posted back to the stream's executor
 * before any socket work is done. Per-request members are reset in ReadRequest, and state_ tells
 * Shutdown whether the connection can be closed at once. The object must be owned by a shared_ptr
 * before Start, because every step captures shared_from_this() to stay alive.
 */
#include "api/http/connection.hpp"

#include <unistd.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <exception>
#include <future>

#include "api/http/audit.hpp"
#include "api/http/request.hpp"
#include "api/http/secure_middleware.hpp"
#include "api/http/security_headers.hpp"
#include "api/http/server_core.hpp"
#include "metrics/metrics.hpp"

namespace norvane::api::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// What is read and thrown away after answering a request whose body was not read, so the
// client sees the answer rather than a reset.
constexpr size_t kMaxLingerBytes = 1 << 20;
// Bounds each discarding read in Linger and the wait for the client's TLS goodbye in Finish.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Size of each single read in WaitForRequest and Linger.
constexpr size_t kReadChunk = 4096;
// A poll the full worker queue refused is tried again this much later.
constexpr auto kPollRetry = std::chrono::milliseconds(100);

// 413 carrying a parse-error body, e.g. "request header is too large".
Response TooLarge(std::string_view what) {
  return FinishError(bhttp::status::payload_too_large,
                     MakeError(error_types::kParseError, std::string(what) + " is too large"));
}

// A plain-text 400 with no error JSON, used where the request could not be understood.
Response BadRequest() {
  return TextResponse(bhttp::status::bad_request, "bad request");
}

// 503 with Retry-After: 1, answered whenever the worker queue refuses a job.
Response Busy() {
  Response r = TextResponse(bhttp::status::service_unavailable, "server is busy");
  r.Headers.emplace_back(bhttp::field::retry_after, "1");
  return r;
}

// Security headers are set first and the handler's headers last. set() replaces, so a handler
// header of the same field overrides a security header.
template <class Body>
void SetHeaders(bhttp::response<Body>& res, Response& r, bool keep_alive) {
  SetSecurityHeaders(res);
  if (!r.ContentType.empty()) res.set(bhttp::field::content_type, r.ContentType);
  for (auto& [field, value] : r.Headers) res.set(field, value);
  res.keep_alive(keep_alive);
}

// File answers use file_body so the file is streamed, and prepare_payload sets Content-Length from
// its size. For HEAD the prepared header is moved into an empty-body response, so the length
// survives but no body is sent.
bhttp::message_generator ToMessage(Response&& r, unsigned version, bool keep_alive, bool head) {
  if (r.File) {
    bhttp::response<bhttp::file_body> res{r.Status, version};
    SetHeaders(res, r, keep_alive);
    res.body() = std::move(*r.File);
    res.prepare_payload();
    if (!head) return res;
    bhttp::response<bhttp::empty_body> header{std::move(res.base())};
    return header;
  }
  bhttp::response<bhttp::string_body> res{r.Status, version};
  SetHeaders(res, r, keep_alive);
  if (head) {
    bhttp::response<bhttp::empty_body> header{std::move(res.base())};
    // A string answer's HEAD reports the length a GET would get, e.g. 120 for a 120-byte body,
    // with no body bytes sent.
    header.content_length(r.Body.size());
    return header;
  }
  res.body() = std::move(r.Body);
  res.prepare_payload();
  return res;
}

// A peer that went away or was too slow: nothing to answer.
bool IsDisconnect(const beast::error_code& ec) {
  // These errors close the connection silently, with no log and no answer.
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::ssl::error::stream_truncated;
}

// TLS is used exactly when the core has a TLS context.
ConnectionStream MakeStream(tcp::socket&& socket, ServerCore& core) {
  if (auto* tls = core.TLS()) return ConnectionStream(std::move(socket), *tls);
  return ConnectionStream(std::move(socket));
}

// Bare address without port, empty when the socket has no peer; handed to handlers as the client
// address.
std::string AddressOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

std::string RemoteOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

}  // namespace

// The later initializers read stream_, so they rely on stream_ being declared before poll_timer_,
// remote_ and client_address_, because C++ initializes members in declaration order.
Connection::Connection(tcp::socket&& socket, ServerCore& core)
    : stream_(MakeStream(std::move(socket), core)),
      core_(core),
      poll_timer_(stream_.get_executor()),
      remote_(RemoteOf(stream_.socket())),
      client_address_(AddressOf(stream_.socket())) {
  beast::error_code ec;
  // The error is ignored; disabling Nagle only makes small answers leave at once.
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

Connection::~Connection() {
  // Unregisters from the core that Start registered with, so the core's list never holds a
  // destroyed connection.
  core_.Remove(this);
}

void Connection::Start() {
  // Registered before the closing flag is read, so a server that is closing either sees this
  // connection or this connection sees the flag.
  core_.Add(shared_from_this());
  if (core_.Closing()) shutting_down_ = true;
  // The first step runs on the stream's executor, so the handshake or read starts from there.
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->stream_.IsTls()) return self->Handshake();
    self->ReadRequest();
  });
}

// A TLS connection reaches ReadRequest only after a successful handshake.
void Connection::Handshake() {
  if (shutting_down_) return Close();
  // A client that is slow to say hello is treated as one slow to send its header.
  stream_.expires_after(core_.Limits().ReadHeader);
  stream_.AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
    if (!ec) return self->ReadRequest();
    if (!IsDisconnect(ec)) {
      self->core_.HTTPLogger()->Warn("TLS handshake failed",
                                     {{"remote_addr", self->remote_}, {"error", ec.message()}});
    }
    self->Close();
  });
}

// Posted so that shutting_down_ and state_ are only touched on the stream's executor. An idle
// connection closes now. A busy one finishes its current answer without keep-alive, or stops at
// its next ReadRequest or Handshake.
void Connection::Shutdown() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->shutting_down_ = true;
    if (self->state_ == State::kWaiting) self->Close();
  });
}

// Resets every piece of per-request state so nothing from the previous request leaks into the
// next.
void Connection::ReadRequest() {
  if (shutting_down_) return Close();
  state_ = State::kWaiting;
  parser_.emplace();
  parser_->header_limit(core_.Limits().Header);
  // A declared length beyond every route's limit ends the request with the header; the limit
  // of the route is applied once the session check has passed.
  parser_->body_limit(std::max(core_.Limits().Body, core_.Limits().Upload));
  upload_parser_.reset();
  upload_.reset();
  match_ = {};
  session_.reset();
  record_.reset();
  request_logged_ = false;
  path_.clear();
  // On the first request, or when pipelined bytes are already buffered, the header is read under
  // the header timeout; otherwise the connection waits under the idle timeout.
  if (first_request_ || buffer_.size() > 0) return ReadHeader();
  WaitForRequest();
}

void Connection::WaitForRequest() {
  // Idle connections hold no parser memory beyond a small read buffer.
  buffer_.shrink_to_fit();
  stream_.expires_after(core_.Limits().Idle);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            // Committed before ec is checked, so bytes that arrived together with
                            // an error are not lost from the buffer.
                            self->buffer_.commit(n);
                            if (ec) return self->Close();
                            self->ReadHeader();
                          });
}

void Connection::ReadHeader() {
  first_request_ = false;
  stream_.expires_after(core_.Limits().ReadHeader);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
  // An unreadable header is answered through AnswerBadInput, which ends the connection. A header
  // over the limit gets 413, a body over the limit gets 413, and anything else gets 400.
  if (ec) {
    if (IsDisconnect(ec)) return Close();
    // Marked busy before answering, so a Shutdown arriving now does not close the socket in the
    // middle of the answer.
    state_ = State::kBusy;
    core_.HTTPLogger()->Warn("Unable to read request header: " + ec.message(),
                             {{"remote_addr", remote_}});
    if (ec == bhttp::error::header_limit) return AnswerBadInput(TooLarge("request header"));
    if (ec == bhttp::error::body_limit) return AnswerBadInput(TooLarge("request body"));
    return AnswerBadInput(BadRequest());
  }
  state_ = State::kBusy;
  // Start time for the duration metric that Answer reports.
  arrival_ = std::chrono::steady_clock::now();
  Dispatch();
}

void Connection::Dispatch() {
  const auto& message = parser_->get();
  std::string_view target = message.target();
  auto parsed = boost::urls::parse_uri_reference(target);
  // Accepts origin-form targets beginning with '/' and absolute-form targets with a scheme; "*" or
  // "foo" get 400.
  if (!parsed || target.empty() || (target.front() != '/' && !parsed->has_scheme())) {
    return AnswerBadInput(BadRequest());
  }
  url_ = *parsed;
  std::string decoded = url_.path();
  // The decoded path is checked for NUL because percent-decoding can produce one from "%00".
  if (decoded.find('\0') != std::string::npos) return AnswerBadInput(BadRequest());
  path_ = CleanPath(decoded);

  // When cleaning changes the path, the client is redirected to the cleaned path with the query
  // kept, and the request is never routed.
  if (path_ != decoded) {
    record_.emplace(core_.HTTPLogger(), message.base(), remote_, path_, "", arrival_);
    boost::urls::url location;
    location.set_path(path_);
    if (url_.has_query()) location.set_encoded_query(url_.encoded_query());
    return Answer(Redirect(std::string(location.buffer())));
  }

  match_ = core_.Router().Find(message.method(), path_);
  std::string_view route = match_.Found ? match_.Found->Path : std::string_view();
  record_.emplace(core_.HTTPLogger(), message.base(), remote_, path_, route, arrival_);
  if (!match_.Found) {
    // 405 with Allow when other methods exist for this path, otherwise 404.
    return Answer(match_.Allow.empty() ? NotFound() : MethodNotAllowed(match_.Allow));
  }

  needs_session_ = NeedsSession(*match_.Found, target);
  if (!needs_session_) return ContinueWithBody();

  // Without a token the answer is 401 and no worker job is submitted.
  auto token = FindToken(target, match_.Vars, message[bhttp::field::authorization]);
  if (!token) return Answer(Unauthorized());
  // With no body to wait for, the handler runs in the same worker job as the session check.
  const bool run_handler = parser_->is_done() && !match_.Found->EventStream;
  // The worker job either runs the handler directly, when the session is good and no body is
  // pending, or posts the outcome back to the stream's executor for OnSessionChecked.
  bool submitted = Submit([self = shared_from_this(), token = std::string(*token), run_handler] {
    const Route& route = *self->match_.Found;
    SessionOutcome outcome = CheckSession(*self->core_.Services().Processor,
                                          *self->core_.Services().APILogger, route, token);
    if (outcome && run_handler) {
      self->session_ = std::move(*outcome);
      self->record_->LogRequest();
      self->request_logged_ = true;
      return self->AnswerFromWorker(self->Handle());
    }
    asio::post(self->stream_.get_executor(), [self, outcome = std::move(outcome)]() mutable {
      self->OnSessionChecked(std::move(outcome));
    });
  });
  if (!submitted) Answer(Busy());
}

// A failed check carries the response to send, e.g. a 401 or 403 prepared by CheckSession.
void Connection::OnSessionChecked(SessionOutcome outcome) {
  if (!outcome) return Answer(std::move(outcome.error()));
  session_ = std::move(*outcome);
  ContinueWithBody();
}

// Picks the body limit for this route: PublicBody without a session, Body with one, and Upload for
// spooled routes with a session. A declared length above it is refused before any body byte is
// read. Because the body stays unread, Answer drops keep-alive and the connection lingers.
void Connection::ContinueWithBody() {
  if (parser_->is_done()) return RunHandler();
  uint64_t limit = needs_session_ ? core_.Limits().Body : core_.Limits().PublicBody;
  if (match_.Found->SpoolBody && needs_session_) limit = core_.Limits().Upload;
  if (auto length = parser_->content_length(); length && *length > limit) {
    return Answer(TooLarge("request body"));
  }
  // Lowering the limit here also stops chunked bodies that declare no length.
  parser_->body_limit(limit);
  // 100 Continue is sent only after routing, session and length checks have passed, so a refused
  // client never sends its body. go_on is captured to outlive the write.
  if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    auto go_on = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                      parser_->get().version());
    stream_.expires_after(core_.Limits().Write);
    return bhttp::async_write(stream_, *go_on,
                              [self = shared_from_this(), go_on](beast::error_code ec, size_t) {
                                if (ec) return self->Close();
                                self->ReadBody();
                              });
  }
  ReadBody();
}

void Connection::ReadBody() {
  if (match_.Found->SpoolBody && needs_session_) return ReadUpload();
  stream_.expires_after(core_.Limits().Read);
  bhttp::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

// Spools the body into a temporary file. The descriptor is duplicated so that the file body and
// upload_ each own one. The header is copied back into parser_ because later steps read the
// method, headers and keep-alive from parser_->get().
void Connection::ReadUpload() {
  auto file = UploadFile::Create();
  if (!file) {
    core_.Services().APILogger->Error("Couldn't store the request body", {{"error", file.error()}});
    // close is true because the body was never read.
    return Answer(InternalError("couldn't store the request body"), true);
  }
  upload_.emplace(std::move(*file));
  beast::file_posix target;
  target.native_handle(::dup(upload_->Fd()));
  beast::error_code ec;
  upload_parser_.emplace(std::move(*parser_));
  upload_parser_->get().body().reset(std::move(target), ec);
  parser_->get().base() = upload_parser_->get().base();
  if (ec) return Answer(InternalError("couldn't store the request body"), true);
  stream_.expires_after(core_.Limits().Read);
  bhttp::async_read(
      stream_, buffer_, *upload_parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

// Asks whichever parser read the body, since after ReadUpload parser_ no longer reads.
bool Connection::RequestDone() const {
  return upload_parser_ ? upload_parser_->is_done() : parser_->is_done();
}

void Connection::OnBody(beast::error_code ec) {
  // A body over the limit is answered 413 and the connection is closed. A disconnect closes
  // silently; any other read error is logged and answered 400.
  if (ec == bhttp::error::body_limit) return Answer(TooLarge("request body"), true);
  if (ec) {
    record_->LogReadError(ec.message());
    if (IsDisconnect(ec)) return Close();
    return Answer(BadRequest(), true);
  }
  RunHandler();
}

// Event-stream routes skip body logging and hand the socket over. Otherwise the request is logged,
// with the route's secret-body flag, before the handler job is submitted.
void Connection::RunHandler() {
  if (match_.Found->EventStream) return UpgradeToStream();
  record_->SetBody(parser_->get().body(), (match_.Found->Secrets & kSecretRequestBody) != 0);
  record_->LogRequest();
  request_logged_ = true;
  bool submitted = Submit([self = shared_from_this()] { self->AnswerFromWorker(self->Handle()); });
  if (!submitted) Answer(Busy());
}

void Connection::UpgradeToStream() {
  record_->LogRequest();
  request_logged_ = true;
  // kClosed makes any later Close a no-op, so this object never touches the stream after it has
  // been moved to Streams.
  state_ = State::kClosed;
  core_.Streams().Start(std::move(stream_), parser_->release(), std::move(*session_), remote_,
                        std::move(*record_));
}

namespace {

// Runs a handler or a poll; an exception is logged and answered 500.
template <class F>
auto Guarded(const log::Logger& logger, F&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception& e) {
    logger.Error("Request failed", {{"error", e.what()}});
  } catch (...) {
    logger.Error("Request failed", {{"error", "unknown exception"}});
  }
  return InternalError("internal server error");
}

}  // namespace

// Runs on a worker. The Request sees the parsed message, matched route, cleaned path, query
// parameters, path variables, session, any spooled upload and the bare client address.
Response Connection::Handle() {
  const auto& message = parser_->get();
  Request request(core_.Services(), message, *match_.Found, path_, url_.params(), match_.Vars,
                  session_);
  if (upload_) request.SetUpload(&*upload_);
  request.SetClientAddress(client_address_);
  return Guarded(*core_.Services().APILogger, [&] { return match_.Found->Handle(request); });
}

void Connection::AnswerFromWorker(Response response) {
  // Routes flagging their response body as secret keep it out of the response log.
  if (match_.Found && (match_.Found->Secrets & kSecretResponseBody)) response.LogBody = false;
  // Streaming stays on this worker thread; every other answer is posted back to the stream's
  // executor.
  if (response.Stream) return StreamFromWorker(std::move(response));
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), response = std::move(response)]() mutable {
               // A deferred answer starts polling after its own Interval instead of being written.
               if (auto later = std::move(response.Later)) {
                 const auto interval = later->Interval;
                 return self->WaitAndPoll(std::move(later), interval);
               }
               self->Answer(std::move(response));
             });
}

// Polls on a worker after each wait. An absent answer waits another Interval, and a refused job
// retries after 100 ms. A cancelled timer, which Close causes, ends the connection.
void Connection::WaitAndPoll(std::shared_ptr<PolledAnswer> later,
                             std::chrono::steady_clock::duration wait) {
  poll_timer_.expires_after(wait);
  poll_timer_.async_wait([self = shared_from_this(), later](beast::error_code ec) {
    if (ec) return self->Close();
    bool submitted = self->Submit([self, later] {
      std::optional<Response> answer =
          Guarded(*self->core_.Services().APILogger,
                  [&]() -> std::optional<Response> { return later->Poll(); });
      if (answer) return self->AnswerFromWorker(std::move(*answer));
      asio::post(self->stream_.get_executor(),
                 [self, later] { self->WaitAndPoll(later, later->Interval); });
    });
    if (!submitted) self->WaitAndPoll(later, kPollRetry);
  });
}

// Returns false when the worker queue refuses the job.
bool Connection::Submit(std::function<void()> job) {
  return core_.Workers().Submit(std::move(job));
}

void Connection::Answer(Response response, bool close) {
  const auto& message = parser_->get();
  // The metric uses the route pattern, empty when nothing matched, so concrete ids never become
  // label values.
  metrics::HttpRequestAnswered(
      bhttp::to_string(message.method()), match_.Found ? match_.Found->Path : std::string_view(),
      static_cast<int>(response.Status), std::chrono::steady_clock::now() - arrival_);
  if (record_) {
    // The request line is logged even for answers given before the handler ran, e.g. a 401 or 404.
    if (!request_logged_) record_->LogRequest();
    request_logged_ = true;
    record_->LogResponse(response);
  }
  if (match_.Found) {
    Audit(*core_.Services().APILogger, *match_.Found, match_.Vars, session_, remote_, response);
  }
  // A body left unread cannot be skipped over: the connection ends after this answer.
  const bool keep_alive = !close && !shutting_down_ && message.keep_alive() && RequestDone();
  // HEAD answers go through ToMessage with their headers only.
  const bool head = message.method() == bhttp::verb::head;
  stream_.expires_after(core_.Limits().Write);
  beast::async_write(stream_, ToMessage(std::move(response), message.version(), keep_alive, head),
                     [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                       self->OnWritten(keep_alive, ec);
                     });
}

// Version 1.1 is used because the request's own version may not have been parsed.
void Connection::AnswerBadInput(Response response) {
  // The request could not be read: answer in HTTP/1.1 and end the connection, reading on for a
  // moment so the client sees the answer even while it is still sending.
  stream_.expires_after(core_.Limits().Write);
  beast::async_write(stream_, ToMessage(std::move(response), 11, false, false),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->Linger();
                     });
}

void Connection::OnWritten(bool keep_alive, beast::error_code ec) {
  // A failed write is logged on the record when one exists, then the connection is closed.
  if (ec) {
    if (record_) record_->LogWriteError(ec.message());
    return Close();
  }
  if (!keep_alive) {
    // A request whose header was read but whose body was not goes through Linger before closing.
    if (parser_ && parser_->is_header_done() && !RequestDone()) return Linger();
    return Finish();
  }
  ReadRequest();
}

// Only TLS sends a goodbye. Plain TCP, or any connection during a server shutdown, is closed at
// once.
void Connection::Finish() {
  if (!stream_.IsTls() || shutting_down_) return Close();
  state_ = State::kWaiting;
  // Waits for the client's answering goodbye, which a well-behaved one sends at once.
  stream_.expires_after(kLingerTime);
  stream_.AsyncShutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
}

// Half-closes the sending side, then discards incoming bytes. Each round restarts the 2-second
// timer, so a client that keeps sending is cut off after 1048576 bytes in total, or after 2
// seconds of silence.
void Connection::Linger() {
  state_ = State::kWaiting;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->lingered_ += n;
                            if (ec || self->lingered_ > kMaxLingerBytes) return self->Close();
                            self->Linger();
                          });
}

void Connection::Close() {
  // Safe to call twice. The poll timer is cancelled so a pending WaitAndPoll ends instead of
  // polling a closed connection.
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  poll_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// Runs on the worker thread and blocks it for every write through AwaitOnStrand. The chunked
// header goes out lazily on the first piece, so a producer that fails before writing still gets an
// ordinary error answer.
void Connection::StreamFromWorker(Response response) {
  BodyStream produce = std::move(response.Stream);
  response.Stream = nullptr;
  const auto& message = parser_->get();
  bool started = false;
  bool gone = false;
  auto start = [&]() -> bool {
    if (started) return true;
    started = true;
    record_->LogResponse(response);
    auto header =
        std::make_shared<bhttp::response<bhttp::empty_body>>(response.Status, message.version());
    if (!response.ContentType.empty())
      header->set(bhttp::field::content_type, response.ContentType);
    for (auto& [field, value] : response.Headers) header->set(field, value);
    header->keep_alive(message.keep_alive());
    header->chunked(true);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    // The header and serializer are captured in the completion handler so they outlive the
    // asynchronous write.
    gone = AwaitOnStrand([this, header, serializer](auto done) {
             stream_.expires_after(core_.Limits().Write);
             bhttp::async_write_header(
                 stream_, *serializer,
                 [done, header, serializer](beast::error_code ec, size_t) { done(ec); });
           }).failed();
    return !gone;
  };
  // Returns false once the client is gone, which tells the producer to stop. An empty piece only
  // forces the header out.
  ChunkWriter write = [&](std::string_view piece) -> bool {
    if (gone || !start()) return false;
    if (piece.empty()) return true;
    auto data = std::make_shared<std::string>(piece);
    gone = AwaitOnStrand([this, data](auto done) {
             stream_.expires_after(core_.Limits().Write);
             asio::async_write(stream_, bhttp::make_chunk(asio::buffer(*data)),
                               [done, data](beast::error_code ec, size_t) { done(ec); });
           }).failed();
    return !gone;
  };

  std::optional<Response> failure;
  try {
    failure = produce(write);
  } catch (const std::exception& e) {
    core_.Services().APILogger->Error("Request failed", {{"error", e.what()}});
    failure = InternalError("internal server error");
  }
  // A failure before anything was sent is answered normally; after the header went out, only
  // closing can signal it.
  if (failure && !started) return AnswerFromWorker(std::move(*failure));
  // A producer that wrote nothing still gets its header here, so an empty body ends with just the
  // last chunk.
  if (failure || gone || !start()) {
    return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  auto ec = AwaitOnStrand([this](auto done) {
    stream_.expires_after(core_.Limits().Write);
    asio::async_write(stream_, bhttp::make_chunk_last(),
                      [done](beast::error_code ec, size_t) { done(ec); });
  });
  asio::post(stream_.get_executor(), [self = shared_from_this(), ec] {
    // keep-alive is decided on the executor, where shutting_down_ may have changed while the body
    // was being produced.
    const bool keep_alive = !self->shutting_down_ && self->parser_->get().keep_alive();
    self->OnWritten(keep_alive, ec);
  });
}

// Runs start on the stream's executor and blocks the calling worker until done fires, or for at
// most the write limit plus 5 seconds. Called on that executor itself, it would block the very
// executor the write needs until the timeout.
beast::error_code Connection::AwaitOnStrand(
    std::function<void(std::function<void(beast::error_code)>)> start) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto outcome = done->get_future();
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), start = std::move(start), done]() mutable {
               start([done](beast::error_code ec) { done->set_value(ec); });
             });
  // A server stopped while the body was being sent never completes the write.
  if (outcome.wait_for(core_.Limits().Write + std::chrono::seconds(5)) !=
      std::future_status::ready) {
    return asio::error::timed_out;
  }
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return asio::error::operation_aborted;
  }
}

}  // namespace norvane::api::http
