// The two cloud recognisers: MiniMax (one multipart upload) and DashScope (a realtime
// WebSocket task), and the dispatcher that tries them in that order.
#include "voice/async_step.h"
#include "voice/speech.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/providers.h"
#include "core/text.h"
#include "core/try.h"
#include "core/url.h"
#include "keys/keys.h"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ostrel::voice {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// 50 × 1,048,576 bytes. It is compared with the size of the audio file alone, and a file of
// exactly this size is accepted.
constexpr std::uint64_t kMinimaxLimit = 52'428'800;
// 1,600 samples of two bytes, or 100 ms at the 16,000 Hz announced in run-task. Being even, it
// never splits a sample between two frames.
constexpr std::size_t kFrameBytes = 3200;

// "----ostrelvoice" and the 32 hex digits of a fresh UUID, so each upload has its own
// (libcurl would write a boundary of its own making).
std::string minimax_boundary() {
  std::string id = core::uuid_v4();
  // A UUID has 36 characters, four of them hyphens. With the 15-character prefix the boundary
  // comes to 47, within the 70 that MIME allows.
  std::erase(id, '-');
  return "----ostrelvoice" + id;
}

// Builds the form by hand: each part opens with "--" and the boundary, and the last delimiter also
// ends in "--". The CRLF before that closing delimiter belongs to it and not to the audio. The
// extra 512 bytes of reserve cover the headers and delimiters, so appending a large recording does
// not reallocate. The file name sent is constant, whatever the local path is.
std::string minimax_body(std::string_view boundary, std::string_view audio) {
  std::string body;
  body.reserve(audio.size() + 512);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"model\"\r\n\r\n");
  body.append("asr-1.0\r\n");
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n");
  body.append("Content-Type: audio/wav\r\n\r\n");
  body.append(audio);
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

// Credentials in the address are refused: they would travel beside the key.
std::optional<core::UrlParts> split_url(std::string_view url) {
  auto p = core::parse_url(url);
  if (!p || p->has_credentials) return std::nullopt;
  return p;
}

