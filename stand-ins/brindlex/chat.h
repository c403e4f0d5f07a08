#pragma once
// One /ws/chat socket: its session, its outgoing frame queue (one write at a time, in
// order) and the raw actions the script language needs (binary, ping, close, reset).
#include "gateway.h"

#include <boost/beast/websocket.hpp>

namespace brindlex {

namespace websocket = beast::websocket;

struct ChatSocket : std::enable_shared_from_this<ChatSocket> {
  ChatSocket(Gateway& gw, beast::tcp_stream stream) : g(gw), ws(std::move(stream)) {}

  Gateway& g;
  websocket::stream<beast::tcp_stream> ws;
  std::string session_id;
  std::string agent;
  bool connected = false;  // the connect/connected exchange is done
  bool closed = false;     // no more writes

  void send_json(const Json& frame);
  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping(std::string payload);
  void close(std::uint16_t code, std::string reason);
  // Resets the TCP connection without a close frame.
  void drop();

 private:
  struct Out {
    enum Kind { Text, Binary, Ping, Close } kind;
    std::string data;
    std::uint16_t code = 1000;
  };
  void push(Out o);
  static Task<void> write_loop(std::shared_ptr<ChatSocket> self);
  std::deque<Out> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
};

}  // namespace brindlex
