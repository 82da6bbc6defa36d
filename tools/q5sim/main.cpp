// q5sim: a simulator of Q5 alarm controllers for tests and development. One process plays many
// controllers, each at http://127.0.0.1:PORT/c/<name>/; the control interface is under /_sim/.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "simulator.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Bodies larger than this make http::read fail, and Serve then drops the connection without
// answering.
constexpr size_t kRequestBodyLimit = 4 * 1024 * 1024;
// Cap on filler bytes for one oversized answer; also used when a fault asks for an endless body
// with a negative size.
constexpr int64_t kEndlessBytes = int64_t{1} << 30;

const char* kUsage =
    "usage: q5sim [--port N] [--scheme FILE] [--controller NAME=FILE]... [--username U]\n"
    "             [--password P]\n";

// Reads and parses a whole JSON file; on a missing file or a parse error it prints why to stderr
// and returns nullopt, which main turns into exit code 1.
std::optional<json::value> LoadJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "q5sim: cannot open " << path << "\n";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(text.str(), ec);
  if (ec) {
    std::cerr << "q5sim: " << path << ": " << ec.message() << "\n";
    return std::nullopt;
  }
  return v;
}

/// Writes a chunked body of `bytes` blanks (at most 1 GiB) until done or the client hangs up.
void WriteOversized(tcp::socket& socket, int status, int64_t bytes) {
  boost::system::error_code ec;
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  // The loop counts whole 64 KiB chunks, so the filler is rounded up: a request for 100000 bytes
  // sends two chunks, 131072 bytes.
  const std::string chunk(64 * 1024, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // A write error, such as the client closing the socket, stops the loop early; the terminating
  // zero-size chunk is sent only if every chunk went out.
  for (int64_t sent = 0; !ec && sent < std::min(bytes, kEndlessBytes); sent += chunk.size()) {
    asio::write(socket, asio::buffer(std::string(size_line) + chunk + "\r\n"), ec);
  }
  if (!ec) asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
}

// Runs on its own thread for one connection and answers requests in turn while the client keeps
// the connection alive. The buffer lives across iterations so bytes read past one request stay for
// the next; the parser is made afresh each time since a Beast parser reads only one message.
void Serve(tcp::socket socket, norvane::q5sim::Simulator& sim) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    http::read(socket, buffer, parser, ec);
    // A read error covers both the client closing the connection and a body over
    // kRequestBodyLimit; no answer is written in either case.
    if (ec) return;
    const auto& req = parser.get();

    auto target = boost::urls::parse_origin_form(req.target());
    // Stays the answer for targets that fail to parse and for paths under neither prefix.
    norvane::q5sim::Answer answer{404, "{\"error\":\"not found\"}"};
    if (target) {
      std::string path = target->path();
      const std::string query = target->query();
      const std::string method(req.method_string());
      if (path.rfind("/_sim/", 0) == 0) {
        // substr(5) keeps the slash, so "/_sim/health" reaches the simulator as "/health".
        answer = sim.HandleControl(method, path.substr(5), req.body());
      } else if (path.rfind("/c/", 0) == 0) {
        // For "/c/alpha/v1/scheme" the slash after the name is at 8, giving name "alpha" and path
        // "/v1/scheme"; "/c/alpha" with no second slash stays 404.
        const size_t slash = path.find('/', 3);
        if (slash != std::string::npos) {
          const std::string name = path.substr(3, slash - 3);
          std::string auth(req[http::field::authorization]);
          answer = sim.HandleController(name, method, path.substr(slash), query, auth, req.body());
        }
      }
    }

    // The delay is slept here, after the simulator has released its lock, so it holds up only this
    // connection.
    if (answer.Delay.count() > 0) std::this_thread::sleep_for(answer.Delay);
    // An oversized answer bypasses Beast, is written raw and always ends the connection.
    if (answer.OversizeBytes != 0) {
      WriteOversized(socket, answer.Status,
                     answer.OversizeBytes < 0 ? kEndlessBytes : answer.OversizeBytes);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.Status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.Body);
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  json::value default_scheme = json::object{{"circles", json::object{}}};
  std::string username = "admin";
  std::string password = "admin";
  std::vector<std::pair<std::string, json::value>> named;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument as the flag's value; a flag at the end with no value fails its
    // condition and lands in the bad-argument branch with exit code 2.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port" && (v = value())) {
      port = static_cast<unsigned short>(std::stoi(*v));
    } else if (arg == "--scheme" && (v = value())) {
      auto scheme = LoadJson(*v);
      if (!scheme) return 1;
      default_scheme = std::move(*scheme);
    } else if (arg == "--controller" && (v = value()) && v->find('=') != std::string::npos) {
      auto scheme = LoadJson(v->substr(v->find('=') + 1));
      if (!scheme) return 1;
      named.emplace_back(v->substr(0, v->find('=')), std::move(*scheme));
    } else if (arg == "--username" && (v = value())) {
      username = *v;
    } else if (arg == "--password" && (v = value())) {
      password = *v;
    } else {
      std::cerr << "q5sim: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }

  // Ignored so that writing to a socket the client has closed yields an error code instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Named controllers are added after all flags are read, so --scheme changes the default wherever
  // it appears, and each --controller scheme replaces the default for that name.
  norvane::q5sim::Simulator sim(default_scheme, username, password);
  for (auto& [name, scheme] : named) sim.AddController(name, std::move(scheme));

  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  // Port 0 lets the system pick a free port.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "q5sim: listen on 127.0.0.1:" << port << ": " << ec.message() << "\n";
    return 1;
  }
  // Printed and flushed so a test harness can learn the port actually bound, which matters when
  // --port is 0 or omitted.
  std::cout << acceptor.local_endpoint().port() << std::endl;

  while (true) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    // A failed accept is skipped and the loop keeps listening.
    if (ec) continue;
    std::thread(Serve, std::move(socket), std::ref(sim)).detach();
  }
}