// Groups the ways a peer can end the connection: a WebSocket close, a plain end of stream, a
// reset, and TLS ending without its closing message. The session reports them with the wording of
// the current step instead of as a read error.
bool connection_ended(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

// Gives an empty string when the event is missing or not a string. That matches none of the names
// compared against, so such a frame is passed over.
std::string event_of(const core::Json& j) {
  const auto p = core::Json::json_pointer("/header/event");
  if (!j.contains(p) || !j.at(p).is_string()) return "";
  return j.at(p).get<std::string>();
}

// The DashScope exchange over any WebSocket stream whose lowest layer is a tcp_stream.
template <typename Ws>
std::expected<CloudTranscript, std::string> dashscope_session(asio::io_context& io, Ws& ws, const WavSamples& samples,
                                                              SpeechClock::time_point t0, const std::string& task_id) {
  auto& tcp = beast::get_lowest_layer(ws);
  // The caller's connect deadline is still set on the stream. It is cleared here, or it would cut
  // off the writes that follow.
  tcp.expires_never();
  // Control messages are JSON in text frames and audio goes in binary frames, so the mode is
  // switched before and after the audio.
  ws.text(true);
  const std::string run = dashscope_run_task(task_id);
  if (auto ec = run_step(io, [&](auto done) { ws.async_write(asio::buffer(run), done); })) {
    return std::unexpected(fmt::format("发送 run-task 失败: {}", ec.message()));
  }
  // Reads until `wanted`; the text of the task-failed frame, or a failure text.
  struct Wait {
    std::string_view wanted, failed_prefix, ended, timed_out;
    std::chrono::milliseconds limit;
  };
  auto read_until = [&](const Wait& w, std::string* transcript) -> std::optional<std::string> {
    // One deadline covers the whole wait, and each read gets only what is left of it. With a limit
    // of 10 s, a frame arriving after 4 s leaves 6 s for the next, so a steady flow of unrelated
    // frames cannot extend the wait.
    const auto deadline = SpeechClock::now() + w.limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SpeechClock::now());
      if (left.count() <= 0) return std::string(w.timed_out);
      tcp.expires_after(left);
      beast::flat_buffer buffer;
      auto ec = run_step(io, [&](auto done) { ws.async_read(buffer, done); });
      if (ec == beast::error::timeout) return std::string(w.timed_out);
      if (connection_ended(ec)) return std::string(w.ended);
      if (ec) return fmt::format("读帧失败: {}", ec.message());
      // Frames that are binary, not JSON or not an object are ignored, and the loop goes on until
      // the deadline.
      if (!ws.got_text()) continue;
      const std::string frame = beast::buffers_to_string(buffer.data());
      auto j = core::parse_json(frame);
      if (!j || !j->is_object()) continue;
      const std::string event = event_of(*j);
      // A refusal ends either wait, whichever event was wanted. The frame is made valid UTF-8 and
      // shortened before it goes into the message.
      if (event == "task-failed")
        return fmt::format("{}{}", w.failed_prefix, summarize_response_text(core::utf8_lossy(frame)));
      if (event == w.wanted) return std::nullopt;
      if (transcript && event == "result-generated") {
        const auto p = core::Json::json_pointer("/payload/output/sentence/text");
        if (j->contains(p) && j->at(p).is_string()) *transcript += j->at(p).get<std::string>();
      }
    }
  };
  const auto& t = speech_timings();
  // Audio is sent only after the service has confirmed the task. No transcript pointer is passed,
  // as no text is collected in this step.
  if (auto e = read_until({"task-started", "DashScope 拒绝任务：", "DashScope 未回 task-started",
                           "等 task-started 超时", t.dashscope_start},
                          nullptr)) {
    return std::unexpected(*e);
  }
  // The last read left its deadline on the stream; it is lifted so that sending a long recording
  // is not cut short.
  tcp.expires_never();
  ws.binary(true);
  // Each write finishes before the next begins. The frames are copies made by substr, so they
  // outlive the temporary PCM string they were cut from.
  for (const auto& frame : dashscope_frames(pcm16_bytes(samples.samples))) {
    if (auto ec = run_step(io, [&](auto done) { ws.async_write(asio::buffer(frame), done); })) {
      return std::unexpected(fmt::format("推流失败: {}", ec.message()));
    }
  }
  ws.text(true);
  const std::string finish = dashscope_finish_task(task_id);
  if (auto ec = run_step(io, [&](auto done) { ws.async_write(asio::buffer(finish), done); })) {
    return std::unexpected(fmt::format("发送 finish-task 失败: {}", ec.message()));
  }
  // Allows twice the length of the audio, but not less than the configured minimum: 45 s of speech
  // gives 90,000 ms unless dashscope_result_min is larger.
  const auto result_limit =
      std::max(t.dashscope_result_min, std::chrono::milliseconds(static_cast<std::int64_t>(samples.seconds * 2000.0)));
  std::string transcript;
  if (auto e =
          read_until({"task-finished", "识别失败：", "连接在 task-finished 前关闭", "DashScope 识别超时", result_limit},
                     &transcript)) {
    return std::unexpected(*e);
  }
  const std::string text(core::trim(transcript));
  // Empty text is a failure here, so a recording without recognised speech ends as an error and
  // not as an empty transcript.
  if (text.empty()) return std::unexpected("DashScope 返回空文本");
  const double secs = std::max(0.0, std::chrono::duration<double>(SpeechClock::now() - t0).count());
  return CloudTranscript{text, secs};
}

// Refuses control characters other than tab, and DEL. A CR or LF in a key would end the header
// line and start another. The cast to unsigned char matters where char is signed: bytes of 0x80
// and up would otherwise be negative and count as below 0x20.
bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

// Reads the key file on each call. A file that cannot be read leaves both keys unset, and a blank
// entry counts as not configured. Values are trimmed, so stray whitespace around a key does not
// end up in the header.
CloudKeys load_cloud_asr_keys() {
  CloudKeys keys;
  auto file = keys::read_keys_file(core::data_root());
  if (!file) return keys;
  auto take = [&](const char* provider) -> std::optional<std::string> {
    auto it = file->keys.find({"asr", provider});
    if (it == file->keys.end() || core::trim(it->second).empty()) return std::nullopt;
    return std::string(core::trim(it->second));
  };
  keys.minimax = take("minimax");
  keys.dashscope = take("dashscope");
  return keys;
}

