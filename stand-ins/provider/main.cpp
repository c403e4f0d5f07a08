// provider-standin: the cloud image provider's API on loopback, with real pictures.
//   provider-standin --state-dir D [--port N] [--control]
// Prints its address, writes D/port, ends on SIGTERM. Bearer keys: none gives 401,
// "bad-..." 401, "broke-..." out of balance (1008); any other key passes.
//   POST /v1/images/generations, /v1/images/edits  (checks the body; 400 + base_resp 2013)
//   GET  /files/<name>                              (pictures made by ffmpeg, cached in D/cache)
//   POST /v1/text/chatcompletion_v2                 (the vision model's reply)
//   POST /v2/video_generation                       (the video-model test's probe)
// With --control, /__control/ scripts the next answers per path (see README.md) and
// shows the log of what was asked.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_server.h"
#include "core/crypto.h"
#include "core/json.h"

// Serves HTTP requests through one coroutine, handle, which main passes to a loopback server and
// which routes by method and path. A POST is logged, its key is checked, the next scripted answer
// for its path is taken, and then images or describe checks the body and builds the reply. Image
// replies carry URLs under /files/, which come back as GETs and are drawn by picture on a separate
// thread pool. Requests share their state through g: control fills the script queues and reads the
// log, handle empties the one and appends to the other. g.dir and g.port must be set before the
// server starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::Reply;
using standin::Request;
using standin::Task;

// describe compares the request's text with this byte for byte, so a client that changes even one
// punctuation mark gets 400 until the same change is made here.
const std::string kInstruction =
    "你是商品图分析助手。只返回一个 JSON 对象，不要任何解释、不要 Markdown 代码块。字段要求：subject（字符串，一句话说清主体是什么）；"
    "selling_points（字符串数组，最多 3 条，每条短句）；scene_guess（字符串数组，最多 2 条使用场景猜测）；text_in_image（字符串，"
    "图上原有的文字原样抄下来，没有就空串）；confidence（0 到 1 的数字，你对结果的把握）。";

// A size goes into the picture's file name unchanged, so a new entry must also fit what picture
// accepts: width, x, height, neither side over 4096.
const std::set<std::string> kSizes = {"2048x2048", "1536x2048", "2048x1536", "2048x1152", "1152x2048"};

// dir, control and port are written by main before the server starts and only read afterwards, so
// they need no lock. mutex guards queued, log, requests, open, peak and released.
struct State {
  fs::path dir;
  bool control = false;
  unsigned short port = 0;
  std::mutex mutex;
  std::map<std::string, std::deque<json>> queued;  // path -> scripted answers
  json log = json::array();
  // Counts image requests that passed invalid_field, scripted ones included. A control reset
  // leaves it alone, so request ids do not start over.
  std::uint64_t requests = 0;
  int open = 0;
  int peak = 0;
  std::uint64_t released = 0;  // raised by /__control/release
  // Held for a whole ffmpeg run, so it is separate from mutex: with one lock for both, logging and
  // control calls would wait for each picture.
  std::mutex ffmpeg_mutex;
};

State g;

// Built on first use, after g, so at exit its threads are joined before g is destroyed. The three
// threads let cached pictures be read side by side; ffmpeg runs still go one at a time under
// ffmpeg_mutex.
boost::asio::thread_pool& g_pictures() {
  static boost::asio::thread_pool pool(3);
  return pool;
}

// Suspends just the calling coroutine. A blocking sleep would hold up the thread that runs io, and
// with it the control call that is to release a held request.
Task<void> sleep_ms(long ms) {
  standin::asio::steady_timer timer(co_await standin::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(standin::asio::use_awaitable);
}

standin::Response json_answer(unsigned status, const json& body) { return standin::json_response(status, body); }

// Errors and successes share this envelope: images and describe call it with code 0 and then add
// their own fields beside base_resp.
json base_resp(int code, const std::string& msg) {
  return {{"base_resp", {{"status_code", code}, {"status_msg", msg}}}};
}

// The request body with data URLs cut to their head, for the log.
json loggable(json value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.starts_with("data:")) {
      auto comma = s.find(',');
      // "data:image/png;base64,AAAA" becomes "data:image/png;base64,<26 bytes>"; the count is of
      // the whole URL, head included. Without a comma the head is dropped and just the count
      // stays.
      return fmt::format("{}<{} bytes>", s.substr(0, comma == std::string::npos ? 0 : comma + 1), s.size());
    }
    return value;
  }
  if (value.is_array()) {
    for (auto& item : value) item = loggable(std::move(item));
  } else if (value.is_object()) {
    for (auto& [k, v] : value.items()) v = loggable(std::move(v));
  }
  return value;
}

