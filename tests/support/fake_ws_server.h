/*
 * Plays its script to one client from a single background thread: it accepts the connection, reads
 * the HTTP upgrade, completes the handshake and then runs the steps, ending early on an error.
 * After the last step it goes on reading until the client leaves or the server is destroyed.
 * Frames, the authorization header and the connection's descriptor are shared with the test's
 * thread under the mutex, while the two flags are atomic. The destructor unblocks whatever the
 * thread is waiting in and joins it.
 */
#pragma once
// A scripted WebSocket server on 127.0.0.1 for the realtime recognition tests: one
// connection at a time, a script of steps played in order, every frame it receives
// recorded (text and binary alike) with the upgrade request's headers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

struct WsStep {
  enum class Kind {
    AwaitAction,  // read frames until a text frame whose header.action is `data`
    SendText,
    SendBinary,
    SendPing,
    Silence,  // say nothing more until the test ends
    Drop,     // close the TCP connection without a close frame
  };
  Kind kind;
  std::string data;
};

struct WsFrame {
  bool binary = false;
  std::string data;
};

class FakeWsServer {
 public:
  explicit FakeWsServer(std::vector<WsStep> script) : script_(std::move(script)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    // Port 0 was bound, so the number the kernel chose is read back for url().
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWsServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      // Taking the mutex after setting stopping_ also serves the Silence step: a thread that saw
      // the flag unset is already waiting by now, so the notify below reaches it.
      std::lock_guard lock(mutex_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    wake_.notify_all();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api-ws/v1/inference"; }
  std::vector<WsFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  // True from the TCP accept on, before the upgrade has been read or answered.
  bool connected() const { return connected_; }

 private:
  void record(bool binary, std::string data) {
    std::lock_guard lock(mutex_);
    frames_.push_back({binary, std::move(data)});
  }

  void serve() {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    // Errors come back in ec, so a client that leaves just ends the thread; an exception escaping
    // it would terminate the test program.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec || stopping_) return;
    connected_ = true;
    {
      std::lock_guard lock(mutex_);
      conn_fd_ = socket.native_handle();
    }
    beast::flat_buffer head;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(socket, head, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      // Stored before the handshake is answered, so a client that has connected can rely on
      // authorization() being filled in.
      authorization_ = std::string(req[beast::http::field::authorization]);
    }
    // The stream only refers to the socket, which lets Drop close the connection underneath it
    // with no closing handshake.
    websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
    // The request was already read off the socket above, so it is handed over here for the stream
    // to answer.
    ws.accept(req, ec);
    if (ec) return;
    for (const auto& step : script_) {
      switch (step.kind) {
        case WsStep::Kind::AwaitAction:
          while (true) {
            beast::flat_buffer buf;
            ws.read(buf, ec);
            if (ec) return;
            std::string data = beast::buffers_to_string(buf.data());
            const bool text = ws.got_text();
            // Frames that arrive ahead of the awaited one are recorded too, binary ones included.
            record(!text, data);
            if (!text) continue;
            // With exceptions off, text that is not JSON gives a discarded value; is_object() is
            // then false and the wait goes on.
            auto j = nlohmann::json::parse(data, nullptr, false);
            if (j.is_object() && j.contains("header") && j["header"].value("action", "") == step.data) break;
          }
          break;
        case WsStep::Kind::SendText:
          ws.text(true);
          ws.write(boost::asio::buffer(step.data), ec);
          break;
        case WsStep::Kind::SendBinary:
          ws.binary(true);
          ws.write(boost::asio::buffer(step.data), ec);
          break;
        case WsStep::Kind::SendPing: ws.ping({}, ec); break;
        case WsStep::Kind::Silence: {
          std::unique_lock lock(mutex_);
          // Nothing is read during the silence, so frames the client sends in it are not recorded.
          wake_.wait(lock, [&] { return stopping_.load(); });
          return;
        }
        case WsStep::Kind::Drop: socket.close(ec); return;
      }
      // A failed send ends the script here, and the steps after it are not played.
      if (ec) return;
    }
    // Read on until the client goes, so that every frame it sends is recorded.
    while (!stopping_) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      record(!ws.got_text(), beast::buffers_to_string(buf.data()));
    }
  }

  std::vector<WsStep> script_;
  // Must stay declared before the acceptor, which is constructed from it and has to be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, connected_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int conn_fd_ = -1;
  std::vector<WsFrame> frames_;
  std::string authorization_;
};

}  // namespace ostrel::test
