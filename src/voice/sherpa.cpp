// The resident recognition worker: start or reuse, the loopback WebSocket exchange.
#include "voice/sherpa.h"
#include "voice/async_step.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sched.h>

#include <cstring>
#include <thread>

namespace ostrel::voice {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kLog = "ostrelai_lib::voice::sherpa";
// The first message carries the 8-byte header plus 327,680 bytes of audio, so later ones are
// exactly 8 bytes shorter. 327,680 bytes are 81,920 floats, or 5.12 seconds at 16 kHz, and no
// sample is split between messages.
constexpr std::size_t kFirstMessage = 327'688;
constexpr std::size_t kLaterMessage = 327'680;

unsigned asr_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has. Pinned to 2 of 16 CPUs gives 2 threads, all 16 give 4, and an unknown count of 0 gives 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  return n == 0 ? 2 : std::min(n, 4u);
}

// A substring match in list order: if several names contain the word, the earlier entry wins.
std::optional<std::string> first_file(const AsrModelEntry& e, std::string_view word) {
  for (const auto& f : e.files) {
    if (f.name.find(word) != std::string::npos) return f.name;
  }
  return std::nullopt;
}

std::string tail_reversed(const fs::path& log) {
  auto text = core::read_file(log, 4 << 20);
  if (!text) return "";
  auto lines = core::split_lines(*text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  // Newest line first, at most three: a log ending in a, b, c, d gives "d | c | b".
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) {
    out += (i ? " | " : "") + std::string(lines[lines.size() - 1 - i]);
  }
  return std::string(core::trim(out));
}

// A started worker that is not going to be registered: asked to end, then made to.
void end_child(core::Child& child) {
  (void)child.kill(SIGTERM);
  // A failed wait is treated like an expired grace period, so the child gets SIGKILL in both
  // cases.
  auto done = child.wait_for(worker_timings().term_grace);
  if (!done || !*done) (void)child.kill(SIGKILL);
}

// Shifts instead of copying memory, so the bytes come out little-endian on any host.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::expected<WavSamples, std::string> read_wav_samples(const fs::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("读 wav 失败: {}", core::os_error_text(bytes.error().value())));
  return parse_wav_samples(*bytes);
}

// Walks the chunk list once and decodes only afterwards, so fmt and data may come in either order
// and unknown chunks are skipped. If a chunk is repeated, the last one counts.
std::expected<WavSamples, std::string> parse_wav_samples(std::string_view b) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return std::unexpected("不是合法 WAV（缺 RIFF/WAVE 头）");
  }
  // 12 bytes of RIFF header plus 8 of chunk header: anything shorter can't hold even an empty
  // chunk.
  if (b.size() < 20) return std::unexpected("WAV 里没有 data 段");
  std::optional<std::string_view> data;
  std::uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  // The position is 64-bit, so adding a chunk size near 4 GiB can't wrap round and send the loop
  // backwards.
  for (std::uint64_t at = 12; at + 8 <= b.size();) {
    const std::string_view id = b.substr(at, 4);
    const std::uint64_t size = u32(at + 4);
    const std::uint64_t start = at + 8;
    // Clipped to the end of the file: a data chunk that claims more than is there yields the
    // samples that are present.
    const std::string_view body = b.substr(start, std::min<std::uint64_t>(size, b.size() - start));
    if (id == "data") {
      data = body;
    } else if (id == "fmt ") {
      // The clipped length is checked before the fixed offsets are read, which keeps u16 and u32
      // inside the buffer.
      if (body.size() < 16) return std::unexpected("WAV fmt 段太短");
      format = u16(start);
      channels = u16(start + 2);
      rate = u32(start + 4);
      bits = u16(start + 14);
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: a 5-byte chunk at 12
    // puts the next at 12 + 8 + 5 + 1 = 26.
    at = start + size + (size % 2);
  }
  if (!data) return std::unexpected("WAV 里没有 data 段");
  // A file without a fmt chunk also ends here, reported as 0 channels.
  if (channels != 1) return std::unexpected(fmt::format("只支持单声道，实际 {} 声道", channels));
  if (rate != 16000) return std::unexpected(fmt::format("只支持 16kHz，实际 {}Hz", rate));
  WavSamples out;
  if (format == 1 && bits == 16) {
    // An odd byte at the end is dropped, as it is no full sample.
    for (std::size_t i = 0; i + 2 <= data->size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<unsigned char>((*data)[i]) | static_cast<unsigned char>((*data)[i + 1]) << 8));
      // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      out.samples.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
    }
  } else if (format == 3 && bits == 32) {
    for (std::size_t i = 0; i + 4 <= data->size(); i += 4) {
      float f = 0;
      // Copied rather than cast, because the chunk body has no guaranteed float alignment.
      std::memcpy(&f, data->data() + i, 4);
      out.samples.push_back(f);
    }
  } else {
    return std::unexpected(fmt::format("不支持的 WAV 编码：format={} bits={}（需要 PCM16 或 float32）", format, bits));
  }
  out.seconds = static_cast<double>(out.samples.size()) / 16000.0;
  return out;
}

