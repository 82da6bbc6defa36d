// The stream a connection reads and writes through, handed on to an event stream on upgrade.

#include "api/http/connection_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace norvane::api::http {
namespace {

TEST(ConnectionStream, KeepsItsExecutorWhenMovedAway) {
  // The server's shutdown posts to a connection whose stream already went to an event stream.
  boost::asio::io_context io;
  ConnectionStream stream{boost::asio::ip::tcp::socket(io)};
  ConnectionStream taken(std::move(stream));
  ASSERT_TRUE(stream.get_executor());
  bool ran = false;
  boost::asio::post(stream.get_executor(), [&] { ran = true; });
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(taken.get_executor() == stream.get_executor());
}

}  // namespace
}  // namespace norvane::api::http
