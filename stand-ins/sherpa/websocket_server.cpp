// sherpa-onnx-offline-websocket-server, as our program starts and speaks to it: the exact
// command line (anything else: a log line and exit 2), a WebSocket on 127.0.0.1 that
// takes "header + float32 samples" uploads and answers one JSON text per upload, then
// "Done" and a close. It stays up between sessions and ends on SIGTERM.
//
// The model file it is pointed at is a JSON of ours: {"engine":"fixed","text":"..."}
// answers that text to every upload; {"engine":"pocketsphinx", "hmm"?, "dict"?, and "lm"
// or "phrases": [...]} decodes each upload with pocketsphinx, with the general language
// model or a grammar of exactly those phrases (synthetic speech defeats the general
// model; a grammar gets test phrases right). SHERPA_STANDIN_MODE switches faults on.
#include <pocketsphinx.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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

// Checks the command line, loads one model and then accepts WebSocket clients for as long as the
// process lives. main hands each connection to a detached thread running session, which gathers an
// upload, has it decoded, replies and waits for the client to close. The threads share the
// pocketsphinx decoder and the log, each behind its own mutex. parse must run before anything is
// to reach the log file, because it is what sets g_log_path.
std::mutex g_log_mutex;
// Written once, by parse, before any session thread exists, so later reads need no further care.
// It is empty until --log-file= has been reached.
std::string g_log_path;

// Before the path is known lines go to stderr: a wrong --port= is reported there, a wrong model
// argument in the file. The file is opened and closed for each line, so a reader sees a line as
// soon as it is logged.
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

// With the prefix "slow-reply=", a mode of "slow-reply=250" gives 250. Another mode gives nothing,
// and a prefix without digits after it gives 0.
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

// Walks the arguments strictly in order with i, which moves on only when one matches. On failure
// the result is empty and why says what was expected.
std::optional<Args> parse(int argc, char** argv, std::string& why) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::size_t i = 0;
  // On a match returns what follows the prefix and steps on: "--port=6006" gives "6006". Otherwise
  // i stays where it is, and why counts positions from 1.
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
    // Compared whole and not by prefix, so "--max-batch-size=10" is refused.
    if (i >= a.size() || a[i] != fixed) {
      why = std::string("expected ") + fixed;
      return std::nullopt;
    }
    ++i;
  }
  auto log = take("--log-file=");
  if (!log) return std::nullopt;
  g_log_path = *log;
  // Optional, and its value is not kept; the engine argument that follows names the model file.
  if (i < a.size() && a[i].starts_with("--tokens=")) ++i;
  if (i < a.size() && a[i].starts_with("--sense-voice-model=")) {
    out.model = a[i++].substr(20);
    if (!take("--sense-voice-language=auto")) return std::nullopt;
  } else if (i < a.size() && a[i].starts_with("--paraformer=")) {
    out.model = a[i++].substr(13);
  } else if (i < a.size() && a[i].starts_with("--whisper-encoder=")) {
    out.model = a[i++].substr(18);
    // The decoder must be given, but only the encoder's path is kept as the model.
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
  // strtoul gives 0 for text that is not a number, so "--port=abc" ends here too. The upper bound
  // keeps main's cast to 16 bits exact.
  if (out.port == 0 || out.port > 65535) {
    why = "bad port";
    return std::nullopt;
  }
  return out;
}

constexpr const char* kSphinxModels = "/usr/share/pocketsphinx/model/en-us";

