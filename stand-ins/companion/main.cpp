// companion-standin: the companion service's bot message endpoint on loopback, for the
// ticket outcome tests.
//   companion-standin --port-file F --record R [--token T]... [--system-id ID]... [--script S]
// POST /api/system/messages with X-Bot-Auth among the tokens (401 otherwise) and the body
// {"system_id","channel_id","content"} with a known system id (000002 unless given; 400
// otherwise); each request is appended
// to R as one JSON line with the token fingerprinted. S (read at every request) scripts
// per channel {"<channel>": {"status": 503, "delay_ms": 200}}; 200 by default.
#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "common/loopback_server.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/time.h"

namespace {

using nlohmann::json;

struct Options {
  std::string port_file, record, script;
  std::set<std::string> tokens;
  std::set<std::string> system_ids;  // default: the ticket service's 000002
};

json read_script(const std::string& path) {
  if (path.empty()) return json::object();
  std::ifstream in(path);
  if (!in) return json::object();
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = ostrel::core::parse_json(buf.str());
  return parsed && parsed->is_object() ? *parsed : json::object();
}

void record(const Options& o, json line) {
  std::ofstream out(o.record, std::ios::app);
  out << line.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port-file")
      o.port_file = value;
    else if (flag == "--record")
      o.record = value;
    else if (flag == "--token")
      o.tokens.insert(value);
    else if (flag == "--script")
      o.script = value;
    else if (flag == "--system-id")
      o.system_ids.insert(value);
    else {
      std::cerr << "companion-standin: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (o.system_ids.empty()) o.system_ids.insert("000002");
  if (o.port_file.empty() || o.record.empty()) {
    std::cerr << "companion-standin: --port-file and --record are required\n";
    return 2;
  }
  standin::asio::io_context io;
  standin::ServerOptions so;
  standin::LoopbackServer server(
      io, so, [&o](standin::Request& req, const standin::tcp::endpoint&) -> standin::Task<standin::Reply> {
        std::string target(req.target());
        if (req.method() != standin::http::verb::post || target != "/api/system/messages") {
          co_return standin::Reply::answer(standin::json_response(404, {{"message", "not found"}}));
        }
        std::string token(req["X-Bot-Auth"]);
        json line = {{"at_ms", ostrel::core::now_millis()}, {"path", target}};
        line["token_sha256"] = token.empty() ? json(nullptr) : json(ostrel::core::sha256_hex(token).substr(0, 16));
        if (token.empty() || !o.tokens.contains(token)) {
          line["status"] = 401;
          record(o, line);
          co_return standin::Reply::answer(standin::json_response(401, {{"message", "bad bot token"}}));
        }
        auto body = ostrel::core::parse_json(req.body());
        bool valid = body && body->is_object() && body->contains("system_id") && (*body)["system_id"].is_string() &&
                     o.system_ids.contains((*body)["system_id"].get<std::string>()) && body->contains("channel_id") &&
                     (*body)["channel_id"].is_string() && body->contains("content") && (*body)["content"].is_string();
        if (!valid) {
          line["status"] = 400;
          record(o, line);
          co_return standin::Reply::answer(standin::json_response(400, {{"message", "bad body"}}));
        }
        std::string channel = (*body)["channel_id"];
        line["channel_id"] = channel;
        line["content"] = (*body)["content"];
        line["system_id"] = (*body)["system_id"];
        unsigned status = 200;
        long delay = 0;
        json script = read_script(o.script);
        if (auto it = script.find(channel); it != script.end() && it->is_object()) {
          if (it->contains("status") && (*it)["status"].is_number_unsigned()) status = (*it)["status"].get<unsigned>();
          if (it->contains("delay_ms") && (*it)["delay_ms"].is_number_unsigned()) delay = (*it)["delay_ms"].get<long>();
        }
        line["status"] = status;
        record(o, line);
        if (delay > 0) {
          standin::asio::steady_timer timer(co_await standin::asio::this_coro::executor,
                                            std::chrono::milliseconds(delay));
          co_await timer.async_wait(standin::asio::use_awaitable);
        }
        co_return standin::Reply::answer(standin::json_response(status, {{"ok", status >= 200 && status < 300}}));
      });
  if (auto bound = server.listen(); !bound) {
    std::cerr << "companion-standin: cannot listen: " << bound.error().message() << "\n";
    return 1;
  }
  server.start();
  standin::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  standin::announce_ready("companion-standin listening on http://127.0.0.1:" + std::to_string(server.port()),
                          o.port_file, server.port());
  io.run();
  return 0;
}
