/*
 * Keeps the canvas frames stored on disk and the frames held by the daemon in step over the
 * daemon's HTTP API. When the daemon starts, stored frames are pushed to it; a repeating pass
 * copies frames the other way, from daemon to disk. A page request goes through canvas_api, which
 * checks it, forwards it and then updates the store according to the answer's status. A read that
 * the daemon answers with 404 is served from the store instead. The two coroutines hand their disk
 * and HTTP work to run_blocking; the plain functions block their caller.
 */
#include "canvas_frames/canvas_daemon.h"

#include "canvas_frames/canvas_frames.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>

namespace ostrel::canvas_frames {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::canvas_frames";

bool success(long status) { return status >= 200 && status <= 299; }

// Both limits are the same 5 seconds, so waiting for a connection can use up the whole allowance
// of a call but not extend it.
brindlex::GatewayCall canvas_call() {
  brindlex::GatewayCall call;
  call.timeout = kCanvasRequestLimit;
  call.connect_timeout = kCanvasRequestLimit;
  return call;
}

// The id is inserted without any encoding, so it must already be a valid canvas id.
std::string frame_path(std::string_view id) { return fmt::format("{}/{}", kCanvasApiPrefix, id); }

// The daemon shows a frame of its own for the canvas: not empty, not a script.
bool shows_frame(const std::optional<DaemonFrame>& frame) {
  // A reply that could not be parsed arrives here as an empty optional and counts as showing
  // nothing.
  return frame && !frame->content.empty() && !is_eval_content_type(frame->content_type);
}

// The answer of a GET when it came back 2xx.
std::optional<std::string> get_ok(const brindlex::GatewayApi& api, std::string_view path) {
  auto response = api.get(path, canvas_call());
  if (!response) return std::nullopt;
  return std::move(response->body);
}

// Runs through the frames in the order given, one after the other. A frame that fails or is
// refused is logged and the next one is still tried; nothing is retried here. Only answers in the
// 2xx range are counted as restored.
void push_stored_frames(const brindlex::GatewayApi& api, const std::vector<StoredCanvasFrame>& frames) {
  std::size_t restored = 0;
  for (const StoredCanvasFrame& frame : frames) {
    const std::string path = frame_path(frame.id);
    // The daemon's own frame wins: a canvas that already shows content is left alone, so a replay
    // does not overwrite something newer with the stored copy. When this lookup fails, or finds an
    // empty or script frame, the stored frame is posted.
    if (auto current = get_ok(api, path); current && shows_frame(parse_daemon_frame(*current))) continue;
    core::OrderedJson body;
    body["content"] = frame.content;
    body["content_type"] = frame.content_type;
    auto response = api.send("POST", path, core::to_compact(body), canvas_call());
    if (!response) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 回灌失败",
                 {log::text("canvas", frame.id), log::text("error", response.error().text())});
    } else if (!success(response->status)) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 回灌被拒",
                 {log::text("canvas", frame.id), log::display("status", std::to_string(response->status))});
    } else {
      ++restored;
    }
  }
  log::event(log::Level::Info, kTarget, "canvas-frames: 运行时回灌完成",
             {log::display("restored", std::to_string(restored))});
}

// The newest history frame that is neither a script nor empty.
std::optional<DaemonFrame> newest_history_frame(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto frames = parsed->find("frames");
  if (frames == parsed->end() || !frames->is_array()) return std::nullopt;
  // Walks from the back because the last array entry is taken as the newest. With html, empty and
  // script entries in that order, the script and the empty one are passed over and the html one is
  // returned.
  for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
    if (!it->is_object()) continue;
    // The type is tested before the content, and a missing type counts as "html", so an untyped
    // entry is a candidate.
    std::string type = core::get_string(*it, "content_type").value_or("html");
    if (is_eval_content_type(type)) continue;
    std::optional<std::string> content = core::get_string(*it, "content");
    if (!content || content->empty()) continue;
    return DaemonFrame{std::move(type), std::move(*content)};
  }
  return std::nullopt;
}

// Lists the daemon's canvases and stores one frame for each. A list that cannot be fetched or read
// ends the pass; trouble with a single canvas only skips that canvas, and a later pass meets it
// again.
void backfill_pass(const brindlex::GatewayApi& api) {
  auto list = api.send("GET", kCanvasApiPrefix, std::nullopt, canvas_call());
  if (!list) return;
  auto parsed = core::parse_json(list->body);
  if (!parsed || !parsed->is_object()) return;
  auto canvases = parsed->find("canvases");
  if (canvases == parsed->end() || !canvases->is_array()) return;
  for (const core::Json& element : *canvases) {
    if (!element.is_string()) continue;
    const std::string id = element.get<std::string>();
    // The id becomes part of the request path: nothing but a valid id goes out.
    if (!validate_canvas_id(id)) continue;
    const std::string path = frame_path(id);
    auto current = get_ok(api, path);
    if (!current) continue;
    // The frame now on show is preferred. The history is asked for only when that frame is
    // missing, empty or a script, which saves a second request for an ordinary canvas.
    if (auto frame = parse_daemon_frame(*current); shows_frame(frame)) {
      persist_canvas_frame(id, frame->content_type, frame->content);
      continue;
    }
    auto history = get_ok(api, path + "/history");
    if (!history) continue;
    if (auto frame = newest_history_frame(*history)) persist_canvas_frame(id, frame->content_type, frame->content);
  }
}