// Hands out the one shared instance by mutable reference, so a change to it applies to every later
// wait in the process.
WorkerTimings& worker_timings() {
  static WorkerTimings t;
  return t;
}

std::expected<std::vector<std::string>, std::string> worker_command_line(const AsrModelEntry& e,
                                                                         const fs::path& program, std::uint16_t port) {
  const fs::path dir = asr_models_dir() / e.id;
  std::vector<std::string> argv{program.string(),
                                fmt::format("--port={}", port),
                                fmt::format("--num-threads={}", asr_thread_count()),
                                "--num-work-threads=1",
                                "--max-batch-size=1",
                                "--max-utterance-length=600",
                                "--log-file=" + (logs_dir() / "sherpa-asr.log").string()};
  for (const auto& f : e.files) {
    // Matches the end of the name, so a prefixed file such as "small-tokens.txt" is found too.
    if (f.name.ends_with("tokens.txt")) {
      argv.push_back("--tokens=" + (dir / f.name).string());
      break;
    }
  }
  switch (e.engine) {
    case EngineKind::SenseVoice: {
      auto m = first_file(e, "model");
      if (!m) return std::unexpected("清单里没有 SenseVoice 模型文件");
      argv.push_back("--sense-voice-model=" + (dir / *m).string());
      argv.push_back("--sense-voice-language=auto");
      break;
    }
    case EngineKind::Paraformer: {
      auto m = first_file(e, "model");
      if (!m) return std::unexpected("清单里没有 Paraformer 模型文件");
      argv.push_back("--paraformer=" + (dir / *m).string());
      break;
    }
    case EngineKind::Whisper: {
      auto enc = first_file(e, "encoder");
      if (!enc) return std::unexpected("清单里没有 Whisper encoder");
      auto dec = first_file(e, "decoder");
      if (!dec) return std::unexpected("清单里没有 Whisper decoder");
      argv.push_back("--whisper-encoder=" + (dir / *enc).string());
      argv.push_back("--whisper-decoder=" + (dir / *dec).string());
      argv.push_back("--whisper-task=transcribe");
      break;
    }
  }
  return argv;
}

// Lays out sample rate, audio byte count and float32 samples as one buffer, then cuts it. Ten
// seconds give 160,000 samples and 640,008 bytes, sent as 327,688 and then 312,320.
std::vector<std::string> upload_messages(const WavSamples& s) {
  std::string buffer;
  buffer.reserve(8 + s.samples.size() * 4);
  put_le32(buffer, s.sample_rate);
  put_le32(buffer, static_cast<std::uint32_t>(s.samples.size() * 4));
  for (float f : s.samples) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    put_le32(buffer, bits);
  }
  std::vector<std::string> out;
  // Empty audio still produces one message, holding just the 8-byte header.
  std::size_t at = std::min(buffer.size(), kFirstMessage);
  out.push_back(buffer.substr(0, at));
  while (at < buffer.size()) {
    out.push_back(buffer.substr(at, kLaterMessage));
    at += kLaterMessage;
  }
  return out;
}

// A "text" string wins over "error". Any other non-empty reply, whether plain text or JSON with
// neither string, is returned whole as the transcript without a language. An empty "text" is a
// success; only a blank reply is an error.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> interpret_reply(std::string_view reply) {
  const std::string trimmed(core::trim(reply));
  auto j = core::parse_json(trimmed);
  if (j && j->is_object()) {
    if (auto t = j->find("text"); t != j->end() && t->is_string()) {
      std::optional<std::string> lang;
      if (auto l = j->find("lang"); l != j->end() && l->is_string()) {
        std::string v = l->get<std::string>();
        // Strips the marker characters from both ends only: "<|zh|>" becomes "zh", and a tag made
        // of nothing else leaves the language unset.
        auto strip = [](char c) { return c == '<' || c == '>' || c == '|'; };
        while (!v.empty() && strip(v.front())) v.erase(v.begin());
        while (!v.empty() && strip(v.back())) v.pop_back();
        if (!v.empty()) lang = v;
      }
      return std::pair{std::string(core::trim(t->get<std::string>())), lang};
    }
    if (auto e = j->find("error"); e != j->end() && e->is_string()) {
      return std::unexpected(fmt::format("识别服务报错：{}", e->get<std::string>()));
    }
  }
  if (trimmed.empty()) return std::unexpected("识别结果为空");
  return std::pair{trimmed, std::optional<std::string>()};
}