// A missing header, another scheme and a bare "Bearer " all give the empty string, which handle
// treats as no key.
std::string bearer_of(const Request& req) {
  std::string auth(req[standin::http::field::authorization]);
  if (!auth.starts_with("Bearer ")) return {};
  return auth.substr(7);
}

void record(json entry) {
  std::lock_guard lock(g.mutex);
  g.log.push_back(std::move(entry));
}

// Takes the oldest answer for the path, so each one serves a single request. A queue that has run
// dry stays in the map, hence the check for empty as well as for absent.
std::optional<json> next_script(const std::string& path) {
  std::lock_guard lock(g.mutex);
  auto it = g.queued.find(path);
  if (it == g.queued.end() || it->second.empty()) return std::nullopt;
  json out = std::move(it->second.front());
  it->second.pop_front();
  return out;
}

// pictures

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv borrows the strings of args, which outlive the spawn. The first of them is the program's
  // own name, so callers must put "ffmpeg" at the front.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends. Without the retry the child would stay
  // unreaped and status would still be 0, which reads as success below.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// <w>x<h>-<rrggbb>[-noise].<jpg|png|webp>: made once, then served from the cache.
std::optional<std::string> picture(const std::string& name) {
  unsigned w = 0, h = 0;
  char colour[7] = {};
  char ext[5] = {};
  bool noise = name.find("-noise.") != std::string::npos;
  bool huge = name.find("-huge.") != std::string::npos;
  // All three parts must convert, so "missing-2048x2048-57ba11.jpg" fails at the first and becomes
  // a 404. colour has room for six digits and the closing null.
  if (std::sscanf(name.c_str(), "%ux%u-%6[0-9a-f]", &w, &h, colour) != 3) return std::nullopt;
  auto dot = name.rfind('.');
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is compared and
  // refused as an extension.
  std::string e = name.substr(dot + 1);
  if (e != "jpg" && e != "png" && e != "webp") return std::nullopt;
  std::snprintf(ext, sizeof ext, "%s", e.c_str());
  if (w == 0 || h == 0 || w > 4096 || h > 4096) return std::nullopt;
  fs::path file = g.dir / "cache" / name;
  std::error_code ec;
  // The first look takes no lock, so a cached picture is served even while ffmpeg is busy with
  // another.
  if (!fs::exists(file, ec)) {
    std::lock_guard lock(g.ffmpeg_mutex);
    // Looked at again under the lock: a request that waited for the same picture finds it made and
    // does not run ffmpeg a second time.
    if (!fs::exists(file, ec)) {
      fs::create_directories(g.dir / "cache", ec);
      // ffmpeg writes under a temporary name and the rename puts the finished file in place.
      // Written directly, a half-made picture would pass the unlocked check above and be served.
      fs::path tmp = g.dir / "cache" / (".tmp-" + name);
      unsigned rgb = static_cast<unsigned>(std::stoul(colour, nullptr, 16));
      // A huge picture has three random planes, and its colour only makes the name differ. A noise
      // picture has random brightness and takes its chroma from the low two bytes: 57ba11 gives cb
      // 186 and cr 17. The rest are one flat colour.
      std::string source =
          huge ? fmt::format("nullsrc=s={}x{},geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'", w, h)
          : noise
              ? fmt::format("nullsrc=s={}x{},geq=lum='random(1)*255':cb={}:cr={}", w, h, (rgb >> 8) & 0xFF, rgb & 0xFF)
              : fmt::format("color=c=0x{}:s={}x{}", colour, w, h);
      std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1"};
      if (e == "jpg") args.insert(args.end(), {"-q:v", "2", "-f", "mjpeg"});
      if (e == "png") args.insert(args.end(), {"-f", "image2", "-c:v", "png"});
      if (e == "webp") args.insert(args.end(), {"-f", "webp"});
      args.push_back(tmp.string());
      if (!run_ffmpeg(args)) return std::nullopt;
      fs::rename(tmp, file, ec);
      if (ec) return std::nullopt;
    }
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// the image endpoints

std::optional<std::string> invalid_field(const json& body, bool edits) {
  // The first failing field is named and the rest are not looked at, so the order of the checks
  // decides what the client is told. A body that was not JSON arrives here as null and fails as
  // "body".
  if (!body.is_object()) return "body";
  auto is_string = [&](const char* k) { return body.contains(k) && body[k].is_string(); };
  if (!is_string("model") || body["model"].get<std::string>().empty()) return "model";
  if (!is_string("prompt") || body["prompt"].get<std::string>().empty()) return "prompt";
  if (!is_string("size") || !kSizes.contains(body["size"].get<std::string>())) return "size";
  // n must be written as an integer from 1 to 4: 2 passes, while 2.0 is a float to the parser and
  // is refused.
  if (!body.contains("n") || !body["n"].is_number_integer() || body["n"].get<int>() < 1 || body["n"].get<int>() > 4)
    return "n";
  if (!is_string("output_format") || body["output_format"] != "jpeg") return "output_format";
  if (!is_string("response_format") || body["response_format"] != "url") return "response_format";
  if (edits) {
    if (!body.contains("images") || !body["images"].is_array() || body["images"].empty() || body["images"].size() > 2) {
      return "images";
    }
    for (const auto& image : body["images"]) {
      if (!image.is_object() || !image.contains("image_url") || !image["image_url"].is_string()) return "images";
      const std::string& url = image["image_url"].get_ref<const std::string&>();
      auto comma = url.find(',');
      // The order matters: the prefix puts the comma at index 11 or later, so comma - 7 cannot
      // wrap, and the npos test comes before substr uses the position.
      if (!url.starts_with("data:image/") || comma == std::string::npos || url.substr(comma - 7, 7) != ";base64") {
        return "images";
      }
      // Only the head is decoded: 64 base64 characters give 48 bytes, enough for the 12 that the
      // WebP test needs. A shorter payload is cut to whole groups of four, so 10 characters become
      // 8.
      std::string head = url.substr(comma + 1, 64);
      head.resize(head.size() / 4 * 4);
      std::string bytes = ostrel::core::base64_decode(head).value_or("");
      bool image_bytes = bytes.starts_with("\x89PNG") || bytes.starts_with("\xFF\xD8") ||
                         (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP");
      if (!image_bytes) return "images";
    }
  } else if (body.contains("images")) {
    // A generation request may not carry the key at all, not even with an empty array.
    return "images";
  }
  return std::nullopt;
}

// Turns one scripted kind into a URL. A kind that is not a string, or is not known here, ends as
// the plain .jpg at the bottom.
std::string element_url(const json& kind, std::uint64_t request, std::size_t index, const std::string& size) {
  std::string k = kind.is_string() ? kind.get<std::string>() : "url";
  // Request and index are mixed into the colour so that pictures differ and miss the cache.
  // Request 1 at 2048x2048 gives 57ba11 for index 0 and 585848 for index 1, so the first is named
  // 2048x2048-57ba11.jpg.
  std::uint32_t rgb = static_cast<std::uint32_t>((request * 2654435761u + index * 40503u + 0x204060u) & 0xFFFFFF);
  std::string base = fmt::format("http://127.0.0.1:{}/files/", g.port);
  // Leaves the request number out: index 0 is 305070 and index 1 is 30eea7 in each request, so
  // repeated requests of one size share files.
  if (k == "fixed") rgb = static_cast<std::uint32_t>((index * 40503u + 0x305070u) & 0xFFFFFF);  // cached after one use
  std::string name = fmt::format("{}-{:06x}", size, rgb);
  if (k == "png") return base + name + ".png";
  if (k == "webp") return base + name + ".webp";
  if (k == "noise") return base + name + "-noise.jpg";
  if (k == "huge") return base + fmt::format("4096x4096-{:06x}-huge.png", rgb);  // about 40 MB
  if (k == "404") return base + "missing-" + name + ".jpg";
  if (k == "empty") return base + "empty.jpg";
  if (k == "file") return "file:///etc/hostname";
  if (k == "remote_http") return "http://images.example.invalid/x.jpg";
  // Everything after the nine characters of "redirect:" is passed on unencoded:
  // "redirect:/files/empty.jpg" asks for /redirect?to=/files/empty.jpg.
  if (k.starts_with("redirect:")) return fmt::format("http://127.0.0.1:{}/redirect?to={}", g.port, k.substr(9));
  return base + name + ".jpg";
}

json image_elements(const json& script, int n, std::uint64_t request, const std::string& size) {
  json kinds = script.is_object() && script.contains("elements") ? script["elements"] : json::array();
  // A non-empty elements list sets the count itself, whatever n says: two kinds with n = 4 give
  // two elements.
  std::size_t count = kinds.is_array() && !kinds.empty() ? kinds.size() : static_cast<std::size_t>(n);
  // extra overrides the list's length: n = 2 with extra 1 gives three elements. Positions past the
  // end of the list are plain "url".
  if (script.is_object() && script.contains("extra") && script["extra"].is_number_unsigned()) {
    count = static_cast<std::size_t>(n) + script["extra"].get<std::size_t>();
  }
  json data = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    json kind = kinds.is_array() && i < kinds.size() ? kinds[i] : json("url");
    if (kind == "error") {
      data.push_back({{"error", {{"code", 1027}, {"message", "blocked by review"}}}});
    } else if (kind == "neither") {
      data.push_back({{"note", "nothing"}});
    } else {
      data.push_back({{"url", element_url(kind, request, i, size)}});
    }
  }
  return data;
}

// A scripted answer other than the elements: status, raw text (or bytes in any charset),
// JSON body or base_resp.
std::optional<standin::Response> scripted_answer(const json& script) {
  // The first key present wins, in the order raw_hex, raw, body, base_resp. An empty result tells
  // the caller to build its normal answer.
  if (!script.is_object()) return std::nullopt;
  unsigned status =
      script.contains("status") && script["status"].is_number_unsigned() ? script["status"].get<unsigned>() : 200;
  if (script.contains("raw_hex") && script["raw_hex"].is_string()) {
    std::string charset =
        script.contains("charset") && script["charset"].is_string() ? script["charset"].get<std::string>() : "utf-8";
    auto bytes = standin::hex_bytes(script["raw_hex"].get<std::string>());
    // A mistake in the script itself shows up as a 500 with its own key, so it is not taken for a
    // scripted provider fault.
    if (!bytes) return json_answer(500, json{{"stand-in", "raw_hex is not pairs of hex digits"}});
    return standin::text_response(status, std::move(*bytes), fmt::format("text/plain; charset={}", charset));
  }
  if (script.contains("raw") && script["raw"].is_string()) {
    std::string raw = script["raw"];
    return standin::text_response(status, raw,
                                  raw.starts_with("<") ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
  }
  if (script.contains("body")) return json_answer(status, script["body"]);
  if (script.contains("base_resp")) return json_answer(status, json{{"base_resp", script["base_resp"]}});
  // A status alone is an answer just when it differs from 200: {"status": 503} sends 503 with an
  // empty object, while a script holding only delay_ms falls through to the normal reply.
  if (status != 200) return json_answer(status, json::object());
  return std::nullopt;
}

Task<Reply> images(Request& req, const std::string& path, const json& script) {
  bool edits = path == "/v1/images/edits";
  auto body = ostrel::core::parse_json(req.body());
  json parsed = body ? *body : json();
  // The body is checked before the script is applied, so an invalid request gets its 400 even when
  // an answer was queued. handle has already taken that answer from the queue by then.
  if (auto bad = invalid_field(parsed, edits)) {
    co_return Reply::answer(json_answer(400, base_resp(2013, fmt::format("invalid params: {}", *bad))));
  }
  std::uint64_t request;
  {
    // The number is taken under the lock and kept in a local, so this reply's id and its picture
    // colours belong together even when requests overlap.
    std::lock_guard lock(g.mutex);
    request = ++g.requests;
  }
  if (auto answer = scripted_answer(script)) co_return Reply::answer(std::move(*answer));
  json out = base_resp(0, "success");
  if (!(script.is_object() && script.value("no_request_id", false)))
    out["request_id"] = fmt::format("req-{:06d}", request);
  out["data"] = image_elements(script, parsed["n"].get<int>(), request, parsed["size"].get<std::string>());
  co_return Reply::answer(json_answer(200, out));
}

// Checks the request strictly, field by field, and names the first one that is wrong. As in
// images, a scripted answer is used only after the checks have passed.
Task<Reply> describe(Request& req, const json& script) {
  auto body = ostrel::core::parse_json(req.body());
  auto bad = [](const std::string& field) {
    return Reply::answer(json_answer(400, base_resp(2013, fmt::format("invalid params: {}", field))));
  };
  if (!body || !body->is_object()) co_return bad("body");
  const json& b = *body;
  if (b.value("model", "") != "MiniMax-M4") co_return bad("model");
  // An exact comparison works because 0.2 in JSON parses to the same double as the literal. A
  // client that widens a float sends 0.20000000298 and is refused.
  if (!b.contains("temperature") || !b["temperature"].is_number() || b["temperature"].get<double>() != 0.2)
    co_return bad("temperature");
  // Stays null unless there is exactly one message, from the user, with an array as content. The
  // single test below then covers each of those failures as "messages".
  const json* content = nullptr;
  if (b.contains("messages") && b["messages"].is_array() && b["messages"].size() == 1) {
    const json& m = b["messages"][0];
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_array())
      content = &m["content"];
  }
  // Position counts: the text part comes first and the image second, and the swapped order is
  // refused.
  if (!content || content->size() != 2) co_return bad("messages");
  const json& text = (*content)[0];
  if (!text.is_object() || text.value("type", "") != "text" || !text.contains("text") || text["text"] != kInstruction) {
    co_return bad("text");
  }
  const json& image = (*content)[1];
  std::string url;
  if (image.is_object() && image.value("type", "") == "image_url" && image.contains("image_url") &&
      image["image_url"].is_object() && image["image_url"].contains("url") && image["image_url"]["url"].is_string()) {
    url = image["image_url"]["url"];
  }
  if (!url.starts_with("data:image/") || url.find(";base64,") == std::string::npos) co_return bad("image_url");
  if (auto answer = scripted_answer(script)) co_return Reply::answer(std::move(*answer));
  // The default text wraps its JSON in a Markdown fence although kInstruction forbids one, so the
  // caller has to find the object inside it.
  std::string model_text =
      script.is_object() && script.contains("content") && script["content"].is_string()
          ? script["content"].get<std::string>()
          : std::string(
                "```json\n{\"subject\":\"一只蓝色保温杯\",\"selling_points\":[\"长效保温\",\"轻巧便携\",\"防漏杯盖\"],"
                "\"scene_guess\":[\"办公室\",\"户外徒步\"],\"text_in_image\":\"KEEP WARM\",\"confidence\":0.86}\n```");
  json out = base_resp(0, "success");
  out["choices"] = json::array({{{"message", {{"role", "assistant"}, {"content", model_text}}}}});
  out["usage"] = {{"prompt_tokens", 1234}, {"completion_tokens", 56}};
  co_return Reply::answer(json_answer(200, out));
}

Task<Reply> control(Request& req, const std::string& path) {
  auto body = ostrel::core::parse_json(req.body());
  // Held to the end of the coroutine, so no co_await may be added below: a suspended control call
  // would keep the lock and block the requests that need it.
  std::lock_guard lock(g.mutex);
  if (path == "/__control/queue" && body && body->is_object() && (*body)["path"].is_string()) {
    // "answers" queues several replies in order; without it the single "answer" is wrapped into a
    // list of one. New entries go behind those already queued for the path.
    json answers = body->contains("answers") ? (*body)["answers"] : json::array({(*body)["answer"]});
    for (auto& a : answers) g.queued[(*body)["path"].get<std::string>()].push_back(a);
    co_return Reply::answer(json_answer(200, {{"ok", true}}));
  }
  if (path == "/__control/reset") {
    g.queued.clear();
    g.log = json::array();
    // Requests still in progress go on counting, so the new peak starts at their number and not at
    // 0.
    g.peak = g.open;
    co_return Reply::answer(json_answer(200, {{"ok", true}}));
  }
  if (path == "/__control/release") {
    // A counter and not a flag: each held request compares it with the value it saw, so one
    // release frees those holding now and leaves later ones held.
    ++g.released;
    co_return Reply::answer(json_answer(200, {{"ok", true}}));
  }
  if (path == "/__control/log") co_return Reply::answer(json_answer(200, {{"log", g.log}, {"peakOpen", g.peak}}));
  co_return Reply::answer(json_answer(404, {{"message", "unknown control"}}));
}

// A head that promises a body, then nothing, until the client gives up.
Reply head_then_silence() {
  return Reply::upgrade([](standin::beast::tcp_stream stream, Request) -> Task<void> {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"base_resp\":";
    // head is a local of this coroutine, so the buffer stays valid while the write is suspended.
    co_await standin::asio::async_write(stream.socket(), standin::asio::buffer(head), standin::asio::use_awaitable);
    char byte;
    boost::system::error_code ec;
    // Ends when the client closes, or when it sends a further byte. The error goes into ec, since
    // a closed connection is the expected end here and should not throw.
    co_await stream.socket().async_read_some(standin::asio::buffer(&byte, 1),
                                             standin::asio::redirect_error(standin::asio::use_awaitable, ec));
  });
}

// Lives in handle's coroutine frame, so a request counts through its delays and holds and is taken
// off on each way out. The silence of head_then_silence is not counted, because handle has
// returned by then.
struct OpenCount {
  OpenCount() {
    std::lock_guard lock(g.mutex);
    g.peak = std::max(g.peak, ++g.open);
  }
  ~OpenCount() {
    std::lock_guard lock(g.mutex);
    --g.open;
  }
};

Task<Reply> handle(Request& req, const standin::tcp::endpoint&) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  // Control calls leave before OpenCount and record, so they change neither the peak nor the log
  // they report on.
  if (path.starts_with("/__control/")) {
    if (!g.control) co_return Reply::answer(json_answer(404, {{"message", "control is off"}}));
    co_return co_await control(req, path);
  }
  OpenCount counted;
  // HEAD is answered as GET is; the server leaves the body out.
  if (req.method() == standin::http::verb::get || req.method() == standin::http::verb::head) {
    json headers = json::array();
    // Only the names go into the log; the header values are left out.
    for (const auto& f : req) headers.push_back(std::string(f.name_string()));
    record({{"method", std::string(req.method_string())}, {"path", path}, {"headers", headers}});
    if (path == "/redirect") {
      standin::Response res = standin::text_response(302, "");
      // Location is everything after the first "to=", taken undecoded up to the end of the target.
      res.set(standin::http::field::location, target.substr(target.find("to=") + 3));
      co_return Reply::answer(std::move(res));
    }
    if (!path.starts_with("/files/")) co_return Reply::answer(json_answer(404, {{"message", "not found"}}));
    std::string name = path.substr(7);
    if (name == "empty.jpg") co_return Reply::answer(standin::text_response(200, "", "image/jpeg"));
    // ffmpeg runs off the server's thread, so other requests go on meanwhile.
    auto make = [name]() -> Task<std::optional<std::string>> { co_return picture(name); };
    // picture blocks its pool thread on ffmpeg and the file, while this coroutine is merely
    // suspended and resumes with the bytes.
    auto bytes = co_await standin::asio::co_spawn(g_pictures(), make, standin::asio::use_awaitable);
    if (!bytes) co_return Reply::answer(json_answer(404, {{"message", "no such file"}}));
    std::string type = name.ends_with(".png") ? "image/png" : name.ends_with(".webp") ? "image/webp" : "image/jpeg";
    co_return Reply::answer(standin::text_response(200, std::move(*bytes), type));
  }
  if (req.method() != standin::http::verb::post) co_return Reply::answer(json_answer(405, {{"message", "method"}}));

  std::string key = bearer_of(req);
  json entry = {{"method", "POST"}, {"path", path}, {"keyPrefix", key.substr(0, std::min<std::size_t>(key.size(), 6))}};
  if (auto body = ostrel::core::parse_json(req.body()); body) entry["body"] = loggable(*body);
  // Recorded before the key is checked, so refused requests appear in the log too. A body that
  // does not parse leaves the entry without "body".
  record(entry);

  bool video = path == "/v2/video_generation";
  if (key.empty() || key.starts_with("bad-")) {
    // Scripted: the refusal as a 200 whose base_resp says 1004, as the provider sometimes answers.
    if (!key.empty()) {
      std::lock_guard lock(g.mutex);
      auto it = g.queued.find(path);
      // The front answer is only looked at, and is taken just when it is meant for a bad key.
      // Otherwise a refused request leaves the queue as it was for the next good key.
      if (it != g.queued.end() && !it->second.empty() && it->second.front().value("bad_key", "") == "base_resp") {
        it->second.pop_front();
        co_return Reply::answer(json_answer(200, base_resp(1004, "invalid api key")));
      }
    }
    co_return Reply::answer(json_answer(401, base_resp(1004, "invalid api key")));
  }
  if (key.starts_with("broke-")) {
    // The video path reports the empty balance with HTTP 402; the other paths send 200 and put the
    // failure in base_resp alone.
    if (video) co_return Reply::answer(json_answer(402, base_resp(1008, "insufficient balance")));
    co_return Reply::answer(json_answer(200, base_resp(1008, "insufficient balance")));
  }
  // With nothing queued the script is an empty object, so the lookups below find no key and the
  // normal answer follows.
  json script = next_script(path).value_or(json::object());
  if (script.contains("delay_ms") && script["delay_ms"].is_number_unsigned())
    co_await sleep_ms(script["delay_ms"].get<long>());
  if (script.value("hold", false)) {
    std::uint64_t seen;
    {
      std::lock_guard lock(g.mutex);
      // Read after the delay has passed, so a release that arrives during delay_ms does not free
      // this request.
      seen = g.released;
    }
    while (true) {
      {
        // The lock is dropped before the sleep. Kept across it, the release call could not take
        // the mutex to raise the counter.
        std::lock_guard lock(g.mutex);
        if (g.released != seen) break;
      }
      co_await sleep_ms(20);
    }
  }
  if (script.value("head_then_silence", false)) co_return head_then_silence();
  if (path == "/v1/images/generations" || path == "/v1/images/edits") co_return co_await images(req, path, script);
  if (path == "/v1/text/chatcompletion_v2") co_return co_await describe(req, script);
  // Unlike the other endpoints this one has no success of its own: without a script the probe gets
  // 400 with 2013.
  if (video) {
    if (auto answer = scripted_answer(script)) co_return Reply::answer(std::move(*answer));
    co_return Reply::answer(json_answer(400, base_resp(2013, "invalid params")));
  }
  co_return Reply::answer(json_answer(404, {{"message", "not found"}}));
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--control") {
      g.control = true;
    } else if (flag == "--state-dir" && i + 1 < argc) {
      g.dir = argv[++i];
    } else if (flag == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::cerr << "provider-standin: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (g.dir.empty()) {
    std::cerr << "provider-standin: --state-dir is required\n";
    return 2;
  }
  std::error_code ec;
  // Made before the server starts, because announce_ready is given a port file inside this
  // directory.
  fs::create_directories(g.dir / "cache", ec);
  standin::asio::io_context io;
  standin::ServerOptions options;
  options.port = static_cast<unsigned short>(port);
  options.body_limit = 32u << 20;  // two 8 MiB references in base64 and then some
  options.idle_timeout = std::chrono::milliseconds(700'000);
  options.log = [](std::string_view line) { std::cerr << "provider-standin: " << line << "\n"; };
  standin::LoopbackServer server(io, options, handle);
  if (auto bound = server.listen(); !bound) {
    std::cerr << "provider-standin: cannot listen: " << bound.error().message() << "\n";
    return 1;
  }
  // Asked of the server once it listens and stored before start, because element_url puts it into
  // the picture URLs.
  g.port = server.port();
  server.start();
  standin::asio::signal_set signals(io, SIGTERM, SIGINT);
  // Stops io without waiting for open requests, so a held one cannot delay the exit. Set up before
  // the address is announced, so a signal sent on seeing it is already handled.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  standin::announce_ready("provider-standin listening on http://127.0.0.1:" + std::to_string(g.port),
                          (g.dir / "port").string(), g.port);
  io.run();
  return 0;
}
