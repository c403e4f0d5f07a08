// sherpa-onnx-offline-websocket-server, as our program starts and speaks to it: the exact
// command line (anything else: a log line and exit 2), a WebSocket on 127.0.0.1 that
// takes "header + float32 samples" uploads and answers one JSON text per upload, then
// "Done" and a close. It stays up between sessions and ends on SIGTERM.
//
// The model file it is pointed at is a JSON of ours: {"engine":"fixed","text":"..."}
// answers that text to every upload. SHERPA_STANDIN_MODE switches faults on.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::mutex g_log_mutex;
std::string g_log_path;

void log_line(const std::string& text) {
  std::lock_guard lock(g_log_mutex);
  if (g_log_path.empty()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  std::ofstream out(g_log_path, std::ios::app);
  out << text << "\n";
}

std::string mode() {
  const char* m = std::getenv("SHERPA_STANDIN_MODE");
  return m ? m : "";
}

std::optional<long> mode_number(const std::string& prefix) {
  const std::string m = mode();
  if (!m.starts_with(prefix)) return std::nullopt;
  return std::strtol(m.c_str() + prefix.size(), nullptr, 10);
}

// The command line our program builds, and nothing else.
struct Args {
  unsigned port = 0;
  std::string model;
};

std::optional<Args> parse(int argc, char** argv, std::string& why) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::size_t i = 0;
  auto take = [&](const std::string& prefix) -> std::optional<std::string> {
    if (i < a.size() && a[i].starts_with(prefix)) return a[i++].substr(prefix.size());
    why = "expected " + prefix + " at argument " + std::to_string(i + 1);
    return std::nullopt;
  };
  Args out;
  auto port = take("--port=");
  if (!port) return std::nullopt;
  out.port = static_cast<unsigned>(std::strtoul(port->c_str(), nullptr, 10));
  auto threads = take("--num-threads=");
  if (!threads) return std::nullopt;
  for (const char* fixed : {"--num-work-threads=1", "--max-batch-size=1", "--max-utterance-length=600"}) {
    if (i >= a.size() || a[i] != fixed) {
      why = std::string("expected ") + fixed;
      return std::nullopt;
    }
    ++i;
  }
  auto log = take("--log-file=");
  if (!log) return std::nullopt;
  g_log_path = *log;
  if (i < a.size() && a[i].starts_with("--tokens=")) ++i;
  if (i < a.size() && a[i].starts_with("--sense-voice-model=")) {
    out.model = a[i++].substr(20);
    if (!take("--sense-voice-language=auto")) return std::nullopt;
  } else if (i < a.size() && a[i].starts_with("--paraformer=")) {
    out.model = a[i++].substr(13);
  } else if (i < a.size() && a[i].starts_with("--whisper-encoder=")) {
    out.model = a[i++].substr(18);
    if (!take("--whisper-decoder=")) return std::nullopt;
    if (i >= a.size() || a[i] != "--whisper-task=transcribe") {
      why = "expected --whisper-task=transcribe";
      return std::nullopt;
    }
    ++i;
  } else {
    why = "no model argument";
    return std::nullopt;
  }
  if (i != a.size()) {
    why = "unexpected argument " + a[i];
    return std::nullopt;
  }
  if (out.port == 0 || out.port > 65535) {
    why = "bad port";
    return std::nullopt;
  }
  return out;
}

struct Model {
  std::string engine;
  std::string text;
};

std::optional<Model> load_model(const std::string& path, std::string& why) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("engine") || !j["engine"].is_string()) {
    why = "model file is not a model of ours: " + path;
    return std::nullopt;
  }
  Model m{j["engine"].get<std::string>(), j.value("text", std::string())};
  if (m.engine != "fixed") {
    why = "engine " + m.engine + " is not built into this stand-in";
    return std::nullopt;
  }
  return m;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void session(tcp::socket socket, const Model& model) {
  try {
    ws::stream<tcp::socket> stream(std::move(socket));
    stream.accept();
    std::string upload;
    beast::flat_buffer buffer;
    int messages = 0;
    for (;;) {
      stream.read(buffer);
      std::string msg = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      ++messages;
      log_line("message " + std::to_string(messages) + " size " + std::to_string(msg.size()));
      if (!stream.got_binary()) continue;
      upload += msg;
      if (upload.size() >= 8 && upload.size() >= 8 + static_cast<std::size_t>(le32(upload, 4))) break;
    }
    const std::string m = mode();
    if (m == "close-early") {
      stream.close(ws::close_code::normal);
      return;
    }
    if (auto ms = mode_number("slow-reply=")) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    if (m == "ping-first") stream.ping({});
    std::string reply;
    if (m == "reply-error") {
      reply = R"({"error":"stand-in failure"})";
    } else if (m == "reply-empty") {
      reply = "   ";
    } else if (m == "reply-plain") {
      reply = "  " + model.text + "  ";
    } else {
      reply = nlohmann::json{{"text", model.text}, {"lang", "<|en|>"}}.dump();
    }
    stream.text(true);
    stream.write(asio::buffer(reply));
    // "Done", then the client's close.
    for (;;) {
      stream.read(buffer);
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
    // the client went away: the session ends, the server stays
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto args = parse(argc, argv, why);
  std::string line = "argv:";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  log_line(line);
  if (!args) {
    log_line("bad command line: " + why);
    return 2;
  }
  const std::string m = mode();
  if (m == "ignore-sigterm") ::signal(SIGTERM, SIG_IGN);
  if (m == "exit-at-once") {
    log_line("A");
    log_line("B");
    log_line("C");
    return 3;
  }
  auto model = load_model(args->model, why);
  if (!model) {
    log_line(why);
    return 1;
  }
  if (m == "never-listen") {
    for (;;) ::pause();
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(args->port)));
    log_line("listening on 127.0.0.1:" + std::to_string(args->port));
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread(session, std::move(socket), *model).detach();
    }
  } catch (const std::exception& e) {
    log_line(std::string("server failed: ") + e.what());
    return 1;
  }
}
