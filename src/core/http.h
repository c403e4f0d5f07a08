#pragma once
// A blocking HTTP client over libcurl. Call it from the blocking pool (for example
// through core::run_blocking), never from the GTK main thread or an async worker.
//
// Redirects are followed here rather than inside libcurl, so that Authorization and
// Cookie headers (and the bearer token) are dropped for good the first time a
// redirect leaves the origin (scheme, host, port) of the first request.
#include <nlohmann/json_fwd.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Bytes first..last of the body (last included); no last: to the end.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// Fails the transfer when fewer than `bytes_per_second` arrive for `window`.
struct StallLimit {
  std::uint64_t bytes_per_second = 1;
  std::chrono::seconds window{30};
};

// Bytes received so far and the expected total when known; return false to abort.
using HttpProgress = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

// One field of a multipart/form-data body; a filename makes it a file upload.
struct HttpFormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // When not empty, the body is these fields as multipart/form-data, in place of `body`;
  // libcurl writes the boundary and the Content-Type header, so give no Content-Type.
  std::vector<HttpFormPart> form;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole exchange, redirects included; 0 = none
  std::optional<std::string> bearer_token;    // sent as "Authorization: Bearer <token>"
  bool follow_redirects = false;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the absolute address of the next hop;
  // a text refuses the hop (and becomes the error's message), nothing is sent there.
  std::function<std::optional<std::string>(const std::string& next_url)> redirect_check;
  // Asked with each address a connection is about to be opened to (every hop, every
  // address tried: the one really connected to, not a name); a text refuses it and
  // becomes the error's message.
  std::function<std::optional<std::string>(const struct sockaddr* address)> address_check;
  std::optional<ByteRange> range;
  std::optional<StallLimit> stall_limit;
  HttpProgress progress;
  // The most body bytes kept in memory; a longer body fails the transfer.
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in the order received
  std::string body;
  std::string url;  // the URL that gave the final response

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// The body as UTF-8 text, decoded by the charset its Content-Type names (UTF-8 when it
// names none); bytes that do not decode become U+FFFD.
std::string body_text(const HttpResponse& response);

struct HttpError {
  enum class Kind { Timeout, ConnectRefused, Aborted, File, Other };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's text, or the file error for downloads
  int curl_code = 0;
  // Non-zero when the final response's head had arrived and the failure came while
  // reading its body; `body` then holds what had arrived of it.
  long status = 0;
  std::string body;

  bool after_head() const { return status != 0; }

  std::string text() const { return message; }
};

// Sets the body and "Content-Type: application/json".
void set_json_body(HttpRequest& request, std::string json_text);
void set_json_body(HttpRequest& request, const nlohmann::json& value);
void set_json_body(HttpRequest& request, const nlohmann::ordered_json& value);

// Any status is a response; only transport failures are errors.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// How a pool makes and keeps its connections.
struct HttpPoolSettings {
  std::chrono::seconds keepalive{60};      // TCP keep-alive: idle time before the first probe, and between probes
  bool no_delay = true;                    // TCP_NODELAY: small requests go out at once
  std::size_t max_idle_per_host = 10;      // idle connections kept per origin (scheme, host, port)
  std::chrono::seconds idle_lifetime{90};  // an idle connection older than this is closed, never reused
};

// Keeps connections open between exchanges, for a caller that makes many to the same hosts.
// Safe from any number of threads at once: an exchange takes the newest idle connection of
// its origin (or opens one) and gives it back when it succeeds; a failed exchange, and one
// redirected to another origin, closes its connections. DNS answers and TLS sessions are
// shared by every connection of the pool. Redirects are followed as http_send follows them.
class HttpPool {
 public:
  explicit HttpPool(HttpPoolSettings settings = {});
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  const HttpPoolSettings& settings() const { return settings_; }

  // As http_send. A request with an address_check gets a connection of its own: a pooled
  // one was checked, if at all, against another request's rule.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

 private:
  struct State;
  HttpPoolSettings settings_;
  std::unique_ptr<State> state_;
};

// Receives a 2xx body piece by piece as it arrives, so that it can be hashed or placed
// while it streams (no second client, no second read of a file).
struct BodySink {
  // Once per exchange, before the first piece (also when the body is empty); false ends
  // the transfer with an Aborted error.
  std::function<bool(long status, const std::vector<HttpHeader>& headers)> on_head;
  // Each piece in order; false ends the transfer with an Aborted error.
  std::function<bool(std::string_view piece)> on_piece;
};

// Like http_send, but a 2xx body goes to `sink` and not into `body`; bodies of other
// statuses (and of redirects being followed) stay in `body` as usual. HEAD sends nothing
// to the sink.
std::expected<HttpResponse, HttpError> http_stream(const HttpRequest& request, const BodySink& sink);

// The status and body of an exchange whose head arrived, also when reading the body
// failed afterwards (what had arrived; nothing after a time-out). The error when no head came.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
std::expected<HttpAnswer, HttpError> answer_of(std::expected<HttpResponse, HttpError> result);

enum class DownloadMode {
  Truncate,  // the file becomes the body
  Append,    // the body is appended as it comes
  Resume,    // asks for the bytes after the file's present size and appends them
};

struct Download {
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string url;
  std::uint64_t bytes_written = 0;
  // Resume only: false when the server sent the whole body (200) and the file was
  // rewritten from its start instead of appended to.
  bool resumed = false;
  // The body of a response that was not 2xx; the file is left untouched then.
  std::string error_body;
};

// Streams a 2xx body into `target` as it arrives; other statuses leave the file as it
// was. With Resume, an existing complete file typically gets 416 back.
std::expected<Download, HttpError> http_download(const HttpRequest& request, const std::filesystem::path& target,
                                                 DownloadMode mode = DownloadMode::Truncate);

// The standard reason phrase: "Not Found" for 404; empty for a code without one.
std::string_view http_reason(long status);
// "404 Not Found", or the number alone when there is no phrase.
std::string http_status_line(long status);

}  // namespace ostrel::core