std::optional<WorkerRegistration> live_worker_registration(std::string_view model_id) {
  auto r = read_worker_registration(model_id);
  // The record alone proves nothing, since the worker may have died and its port or pid may now
  // belong to another process. The port must answer and the pid must check out as well.
  if (!r || !probe_worker_port(r->port) || !is_our_worker(r->pid, r->port)) return std::nullopt;
  return r;
}

std::string local_and_cloud_unavailable_error(std::string_view reason) {
  return fmt::format(
      "本机识别不可用：{}；云端也未配置/不可用：{}（本机可在设置→语音交互里下载运行库/模型；云端可在「模型配置→能力密钥」填 asr key）",
      reason, "云端识别不可用（minimax: 未配置 asr/minimax；dashscope: 未配置 asr/dashscope）");
}

std::expected<WorkerTranscript, std::string> transcribe_with_worker(const AsrModelEntry& entry,
                                                                    const WavSamples& samples) {
  // Held until the function returns, through start-up and recognition. Two calls for one model
  // therefore can't both find no worker and start two.
  std::lock_guard lock(worker_lock());
  WorkerTranscript out;
  out.model_id = entry.id;
  out.engine = engine_text(entry.engine);

  if (auto live = live_worker_registration(entry.id)) {
    // Read afresh because the copy in live dates from before the probes. If the record is gone or
    // can't be written, the worker is used all the same.
    if (auto again = read_worker_registration(entry.id)) {
      again->last_used_ms = core::wall_clock_ms();
      if (auto w = write_worker_registration(*again); !w) {
        log::warn(kLog, "语音 last_used 刷新失败（{}）: {}", entry.id, w.error());
      }
    }
    out.pid = live->pid;
    out.port = live->port;
    out.reused = true;
  } else {
    // Whatever record exists failed the live check, so it goes before a new worker starts; a start
    // that then fails leaves no old entry behind.
    if (auto stale = worker_registration_path(entry.id)) {
      std::error_code ec;
      fs::remove(*stale, ec);
    }
    auto dir = locate_sherpa_runtime_dir();
    auto program = dir ? find_asr_server_binary_in(*dir) : std::nullopt;
    if (!program) {
      return std::unexpected(fmt::format(
          "找不到 sherpa-onnx 运行库（{}）。把静态包放到 ~/.ostrelai/runtime/sherpa-onnx/，或设置 OSTRELAI_SHERPA_BIN_DIR",
          kWorkerProgram));
    }
    if (!asr_model_installed(entry.id)) return std::unexpected(fmt::format("模型未安装：{}", entry.id));
    OSTREL_TRY(port, pick_free_port());
    std::error_code ec;
    // Has to precede the spawn: the worker's standard streams go to null, so its log file here is
    // what tail_reversed can quote if it dies.
    fs::create_directories(logs_dir(), ec);
    OSTREL_TRY(argv, worker_command_line(entry, *program, *port));
    core::SpawnSpec spec;
    spec.argv = std::move(*argv);
    spec.in = spec.out = spec.err = core::Stdio::null();
    spec.new_session = true;  // outlives this program: its own session, no parent-death signal
    auto child = core::spawn(spec);
    if (!child) return std::unexpected(fmt::format("启动常驻识别进程失败: {}", child.error().os_text()));
    const auto started = std::chrono::steady_clock::now();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    for (;;) {
      // Both tests are needed: an answering port could belong to some other process, and our pid
      // may exist well before it listens.
      if (probe_worker_port(*port) && is_our_worker(pid, *port)) break;
      // Catches a worker that quits during start-up at once, instead of polling until the ready
      // limit.
      if (auto exited = child->try_wait(); exited && *exited) {
        return std::unexpected(fmt::format("常驻识别进程启动即退出（{}）：{}", (*exited)->text(),
                                           tail_reversed(logs_dir() / "sherpa-asr.log")));
      }
      if (std::chrono::steady_clock::now() - started > worker_timings().ready) {
        end_child(*child);
        return std::unexpected("常驻识别进程 90 秒内没就绪（大模型首次加载可能更久）");
      }
      std::this_thread::sleep_for(worker_timings().ready_poll);
    }
    // Taken after the worker is ready, so model loading doesn't count as idle time. The one
    // reading is stored both in seconds and in milliseconds.
    const std::uint64_t now = core::wall_clock_ms();
    WorkerRegistration r{entry.id,
                         std::string(engine_text(entry.engine)),
                         *port,
                         pid,
                         now / 1000,
                         (asr_models_dir() / entry.id).string(),
                         core::utf8_lossy(program->string()),
                         now,
                         0};
    if (auto w = write_worker_registration(r); !w) {
      end_child(*child);  // unregistered, nothing could find or stop it later
      return std::unexpected(w.error());
    }
    // From here on, later calls find the worker through its registration and not through this
    // child object.
    child->detach_reaped();
    out.pid = pid;
    out.port = *port;
    out.reused = false;
  }
  out.cold_start = !out.reused;

  if (auto t = touch_worker_registration(entry.id, +1, core::wall_clock_ms()); !t) {
    log::warn(kLog, "语音 in_flight+1 失败（{}）: {}", entry.id, t.error());
  }
  // Declared before the socket, so on every return path the socket is destroyed first and the
  // guard after it.
  InFlightGuard guard(entry.id);

  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  // Started after any cold start, so infer_secs leaves out model loading but includes connecting
  // and uploading.
  const auto t0 = std::chrono::steady_clock::now();
  // One deadline spans both the TCP connect and the handshake, as it is not renewed between them.
  beast::get_lowest_layer(ws).expires_after(worker_timings().connect);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), out.port);
  auto ec = run_step(io, [&](auto done) { beast::get_lowest_layer(ws).async_connect(endpoint, done); });
  if (!ec) ec = run_step(io, [&](auto done) { ws.async_handshake(fmt::format("127.0.0.1:{}", out.port), "/", done); });
  if (ec == beast::error::timeout) return std::unexpected("连接常驻识别进程超时");
  if (ec) return std::unexpected(fmt::format("连接常驻识别进程失败: {}", ec.message()));

  // Lifts the connect deadline, which would otherwise cut off a long upload.
  beast::get_lowest_layer(ws).expires_never();
  ws.binary(true);
  for (const auto& m : upload_messages(samples)) {
    if (auto e = run_step(io, [&](auto done) { ws.async_write(asio::buffer(m), done); })) {
      return std::unexpected(fmt::format("发送音频失败: {}", e.message()));
    }
  }
  // Counted from the end of the upload: 5 seconds of audio wait up to 30, and 60 seconds wait up
  // to 120.
  const auto wait = std::chrono::duration<double>(std::max(2 * samples.seconds, 30.0));
  beast::get_lowest_layer(ws).expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  beast::flat_buffer buffer;
  ec = run_step(io, [&](auto done) { ws.async_read(buffer, done); });
  if (ec == beast::error::timeout) return std::unexpected("识别超时");
  // This is a proper WebSocket close; a connection that drops without one shows up as eof or reset
  // below.
  if (ec == websocket::error::closed) return std::unexpected("服务端提前关闭连接");
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return std::unexpected("服务端没有返回结果");
  if (ec) return std::unexpected(fmt::format("读结果失败: {}", ec.message()));
  out.infer_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string reply = core::utf8_lossy(beast::buffers_to_string(buffer.data()));

  // The goodbye is best effort: the reply is already copied out, so its results are ignored and
  // both steps share two seconds.
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
  ws.text(true);
  (void)run_step(io, [&](auto done) { ws.async_write(asio::buffer(std::string_view("Done")), done); });
  (void)run_step(io, [&](auto done) { ws.async_close(websocket::close_code::none, done); });

  // Interpreted only after the goodbye, so a reply that carries an error still closes the
  // connection in order.
  OSTREL_TRY(parsed, interpret_reply(reply));
  out.text = parsed->first;
  out.lang = parsed->second;
  // The floor keeps the division below defined for empty audio. Half a second of work on 10
  // seconds of audio gives an rtf of 0.05.
  out.audio_secs = std::max(samples.seconds, 0.001);
  out.rtf = out.infer_secs / out.audio_secs;
  return out;
}

}  // namespace ostrel::voice