// One pocketsphinx decoder, loaded once; sessions take turns on it.
class Sphinx {
 public:
  // Copes with a load that stopped halfway: each member stays null or empty until its own step has
  // succeeded.
  ~Sphinx() {
    if (ps_) ps_free(ps_);
    if (config_) cmd_ln_free_r(config_);
    if (!grammar_.empty()) ::unlink(grammar_.c_str());
  }
  // Builds the configuration and the decoder from the model's JSON. On false, why holds the reason
  // and the object must not be used for decode.
  bool load(const nlohmann::json& j, std::string& why) {
    auto text = [&](const char* key, std::string fallback) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
    };
    const std::string hmm = text("hmm", std::string(kSphinxModels) + "/en-us");
    const std::string dict = text("dict", std::string(kSphinxModels) + "/cmudict-en-us.dict");
    std::string lm_flag = "-lm", lm = text("lm", std::string(kSphinxModels) + "/en-us.lm.bin");
    if (j.contains("phrases")) {
      if (!j["phrases"].is_array() || j["phrases"].empty()) {
        why = "phrases must be a non-empty array";
        return false;
      }
      std::string g = "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = ";
      for (std::size_t i = 0; i < j["phrases"].size(); ++i) {
        if (!j["phrases"][i].is_string()) {
          why = "phrases must be texts";
          return false;
        }
        // Joins the phrases as alternatives: "stop" and "what time is it" become stop | what time
        // is it, and nothing else can be recognised.
        g += (i ? " | " : "") + j["phrases"][i].get<std::string>();
      }
      g += ";\n";
      char path[] = "/tmp/sherpa-standin-grammar-XXXXXX";
      int fd = ::mkstemp(path);
      if (fd < 0 || ::write(fd, g.data(), g.size()) != static_cast<ssize_t>(g.size())) {
        why = "cannot write the grammar";
        if (fd >= 0) ::close(fd);
        return false;
      }
      ::close(fd);
      // Set only once the file is written and before the beams are chosen, because both they and
      // the destructor go by whether grammar_ is empty.
      grammar_ = path;
      // The grammar takes the language model's place, so an "lm" key is ignored when phrases are
      // given.
      lm_flag = "-jsgf";
      lm = grammar_;
    }
    // A grammar is small: wide beams cost little there and keep a short phrase from being
    // pruned away (espeak-ng's "what time is it" is, with the default beams).
    const char* beam = grammar_.empty() ? "1e-48" : "1e-80";
    const char* wbeam = grammar_.empty() ? "7e-29" : "1e-60";
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), lm_flag.c_str(),
                          lm.c_str(), "-beam", beam, "-wbeam", wbeam, "-logfn", "/dev/null", nullptr);
    if (config_ != nullptr) ps_ = ps_init(config_);
    if (config_ == nullptr || ps_ == nullptr) {
      why = "pocketsphinx could not load " + hmm;
      return false;
    }
    return true;
  }
  std::string decode(const std::vector<float>& samples) {
    std::vector<int16> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Clamped first, because converting a float outside the 16-bit range is undefined. 0.5
      // becomes 16383, and 1.5 is held at 32767.
      float v = std::clamp(samples[i], -1.0f, 1.0f);
      pcm[i] = static_cast<int16>(v * 32767.0f);
    }
    // Taken after the conversion, which touches no shared state, and held until the hypothesis has
    // been copied into the returned string: its text belongs to the decoder, and the next
    // session's utterance would replace it.
    std::lock_guard lock(mutex_);
    ps_start_utt(ps_);
    ps_process_raw(ps_, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    int32 score = 0;
    // Null when nothing was recognised, which becomes an empty text.
    const char* hyp = ps_get_hyp(ps_, &score);
    return hyp ? hyp : "";
  }

 private:
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* ps_ = nullptr;
  std::string grammar_;
  std::mutex mutex_;
};

// Copying a Model copies the pointer, so the sessions share one decoder. sphinx is null for the
// fixed engine, and session tells the two apart by that.
struct Model {
  std::string engine;
  std::string text;
  std::shared_ptr<Sphinx> sphinx;
};

std::optional<Model> load_model(const std::string& path, std::string& why) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  // Parsing without exceptions gives a discarded value for bad JSON. A file that cannot be opened
  // reads as empty text and ends in the same refusal.
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("engine") || !j["engine"].is_string()) {
    why = "model file is not a model of ours: " + path;
    return std::nullopt;
  }
  Model m{j["engine"].get<std::string>(), j.value("text", std::string()), nullptr};
  if (m.engine == "pocketsphinx") {
    m.sphinx = std::make_shared<Sphinx>();
    if (!m.sphinx->load(j, why)) return std::nullopt;
    return m;
  }
  if (m.engine != "fixed") {
    why = "engine " + m.engine + " is not built into this stand-in";
    return std::nullopt;
  }
  return m;
}