// Makes a reply fit on one line of an error message. The cut is by characters and not bytes, so a
// Chinese character is never split: 250 characters become the first 200 and an ellipsis.
std::string summarize_response_text(std::string_view text) {
  std::string s(core::trim(text));
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (core::char_count(s) > 200) return std::string(core::first_chars(s, 200)) + "…";
  return s;
}

// Encrypted schemes are accepted for any host, http and ws only for a loopback host. An address
// that does not parse or that carries credentials gives false. Both recognisers ask this before
// their key is sent.
bool clear_transport_allowed(std::string_view url) {
  auto p = split_url(url);
  if (!p) return false;
  if (p->scheme == "https" || p->scheme == "wss") return true;
  return (p->scheme == "http" || p->scheme == "ws") && core::is_loopback_host(p->host);
}

std::string minimax_stt_url() { return core::minimax_api_base() + "/speech_to_text"; }

// An empty variable counts as unset. An address taken from the environment gets the same scheme
// and transport checks in transcribe_dashscope as the built-in one.
std::string dashscope_ws_url() {
  const char* v = std::getenv("OSTRELAI_DASHSCOPE_WS_URL");
  return v != nullptr && *v != '\0' ? v : "wss://dashscope.aliyuncs.com/api-ws/v1/inference";
}

