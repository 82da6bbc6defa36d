#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http/connection_stream.hpp"
#include "api/http/request_record.hpp"
#include "api/http/response.hpp"
#include "api/http/router.hpp"
#include "api/http/upload_file.hpp"
#include "types/sessions/session.hpp"

namespace norvane::api::http {

class ServerCore;

/// One client connection, plain or TLS (whose handshake has the header's deadline): reads
/// requests one after another (keep-alive), each header within its deadline, runs the session check
/// and then reads the body within the limit the route allows, hands the blocking work to the worker
/// pool and writes the answer. Everything but the blocking work runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket&& socket, ServerCore& core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  /// Safe from any thread: an idle connection closes at once, a busy one after its answer.
  void Shutdown();

 private:
  enum class State { kWaiting, kBusy, kClosed };
  using SessionOutcome = std::expected<types::Session, Response>;

  void Handshake();
  void ReadRequest();
  void WaitForRequest();
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void Dispatch();
  void OnSessionChecked(SessionOutcome outcome);
  void ContinueWithBody();
  void ReadBody();
  void ReadUpload();
  /// The whole request, body included, has been read.
  bool RequestDone() const;
  void OnBody(boost::beast::error_code ec);
  void RunHandler();
  /// Hands the connection over to a live event stream.
  void UpgradeToStream();
  /// Runs the handler of the matched route; called on a worker thread.
  Response Handle();
  void AnswerFromWorker(Response response);
  /// Sends a streamed body from the worker thread, waiting for each piece to be written.
  void StreamFromWorker(Response response);
  /// Starts an asynchronous write on the strand and waits for its outcome (worker thread only).
  boost::beast::error_code AwaitOnStrand(
      std::function<void(std::function<void(boost::beast::error_code)>)> start);
  /// Waits the poll interval on the strand, then runs the poll on a worker, until it answers.
  void WaitAndPoll(std::shared_ptr<PolledAnswer> later, std::chrono::steady_clock::duration wait);
  void Answer(Response response, bool close = false);
  void AnswerBadInput(Response response);
  void OnWritten(bool keep_alive, boost::beast::error_code ec);
  void Linger();
  /// Ends a connection with nothing in flight; TLS says goodbye first, within a short bound.
  void Finish();
  void Close();
  bool Submit(std::function<void()> job);

  ConnectionStream stream_;
  boost::beast::flat_buffer buffer_;
  ServerCore& core_;
  boost::asio::steady_timer poll_timer_;
  std::string remote_;
  /// remote_ without the port.
  std::string client_address_;
  State state_ = State::kWaiting;
  bool shutting_down_ = false;
  bool first_request_ = true;
  size_t lingered_ = 0;

  // The request at hand.
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // A route that spools its body reads it with this parser, which takes over from parser_
  // after the header; parser_ keeps a copy of the header.
  std::optional<bhttp::request_parser<bhttp::file_body>> upload_parser_;
  std::optional<UploadFile> upload_;
  std::chrono::steady_clock::time_point arrival_{};
  boost::urls::url_view url_;
  std::string path_;
  RouteMatch match_;
  bool needs_session_ = false;
  std::optional<types::Session> session_;
  std::optional<RequestRecord> record_;
  bool request_logged_ = false;
};

}  // namespace norvane::api::http
