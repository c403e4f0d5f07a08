/*
 * Answers file requests from one folder over HTTP, with byte ranges, and lets tests distort the
 * answers through queued faults. A request that owns() accepts goes to handle(), which either
 * answers a control route with JSON or hands the connection to serve_file(). There plan() settles
 * the whole answer first (file, fault, log line, header block), and serve_file() then sends what
 * the plan says. Control routes and file requests share the fault queue and the log without a
 * lock, so calls into one object must not overlap.
 */
#include "speech_dist.h"

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pindle {

namespace {

namespace asio = boost::asio;
namespace http = standin::http;
using Json = nlohmann::json;

// The trailing slash matters: /hub/x matches and /hubs/x does not. Both owns() and checked_path()
// read this list, so a prefix added here is routed and served at once.
constexpr std::array<std::string_view, 3> kPrefixes{"/static/", "/hub-mirror/", "/hub/"};

// Without a query find gives npos and the whole target is returned. The view points into the
// request and must not outlive it.
std::string_view path_of(const standin::Request& req) {
  std::string_view target = req.target();
  return target.substr(0, target.find('?'));
}

// A dist path: under one of the hosts' prefixes, plain segments only (no dot segments,
// no empty ones, no escapes), so nothing outside the dist folder is named.
bool checked_path(std::string_view path) {
  bool prefixed = false;
  for (auto p : kPrefixes) prefixed = prefixed || path.starts_with(p);
  if (!prefixed) return false;
  // Dropping the leading slash keeps the first segment from being empty. For /hub/ the segments
  // are "hub" and then an empty one, so a bare prefix or a trailing slash is refused.
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (c == '%' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Both ends are inclusive, as in the Range header.
struct Range {
  std::uint64_t first = 0, last = 0;
};
enum class RangeKind { None, Satisfiable, Unsatisfiable };

// bytes=A-B and bytes=A- only; any other form is ignored (the whole file, 200).
RangeKind parse_range(std::string_view value, std::uint64_t size, Range& out) {
  if (!value.starts_with("bytes=")) return RangeKind::None;
  value.remove_prefix(6);
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return RangeKind::None;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum cannot
    // wrap. A list such as 0-1,5-6 fails on the comma and counts as no range.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  auto first = number(value.substr(0, dash));
  std::string_view tail = value.substr(dash + 1);
  // An open end borrows first only to get through the next check; the real end is filled in once
  // the size check has passed.
  auto last = tail.empty() ? first : number(tail);
  if (!first || !last || *last < *first) return RangeKind::None;
  // This catches every range on an empty file, which also keeps size - 1 below from wrapping.
  if (*first >= size) return RangeKind::Unsatisfiable;
  if (tail.empty()) last = size - 1;
  // With size 1000, bytes=900-5000 gives 900 to 999, and bytes=200- gives 200 to 999.
  out = {*first, std::min(*last, size - 1)};
  return RangeKind::Satisfiable;
}

// The length is passed in apart from any body, so a HEAD or a fault can announce bytes that are
// not sent.
std::string header_block(int status, std::string_view reason, std::uint64_t length,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string h = fmt::format(
      "HTTP/1.1 {} {}\r\nServer: pindle-standin\r\nConnection: close\r\n"
      "Content-Length: {}\r\n",
      status, reason, length);
  for (const auto& [k, v] : extra) h += fmt::format("{}: {}\r\n", k, v);
  return h + "\r\n";
}

}  // namespace

SpeechDist::FdCloser::~FdCloser() {
  if (fd >= 0) ::close(fd);
}

SpeechDist::SpeechDist(std::filesystem::path root, bool control) : root_(std::move(root)), control_(control) {}

void SpeechDist::write_catalogue(const std::filesystem::path& state_dir, const std::string& origin) const {
  auto text = ostrel::core::read_file(root_ / "speech-catalogue.template.json", 1 << 20);
  if (!text) throw std::runtime_error("cannot read the speech dist's catalogue template in " + root_.string());
  Json doc = Json::parse(*text);
  // Either part may be absent; neither is added.
  if (doc.contains("models")) {
    for (auto& [id, files] : doc["models"].items()) {
      for (auto& f : files) {
        // The reference changes doc in place. The two strings are joined without a separator, so
        // one of them has to supply the slash.
        for (auto& s : f["sources"]) s = origin + s.get<std::string>();
      }
    }
  }
  if (doc.contains("runtime")) {
    for (auto& m : doc["runtime"]["mirrors"]) m = origin + m.get<std::string>();
  }
  ostrel::core::AtomicWriteOptions o;
  o.mode = 0644;
  if (!ostrel::core::write_file_atomic(state_dir / "speech-catalogue.json", doc.dump(2) + "\n", o)) {
    throw std::runtime_error("cannot write speech-catalogue.json in " + state_dir.string());
  }
}

bool SpeechDist::owns(const standin::Request& req) const {
  std::string_view path = path_of(req);
  // handle() does not look at control_ itself, so switching these routes off relies on callers
  // asking owns() first.
  if (path.starts_with("/__control/speech-")) return control_;
  for (auto p : kPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

standin::Reply SpeechDist::handle(standin::Request& req) {
  if (path_of(req).starts_with("/__control/")) return control(req);
  // Taking over the stream lets serve_file() announce one length and send another, or pause
  // mid-body. The callback keeps this, so the object must outlive the connections it serves.
  return standin::Reply::upgrade([this](standin::beast::tcp_stream stream, standin::Request r) {
    return serve_file(std::move(stream), std::move(r));
  });
}

// POST /__control/speech-faults {prefix, count?, status?, headLength?, ignoreRange?,
// endAfter?, stallAfter?, stallMs?}; DELETE clears faults and log; GET /__control/speech-log.
standin::Reply SpeechDist::control(standin::Request& req) {
  std::string_view path = path_of(req);
  if (path == "/__control/speech-log" && req.method() == http::verb::get) {
    Json lines = Json::array();
    for (const auto& l : log_) {
      lines.push_back({{"method", l.method},
                       {"path", l.path},
                       {"range", l.range},
                       {"acceptEncoding", l.accept_encoding},
                       {"userAgent", l.user_agent},
                       {"status", l.status}});
    }
    return standin::Reply::answer(standin::json_response(200, {{"requests", lines}}));
  }
  if (path == "/__control/speech-faults" && req.method() == http::verb::delete_) {
    faults_.clear();
    log_.clear();
    return standin::Reply::answer(standin::json_response(200, {{"success", true}}));
  }
  if (path == "/__control/speech-faults" && req.method() == http::verb::post) {
    Json b = Json::parse(req.body(), nullptr, false);
    if (!b.is_object() || !b.contains("prefix") || !b["prefix"].is_string()) {
      return standin::Reply::answer(standin::json_response(400, {{"message", "prefix must be a string"}}));
    }
    try {
      // The fault is filled in completely before it is queued, so a field of the wrong type ends
      // in the 400 below and leaves the queue as it was.
      Fault f;
      f.prefix = b["prefix"].get<std::string>();
      f.remaining = b.value("count", 1);
      f.status = b.value("status", 0);
      if (b.contains("headLength")) f.head_length = b["headLength"].get<std::uint64_t>();
      f.ignore_range = b.value("ignoreRange", false);
      if (b.contains("endAfter")) f.end_after = b["endAfter"].get<std::uint64_t>();
      if (b.contains("stallAfter")) f.stall_after = b["stallAfter"].get<std::uint64_t>();
      f.stall_for = std::chrono::milliseconds(b.value("stallMs", 0));
      faults_.push_back(std::move(f));
    } catch (const Json::exception& e) {
      return standin::Reply::answer(standin::json_response(400, {{"message", e.what()}}));
    }
    return standin::Reply::answer(standin::json_response(200, {{"success", true}}));
  }
  return standin::Reply::answer(standin::json_response(404, {{"message", "Not Found"}}));
}

// The first queued fault for this path that applies to the method; a HEAD length only
// to a HEAD, everything else to both.
std::optional<SpeechDist::Fault> SpeechDist::take_fault(const std::string& path, bool head) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!path.starts_with(it->prefix)) continue;
    if (it->head_length && !head) continue;
    // A HEAD has no body and its Range is not parsed, so a fault with only ignoreRange, endAfter
    // or stallAfter would be spent without effect; it stays queued for a GET.
    if (!it->head_length && head && it->status == 0) continue;
    // Copied first because the erase destroys the entry. With count 2, the first match leaves 1
    // and the second removes the fault.
    Fault f = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// What to answer one file request: the header block, then (for a GET that gets a
// body) `limit` bytes of the file from `first`, with an optional stall.
SpeechDist::Plan SpeechDist::plan(const standin::Request& req) {
  Plan p;
  const bool head = req.method() == http::verb::head;
  std::string path(path_of(req));
  LogLine line;
  line.method = std::string(req.method_string());
  line.path = path;
  line.range = std::string(req[http::field::range]);
  line.accept_encoding = std::string(req[http::field::accept_encoding]);
  line.user_agent = std::string(req[http::field::user_agent]);
  // Each return below goes through here, so a request is logged exactly once, with its final
  // status and before any byte is sent.
  auto done = [&](int status, std::string headers) {
    p.status = status;
    p.headers = std::move(headers);
    line.status = status;
    log_.push_back(line);
    return p;
  };
  if (!head && req.method() != http::verb::get) {
    return done(405, header_block(405, "Method Not Allowed", 0, {{"Allow", "GET, HEAD"}}));
  }
  int fd = -1;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (checked_path(path)) {
    // Joined with its leading slash, the path would count as absolute and replace root_.
    // O_NOFOLLOW refuses a symlink as the last component.
    fd = ::open((root_ / path.substr(1)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A directory can be opened read-only too, so the type check is what turns it into a 404.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return done(404, header_block(404, "Not Found", 0, {}));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Taken only after the file was found, so a 404 or 405 does not use up a fault.
  std::optional<Fault> fault = take_fault(path, head);
  if (fault && fault->status != 0) {
    ::close(fd);
    return done(fault->status, header_block(fault->status, "Fault", 0, {}));
  }
  Range range{0, size == 0 ? 0 : size - 1};
  RangeKind kind = RangeKind::None;
  if (!head && !(fault && fault->ignore_range)) kind = parse_range(req[http::field::range], size, range);
  if (kind == RangeKind::Unsatisfiable) {
    ::close(fd);
    return done(416,
                header_block(416, "Range Not Satisfiable", 0, {{"Content-Range", fmt::format("bytes */{}", size)}}));
  }
  std::vector<std::pair<std::string, std::string>> extra{{"Accept-Ranges", "bytes"},
                                                         {"Content-Type", "application/octet-stream"}};
  std::uint64_t length = size;
  int status = 200;
  if (kind == RangeKind::Satisfiable) {
    p.first = range.first;
    // For bytes=200-299 this is 299 - 200 + 1 = 100.
    length = range.last - range.first + 1;
    status = 206;
    extra.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  }
  std::uint64_t announced = head && fault && fault->head_length ? *fault->head_length : length;
  if (head) {
    ::close(fd);
  } else {
    p.fd = fd;
    // Content-Length still announces the full length: a 1000 byte file with endAfter 300 promises
    // 1000 and ends after 300. min covers an endAfter beyond the range.
    p.limit = fault && fault->end_after ? std::min(length, *fault->end_after) : length;
    if (fault && fault->stall_after) {
      p.stall_after = fault->stall_after;
      p.stall_for = fault->stall_for;
    }
  }
  return done(status, header_block(status, status == 206 ? "Partial Content" : "OK", announced, extra));
}

standin::Task<void> SpeechDist::serve_file(standin::beast::tcp_stream stream, standin::Request req) {
  boost::system::error_code ec;
  stream.expires_never();
  auto& socket = stream.socket();
  Plan p = plan(req);
  // Takes over the descriptor before the first co_await, so it is closed even when the coroutine
  // is destroyed while suspended.
  FdCloser closer{p.fd};
  co_await asio::async_write(socket, asio::buffer(p.headers), asio::redirect_error(asio::use_awaitable, ec));
  std::uint64_t sent = 0;
  bool stalled = false;
  std::vector<char> buf(64 * 1024);
  while (!ec && p.fd >= 0 && sent < p.limit) {
    std::uint64_t want = std::min<std::uint64_t>(buf.size(), p.limit - sent);
    if (p.stall_after && !stalled) {
      // Marked as done before the wait, since sent is unchanged on the next pass and would match
      // again. A stallAfter of 0 pauses between headers and body; one at or past limit has no
      // effect.
      if (sent == *p.stall_after) {
        stalled = true;
        asio::steady_timer timer(socket.get_executor(), p.stall_for);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The body goes on however the wait ended; a leftover error would stop the loop.
        ec = {};
        continue;
      }
      // Shortens the block so that sent lands exactly on stall_after: with 100000, full reads give
      // 65536 and then 34464 bytes before the pause.
      if (sent < *p.stall_after) want = std::min(want, *p.stall_after - sent);
    }
    ssize_t n = ::pread(p.fd, buf.data(), want, static_cast<off_t>(p.first + sent));
    // 0 means the file is now shorter than fstat reported, a negative value a read error; both end
    // the body early.
    if (n <= 0) break;
    co_await asio::async_write(socket, asio::buffer(buf.data(), static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    sent += static_cast<std::uint64_t>(n);
  }
  // When fewer bytes than announced were sent, closing is what tells the client that no more will
  // come.
  socket.shutdown(standin::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace pindle
