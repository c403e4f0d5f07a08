#pragma once
// The blocking step the speech sockets are driven by: one asynchronous operation run on
// its own io_context until it completes.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>

namespace ostrel::voice {

template <typename Start>
boost::beast::error_code run_step(boost::asio::io_context& io, Start start) {
  boost::beast::error_code result;
  start([&](boost::beast::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

}  // namespace ostrel::voice