// the page's canvas requests

// The path must stay a path of the canvas API on the daemon: no scheme or authority,
// no white space or control characters, no backslash, and no "." or ".." segment,
// also when percent-encoded (the daemon or a proxy may decode them).
bool well_formed_canvas_path(std::string_view path) {
  // These two checks cover the whole text, query included, so a query value with a literal "://"
  // is refused as well.
  if (path.find("://") != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  for (char c : path) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would otherwise be
    // negative, compare below 0x20 and be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  if (core::has_unicode_space(path)) return false;
  // The query is cut off before decoding, so dots and escaped backslashes in it are not judged.
  // Decoding comes before splitting so that "/api/canvas/%2e%2e/x" yields the segment ".." and an
  // escaped slash separates segments like a plain one.
  std::string decoded = core::percent_decode(path.substr(0, path.find('?')));
  if (decoded.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  // The bound is inclusive so that the last segment is handled even when it is empty. With no
  // further slash, end becomes the size and start the size plus one, which ends the loop.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment = std::string_view(decoded).substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// "/api/canvas" itself, or a path below it ("/api/canvas/…", "/api/canvas?…"); a
// longer first segment such as "/api/canvasfoo" is another endpoint of the daemon.
bool under_canvas_api(std::string_view path) {
  if (!path.starts_with(kCanvasApiPrefix)) return false;
  std::string_view rest = path.substr(kCanvasApiPrefix.size());
  // An empty rest must be tested first, since front() on an empty view is undefined.
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

// The canvas named by "/api/canvas/<id>" exactly; none for any other path.
std::optional<std::string> canvas_of_path(std::string_view path) {
  const std::string prefix = std::string(kCanvasApiPrefix) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // Everything after the prefix is validated as one id. A path for which this gives none is still
  // forwarded by canvas_api, but leaves the store untouched.
  if (!validate_canvas_id(rest)) return std::nullopt;
  return std::string(rest);
}

// Changes ASCII letters only and does not depend on the locale, so "delete" becomes "DELETE" and
// any other byte stays as it is.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The frame a POST body carries: {"content", "content_type"?} or [content, type].
std::optional<DaemonFrame> posted_frame(std::string_view body) {
  auto parsed = core::parse_json(body);
  // None here does not refuse the request: canvas_api forwards the body unchanged and just has no
  // frame to store.
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) {
    auto content = core::get_string(*parsed, "content");
    if (!content) return std::nullopt;
    return DaemonFrame{core::get_string(*parsed, "content_type").value_or("html"), std::move(*content)};
  }
  if (parsed->is_array() && parsed->size() == 2 && (*parsed)[0].is_string() && (*parsed)[1].is_string()) {
    // The array has the content first and the type second, the reverse of the field order in
    // DaemonFrame. Both are strings, so a swap would compile without complaint.
    return DaemonFrame{(*parsed)[1].get<std::string>(), (*parsed)[0].get<std::string>()};
  }
  return std::nullopt;
}

// Splits the milliseconds into whole seconds for the calendar and a remainder for the fraction:
// 1500 gives "1970-01-01T00:00:01.500Z". gmtime_r fills a local struct, so concurrent calls do not
// share a buffer.
std::string utc_millis_text(std::uint64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The stored frame in the daemon's reply shape, answered when the daemon lost it.
std::string disk_frame_answer(std::string_view id, const CachedCanvasFrame& frame) {
  // Uses the nesting that parse_daemon_frame reads, so a caller can treat both sources alike. The
  // "persisted-" prefix on the frame id marks an answer that came from disk.
  core::Json answer;
  answer["canvas_id"] = std::string(id);
  answer["frame"] = {{"content", frame.content},
                     {"content_type", frame.content_type},
                     {"frame_id", fmt::format("persisted-{}", frame.updated_at)},
                     {"timestamp", utc_millis_text(frame.updated_at)}};
  return core::to_compact(answer);
}

// True when the stored frame replaced the daemon's answer.
bool sync_after_answer(const std::string& id, const std::string& method, const std::optional<DaemonFrame>& posted,
                       CanvasApiAnswer& answer) {
  // The daemon's verdict comes first and the store follows it. A failure to store or trash is only
  // logged, because the daemon has already carried out the request and the page must see that
  // result.
  if (success(answer.status)) {
    if (method == "POST" && posted) {
      auto stored = canvas_frame_store(canvas_frames_dir(), id, posted->content_type, posted->content);
      if (!stored) {
        log::event(log::Level::Warn, kTarget, "画布帧落盘失败（推送本身已成功）",
                   {log::text("canvas", id), log::text("error", stored.error().text())});
      }
    } else if (method == "DELETE") {
      if (auto trashed = canvas_frame_trash(id); !trashed) {
        log::event(log::Level::Warn, kTarget, "画布帧删除同步失败",
                   {log::text("canvas", id), log::text("error", trashed.error())});
      }
    } else if (method == "GET") {
      if (auto frame = parse_daemon_frame(answer.body)) persist_canvas_frame(id, frame->content_type, frame->content);
    }
    return false;
  }
  // Other failures, such as a 500, say nothing about whether the canvas still exists, so they
  // neither touch the store nor get replaced by it.
  if (answer.status != 404) return false;
  if (method == "DELETE") {
    // The daemon no longer has it; the stored copy would bring it back at the next replay.
    if (auto trashed = canvas_frame_trash(id); !trashed) {
      log::event(log::Level::Warn, kTarget, "画布帧删除同步失败",
                 {log::text("canvas", id), log::text("error", trashed.error())});
    }
    return false;
  }
  // Only a read is answered from the stored copy: a refused write stays refused.
  if (method != "GET") return false;
  auto cached = canvas_frame_get(id);
  if (!cached) return false;
  log::event(log::Level::Info, kTarget, "画布帧：网关 404，用磁盘帧兜底", {log::text("canvas", id)});
  // Status and body are replaced together, so the page sees an ordinary 200 rather than the
  // daemon's 404.
  answer = {200, disk_frame_answer(id, *cached)};
  return true;
}

}  // namespace

std::optional<DaemonFrame> parse_daemon_frame(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto frame = parsed->find("frame");
  if (frame == parsed->end() || !frame->is_object()) return std::nullopt;
  auto content = core::get_string(*frame, "content");
  if (!content) return std::nullopt;
  // DaemonFrame takes the type first and then the content. Empty content is passed on as a frame;
  // only a missing or non-string content gives none.
  return DaemonFrame{core::get_string(*frame, "content_type").value_or("html"), std::move(*content)};
}

// The endpoint is taken by value so that it stays alive in the coroutine while the disk scan is
// awaited. Without a token the replay is skipped as a whole, before the disk is read.
core::Task<void> replay_canvas_frames(brindlex::GatewayEndpoint endpoint) {
  if (!endpoint.token) {
    log::event(log::Level::Warn, kTarget, "canvas-frames: 还没有网关 token，跳过回灌", {});
    co_return;
  }
  const fs::path dir = canvas_frames_dir();
  std::vector<StoredCanvasFrame> frames;
  std::optional<std::string> failure;
  try {
    auto scan = [&dir] { return load_canvas_frames(dir); };
    frames = co_await core::run_blocking(std::move(scan));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure) {
    log::event(log::Level::Warn, kTarget, "canvas-frames: 读盘任务失败，跳过回灌", {log::text("error", *failure)});
    co_return;
  }
  if (frames.empty()) co_return;
  const brindlex::GatewayApi api(endpoint);
  // Capturing by reference holds because api and frames live in the coroutine's frame, which stays
  // suspended until the blocking work is done.
  auto push = [&api, &frames] { push_stored_frames(api, frames); };
  co_await core::run_blocking(std::move(push));
}

void replay_canvas_frames_on_start(brindlex::Daemon& daemon) { daemon.on_started(&replay_canvas_frames); }

void backfill_canvas_frames_tick(const brindlex::GatewayApi& api) {
  auto endpoint = api.endpoint();
  if (!endpoint || !endpoint->token) return;
  // The pass gets its own client built from this one reading of the endpoint, so it keeps a single
  // port and token even if the daemon restarts midway.
  backfill_pass(brindlex::GatewayApi(std::move(*endpoint)));
}

// Loops without an end of its own, so api must outlive the coroutine. Each round is awaited before
// the next is scheduled, so two rounds do not overlap.
core::Task<void> backfill_canvas_frames(const brindlex::GatewayApi& api, std::chrono::steady_clock::duration period) {
  core::asio::steady_timer timer(core::runtime().io());
  // The first deadline is already due, so the first round runs at once instead of after one
  // period.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(core::asio::use_awaitable);
    const auto fired = std::chrono::steady_clock::now();
    auto tick = [&api] {
      try {
        backfill_canvas_frames_tick(api);
      } catch (const std::exception& e) {
        log::warn(kTarget, "canvas-frames: 补拉一轮失败：{}", e.what());
      }
    };
    co_await core::run_blocking(std::move(tick));
    // Counts from the later of the planned and the actual firing time, so missed rounds are not
    // made up in a burst. With a 60 s period, a round planned for 60 s that fires at 150 s puts
    // the next at 210 s, not at 120 s.
    deadline = std::max(deadline, fired) + period;
  }
}

std::expected<std::string, std::string> canvas_gateway_token(const std::filesystem::path& data_root) {
  std::error_code ignored;
  // A failure here is ignored because opening the file below then fails too and gives the caller a
  // message.
  std::filesystem::create_directories(data_root, ignored);
  const std::filesystem::path file = data_root / "gateway-token";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // errno is copied at once, before the formatting below can make a call that changes it.
    const int err = errno;
    // The kinds of failure as the standard I/O errors name them.
    const char* kind = err == ENOENT                   ? "entity not found"
                       : err == EACCES || err == EPERM ? "permission denied"
                       : err == EISDIR                 ? "is a directory"
                                                       : "other error";
    return std::unexpected(fmt::format("读网关 token 失败（{}）：{}", core::display_path(file), kind));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::unexpected(fmt::format("读网关 token 失败（{}）：{}", core::display_path(file), "other error"));
  std::string token(core::trim(text.str()));
  if (token.empty()) return std::unexpected(std::string("网关 token 文件是空的，先在设置里等配对完成"));
  return token;
}

std::expected<CanvasApiAnswer, std::string> canvas_api(const brindlex::GatewayApi& api, std::string_view path,
                                                       std::optional<std::string> method,
                                                       std::optional<std::string> body) {
  // All checks of path, method and size come before the endpoint is looked up, so a bad request
  // gets the same refusal whether or not the daemon runs.
  if (!under_canvas_api(path))
    return std::unexpected(fmt::format("不支持的接口路径：{}（只放行 {}/*）", path, kCanvasApiPrefix));
  if (!well_formed_canvas_path(path)) return std::unexpected(std::string("接口路径格式不正确"));
  const std::string verb = ascii_upper(method.value_or("GET"));
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE") {
    return std::unexpected(fmt::format("不支持的 HTTP 方法：{}", verb));
  }
  const std::optional<std::string> canvas = canvas_of_path(path);
  std::optional<DaemonFrame> posted;
  if (verb == "POST" && body) {
    posted = posted_frame(*body);
    // Refused here, as the daemon would: nothing of that size is sent or stored.
    if (posted && posted->content.size() > kMaxFrameBytes) {
      core::Json refusal = {{"error", fmt::format("Content exceeds maximum size of {} bytes", kMaxFrameBytes)}};
      return CanvasApiAnswer{413, core::to_compact(refusal)};
    }
    // A script frame is not the canvas's content and must not replace the stored one.
    if (posted && is_eval_content_type(posted->content_type)) posted.reset();
  }
  std::optional<brindlex::GatewayEndpoint> endpoint = api.endpoint();
  if (!endpoint || endpoint->port == 0) return std::unexpected(std::string("本机网关还没起来（端口未知），稍后重试"));
  // The token file is only a fallback. The token read from it goes into this local copy of the
  // endpoint and serves this one request.
  if (!endpoint->token) {
    auto token = canvas_gateway_token(core::data_root());
    if (!token) return std::unexpected(std::move(token.error()));
    endpoint->token = std::move(*token);
  }
  const brindlex::GatewayApi daemon(std::move(*endpoint));

  brindlex::GatewayCall call = canvas_call();
  // A write without a body states its zero length explicitly, so the receiver need not guess
  // whether a body follows.
  if (!body && (verb == "POST" || verb == "PUT")) call.headers.push_back({"Content-Length", "0"});
  auto response = daemon.send(verb, path, body, call);
  if (!response) {
    const brindlex::GatewayApiError& failure = response.error();
    // The head came and the body did not (cut short, or the time ran out while reading).
    if (failure.kind == brindlex::GatewayApiError::Kind::Transport && failure.transport.after_head())
      return std::unexpected(fmt::format("读网关响应失败：{}", failure.text()));
    return std::unexpected(fmt::format("请求本机网关失败：{}", failure.text()));
  }
  CanvasApiAnswer answer{response->status, core::body_text(*response)};
  // May overwrite answer with the stored frame, so the log and the return below must come after
  // it.
  const bool from_store = canvas && sync_after_answer(*canvas, verb, posted, answer);
  if (!from_store) {
    log::event(log::Level::Debug, kTarget, "canvas_api 完成",
               {log::text("path", std::string(path)), log::display("status", std::to_string(answer.status)),
                log::display("body_len", std::to_string(answer.body.size()))});
  }
  return answer;
}

core::OrderedJson canvas_api_answer_json(const CanvasApiAnswer& answer) {
  return core::JsonShape<CanvasApiAnswer>::table.of(answer);
}

}  // namespace ostrel::canvas_frames