// Checks size, transport and key in turn, and sends only when all of them pass. Every failure
// comes back as text, which transcribe_cloud collects before trying the next provider.
std::expected<CloudTranscript, std::string> transcribe_minimax(const fs::path& wav, const std::string& key) {
  struct stat st{};
  if (::stat(wav.c_str(), &st) != 0) return std::unexpected(fmt::format("读音频失败: {}", core::os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is tested before the file is read, so an oversized recording is not loaded into
  // memory. The message uses whole units of 1,048,576 bytes: 73,400,320 bytes is reported as 70
  // MB.
  if (size > kMinimaxLimit) return std::unexpected(fmt::format("音频 {} MB 超过接口上限 50 MB", size / 1'048'576));
  auto file = core::read_file(wav);
  if (!file) return std::unexpected(fmt::format("读音频失败: {}", core::os_error_text(file.error())));
  // The clock starts after the file has been read, so the elapsed time covers the request and not
  // the disk.
  const auto t0 = SpeechClock::now();
  const std::string url = minimax_stt_url();
  if (!clear_transport_allowed(url)) {
    return std::unexpected(fmt::format("请求失败: 只用 https 发送密钥（明文 http 只允许本机回环地址）：{}", url));
  }
  if (!header_value_ok(key)) return std::unexpected("建客户端失败: key 含非法字符");
  // The same boundary must appear in the Content-Type header and in the body, or the server cannot
  // find the parts.
  const std::string boundary = minimax_boundary();
  core::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = speech_timings().minimax_request;
  req.headers = {{"authorization", "Bearer " + key}, {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = minimax_body(boundary, *file);
  *file = std::string();  // the body holds the only copy the request needs
  auto resp = core::http_send(req);
  if (!resp) return std::unexpected(fmt::format("请求失败: {}", resp.error().text()));
  // Invalid bytes are replaced first, so the parser and the error messages below work on valid
  // UTF-8.
  const std::string body = core::utf8_lossy(resp->body);
  if (resp->status < 200 || resp->status > 299) {
    const std::string_view reason = core::http_reason(resp->status);
    return std::unexpected(fmt::format("HTTP {} {}：{}", resp->status,
                                       reason.empty() ? "<unknown status code>" : reason,
                                       summarize_response_text(body)));
  }
  auto j = core::parse_json_described(body);
  if (!j) return std::unexpected(fmt::format("响应不是 JSON: {}", j.error()));
  if (j->is_object()) {
    // A reply with a 2xx status can still carry a failure in base_resp, so this is looked at
    // before the text. A missing block or a code of 0 lets the text through.
    if (auto br = j->find("base_resp"); br != j->end() && br->is_object()) {
      auto code = br->find("status_code");
      // An unsigned number above INT64_MAX does not fit the signed type used for the code, so it
      // is not taken as one.
      if (code != br->end() && code->is_number_integer() && code->get<std::int64_t>() != 0 &&
          !(code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        auto msg = br->find("status_msg");
        return std::unexpected(
            fmt::format("接口返回 {}：{}", code->get<std::int64_t>(),
                        msg != br->end() && msg->is_string() ? msg->get<std::string>() : "未知错误"));
      }
    }
    // An empty string is accepted as a result here, and transcribe_cloud then returns it without
    // asking DashScope.
    if (auto text = j->find("text"); text != j->end() && text->is_string()) {
      return CloudTranscript{std::string(core::trim(text->get<std::string>())),
                             std::chrono::duration<double>(SpeechClock::now() - t0).count()};
    }
  }
  return std::unexpected(fmt::format("响应里没有 text 字段：{}", summarize_response_text(body)));
}

// The format and sample rate announced here must agree with what is streamed: pcm16_bytes produces
// the samples and dashscope_frames cuts them. json::object() makes "input" appear as {}.
std::string dashscope_run_task(std::string_view task_id) {
  core::Json j{{"header", {{"action", "run-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
               {"payload",
                {{"task_group", "audio"},
                 {"task", "asr"},
                 {"function", "recognition"},
                 {"model", "paraformer-realtime-v2"},
                 {"parameters", {{"format", "pcm"}, {"sample_rate", 16000}}},
                 {"input", core::Json::object()}}}};
  return j.dump();
}

// Tells the service that no more audio follows. It must carry the task id used in run-task.
std::string dashscope_finish_task(std::string_view task_id) {
  core::Json j{{"header", {{"action", "finish-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
               {"payload", {{"input", core::Json::object()}}}};
  return j.dump();
}

// Turns samples in the range -1 to 1 into 16-bit little-endian PCM, whatever the byte order of the
// machine. 0.5 becomes 16383.5, is cut to 16383 (0x3FFF) and is written as FF 3F; -1.0 becomes
// -32767 and is written as 01 80. Louder samples are clamped.
std::string pcm16_bytes(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    // NaN is replaced by silence before the conversion, because clamp would pass it on and casting
    // it to an integer is undefined.
    const double v = std::isnan(s) ? 0.0 : std::clamp(static_cast<double>(s), -1.0, 1.0) * 32767.0;
    const auto i = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    out += static_cast<char>(static_cast<std::uint16_t>(i) & 0xff);
    out += static_cast<char>(static_cast<std::uint16_t>(i) >> 8);
  }
  return out;
}

// Cuts the PCM into pieces of kFrameBytes, the last one possibly shorter: 8,000 bytes give 3,200,
// 3,200 and 1,600. Empty input gives no frames.
std::vector<std::string> dashscope_frames(const std::string& pcm) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < pcm.size(); at += kFrameBytes) out.push_back(pcm.substr(at, kFrameBytes));
  return out;
}

// Reads the samples first, so a bad WAV file fails before any network traffic. It then checks
// address and key, connects, and hands the open stream to dashscope_session, which runs the task.
// The io_context belongs to this call alone, and the function blocks until the exchange is over.
std::expected<CloudTranscript, std::string> transcribe_dashscope(const fs::path& wav, const std::string& key) {
  OSTREL_TRY(samples, read_wav_samples(wav));
  const auto t0 = SpeechClock::now();
  const std::string task_id = core::uuid_v4();
  const std::string url = dashscope_ws_url();
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) {
    return std::unexpected(fmt::format("构造 websocket 请求失败: {}", "URL 不是 ws:// 或 wss://"));
  }
  if (!header_value_ok(key)) return std::unexpected("key 含非法字符: failed to parse header value");
  if (!clear_transport_allowed(url)) {
    return std::unexpected(
        fmt::format("连接 DashScope 失败: 只用 wss 发送密钥（明文 ws 只允许本机回环地址）：{}", url));
  }
  const auto& t = speech_timings();
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::error_code ec;
  auto endpoints = resolver.resolve(parts->host, parts->port, ec);
  if (ec) return std::unexpected(fmt::format("连接 DashScope 失败: {}", ec.message()));
  // An IPv6 host needs brackets, or its own colons could not be told from the one before the port.
  const std::string host_header = (parts->ipv6 ? "[" + parts->host + "]" : parts->host) + ":" + parts->port;
  // Adds the key to the upgrade request. The reference captured here stays valid because the
  // handshake completes within this function.
  auto decorate = [&key](websocket::request_type& req) { req.set(beast::http::field::authorization, "bearer " + key); };
  auto connect_failed = [](const beast::error_code& e) -> std::string {
    if (e == beast::error::timeout) return "连接 DashScope 超时";
    return fmt::format("连接 DashScope 失败: {}", e.message());
  };
  // The plain and the TLS stream are different types, so each branch sets up its own and the
  // shared exchange is a template.
  if (parts->scheme == "ws") {
    websocket::stream<beast::tcp_stream> ws(io);
    ws.set_option(websocket::stream_base::decorator(decorate));
    // Set once, so connecting and the WebSocket handshake share this single time budget.
    beast::get_lowest_layer(ws).expires_after(t.dashscope_connect);
    ec = run_step(io, [&](auto done) { beast::get_lowest_layer(ws).async_connect(endpoints, done); });
    if (!ec) ec = run_step(io, [&](auto done) { ws.async_handshake(host_header, parts->target, done); });
    if (ec) return std::unexpected(connect_failed(ec));
    return dashscope_session(io, ws, *samples, t0, task_id);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  // The server certificate must lead back to one of the system's trusted roots, or the TLS
  // handshake fails.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
  // The host name has to be set before the handshake, since a server with several sites uses it to
  // choose its certificate.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), parts->host.c_str())) {
    return std::unexpected("构造 websocket 请求失败: SNI");
  }
  // Checking the chain alone would accept a valid certificate issued for another host; this also
  // ties it to the name being connected to.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(parts->host));
  ws.set_option(websocket::stream_base::decorator(decorate));
  beast::get_lowest_layer(ws).expires_after(t.dashscope_connect);
  // The layers open from the bottom up: TCP, TLS, then WebSocket. Each step runs only if the one
  // before it succeeded, so `ec` keeps the first error.
  ec = run_step(io, [&](auto done) { beast::get_lowest_layer(ws).async_connect(endpoints, done); });
  if (!ec) ec = run_step(io, [&](auto done) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, done); });
  if (!ec) ec = run_step(io, [&](auto done) { ws.async_handshake(host_header, parts->target, done); });
  if (ec) return std::unexpected(connect_failed(ec));
  return dashscope_session(io, ws, *samples, t0, task_id);
}

// The first provider to succeed decides the result and the other is not asked. A provider without
// a key is noted as an error of its own, so the final message gives a reason for each of the two.
std::expected<TranscriptionResult, std::string> transcribe_cloud(const fs::path& wav, double audio_secs) {
  const CloudKeys keys = load_cloud_asr_keys();
  std::vector<std::string> errors;
  auto success = [&](const CloudTranscript& c, const char* provider) {
    TranscriptionResult r;
    r.text = c.text;
    r.engine = fmt::format("cloud:{}", provider);
    r.mode = "cloud";
    r.provider = provider;
    r.elapsed_secs = c.elapsed_secs;
    // Processing time divided by audio length: 3 s for a 12 s recording gives 0.25. The floor of
    // 0.001 s avoids dividing by zero when the length is unknown or nil.
    r.rtf = c.elapsed_secs / std::max(audio_secs, 0.001);
    return r;
  };
  if (keys.minimax) {
    auto r = transcribe_minimax(wav, *keys.minimax);
    if (r) return success(*r, "minimax");
    errors.push_back("minimax: " + r.error());
  } else {
    errors.emplace_back("minimax: 未配置 asr/minimax");
  }
  if (keys.dashscope) {
    auto r = transcribe_dashscope(wav, *keys.dashscope);
    if (r) return success(*r, "dashscope");
    errors.push_back("dashscope: " + r.error());
  } else {
    errors.emplace_back("dashscope: 未配置 asr/dashscope");
  }
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
  return std::unexpected(fmt::format("云端识别不可用（{}）", joined));
}

}  // namespace ostrel::voice