// The samples of an upload: u32 rate, u32 byte count, then float32 LE.
std::vector<float> upload_samples(const std::string& upload) {
  // Needs at least 8 bytes, or the subtraction would wrap; session's loop sees to that. An upload
  // of 24 bytes gives 4 samples.
  std::vector<float> out((upload.size() - 8) / 4);
  std::memcpy(out.data(), upload.data() + 8, out.size() * 4);
  return out;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
  // Each byte passes through unsigned char, since a plain char of 0x80 or more would be
  // sign-extended into the higher bits. The bytes 00 7D 00 00 give 32000.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Blocks on its own thread, so a slow client holds up only itself. Any failure of the connection
// leaves by exception and ends just this session.
void session(tcp::socket socket, const Model& model) {
  try {
    ws::stream<tcp::socket> stream(std::move(socket));
    stream.auto_fragment(false);  // a frame in one write
    stream.accept();
    std::string upload;
    beast::flat_buffer buffer;
    int messages = 0;
    for (;;) {
      stream.read(buffer);
      std::string msg = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the old one and counted twice in
      // upload.
      buffer.consume(buffer.size());
      ++messages;
      log_line("message " + std::to_string(messages) + " size " + std::to_string(msg.size()));
      // Text messages are numbered and logged but add nothing to the upload.
      if (!stream.got_binary()) continue;
      upload += msg;
      // The first test keeps le32 inside the string while the header is still arriving. A byte
      // count of 16 is complete at 24 bytes, however the client splits them into messages.
      if (upload.size() >= 8 && upload.size() >= 8 + static_cast<std::size_t>(le32(upload, 4))) break;
    }
    const std::string m = mode();
    // The faults start here, after the whole upload has been taken in, so the client has sent
    // everything before it sees one.
    if (m == "close-early") {
      stream.close(ws::close_code::normal);
      return;
    }
    if (auto ms = mode_number("slow-reply=")) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    if (m == "ping-first") stream.ping({});
    std::string text = model.text;
    if (model.sphinx) text = model.sphinx->decode(upload_samples(upload));
    std::string reply;
    if (m == "reply-error") {
      reply = R"({"error":"stand-in failure"})";
    } else if (m == "reply-empty") {
      reply = "   ";
    } else if (m == "reply-plain") {
      // The text itself between spaces, not wrapped in JSON.
      reply = "  " + text + "  ";
    } else {
      reply = nlohmann::json{{"text", text}, {"lang", "<|en|>"}}.dump();
    }
    stream.text(true);
    stream.write(asio::buffer(reply));
    // "Done", then the client's close.
    for (;;) {
      // The loop has no exit of its own: once the client closes, read throws and the catch below
      // ends the session.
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
  // Logged after parse, so it lands in the log file if that argument was reached, even when a
  // later one was wrong.
  std::string line = "argv:";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  log_line(line);
  if (!args) {
    log_line("bad command line: " + why);
    return 2;
  }
  const std::string m = mode();
  // Set before the model is loaded, so SIGTERM is ignored from here on, in never-listen mode as
  // well.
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
    // pause returns after a handled signal, hence the loop. The process stays alive with its port
    // closed.
    for (;;) ::pause();
  }
  try {
    asio::io_context io;
    // Opens, binds and listens in one step and throws when the port is taken, which ends in
    // "server failed" and exit code 1.
    tcp::acceptor acceptor(io,
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(args->port)));
    // Logged only once the port is open, so whoever waits for this line can connect at once.
    log_line("listening on 127.0.0.1:" + std::to_string(args->port));
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      socket.set_option(tcp::no_delay(true));
      // The thread owns the socket and its own copy of the Model. It is detached because nothing
      // waits for a session to end.
      std::thread(session, std::move(socket), *model).detach();
    }
  } catch (const std::exception& e) {
    log_line(std::string("server failed: ") + e.what());
    return 1;
  }
}
