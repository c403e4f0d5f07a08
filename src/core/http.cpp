/*
 * Runs HTTP exchanges over libcurl's easy interface and hands back either a response or an
 * HttpError. A request is checked first, then perform_on loops over the redirect hops, setting up
 * the handle from scratch for each one. During a hop libcurl calls back into a Transfer, which
 * gathers the headers and passes the body to memory, to a file or to a caller's sink. One-shot
 * calls make a handle and drop it, while the pool lends idle handles by origin and takes one back
 * only after an exchange that succeeded without leaving that origin. Threads share the pool's idle
 * lists under one mutex and libcurl's shared data under separate locks.
 */
#include "core/http.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/try.h"
#include "core/url.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::core {

namespace {

using Clock = std::chrono::steady_clock;

// curl_easy_init would run the global setup by itself if nobody had, which is not thread-safe with
// every libcurl; call_once makes concurrent first requests wait for a single setup.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These headers stop being sent once a redirect has left the first origin. The bearer token is not
// in the header list, so perform_on withholds it separately.
bool is_credential_header(std::string_view name) {
  return ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie");
}

// Equality compares the three fields, so a change of scheme or port alone already counts as
// another origin.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Gives nullopt for anything but http and https, which makes it the scheme check for the first URL
// and for redirect targets alike. An IPv6 host gets its brackets back, "::1" becoming "[::1]", the
// form that the loopback test and pool_key work with.
std::optional<Origin> origin_of(const std::string& url) {
  auto p = parse_url(url);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return Origin{p->scheme, p->ipv6 ? "[" + p->host + "]" : p->host, p->port};
}

// A line break in a header would let a value smuggle in headers of its own.
bool unsafe_header_text(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Stops at the first bad header. A colon inside a name would move the border between name and
// value. The message quotes only the name, so the value stays out of error texts.
std::optional<HttpError> check_headers(const HttpRequest& request) {
  for (const HttpHeader& h : request.headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || unsafe_header_text(h.name) ||
        unsafe_header_text(h.value)) {
      return HttpError{HttpError::Kind::Other, fmt::format("invalid header {}", quote_debug(h.name)), 0};
    }
  }
  if (request.bearer_token && unsafe_header_text(*request.bearer_token)) {
    return HttpError{HttpError::Kind::Other, "invalid bearer token: it holds a line break or NUL", 0};
  }
  return std::nullopt;
}

// Other 3xx codes such as 300 and 304 are left out, so they reach the caller as ordinary
// responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl copies each line on append, so temporaries are fine as arguments. The list itself is not
// copied by CURLOPT_HTTPHEADER and has to outlive the transfer.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Writes 2xx bodies of a download into the file, opened only once the status is
// known so that an error page never replaces or extends the file.
struct FileSink {
  std::filesystem::path path;
  DownloadMode mode = DownloadMode::Truncate;
  // Size of the file already on disk; stays 0 outside Resume mode or when there is no regular file
  // to continue.
  std::uint64_t resume_from = 0;
  int fd = -1;
  std::uint64_t written = 0;
  // Set only once a 206 has proved to start at resume_from.
  bool resumed = false;
  // A libcurl callback can report no more than a byte count, so the real reason waits here for
  // curl_failure or http_download to pick it up.
  std::optional<HttpError> error;

  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }

  // Returns false in every case so that callers can record the error and return in one statement.
  bool fail(HttpError::Kind kind, std::string message) {
    error = HttpError{kind, std::move(message), 0};
    return false;
  }

  // Called for each body piece, and once more by http_download after the transfer; only the first
  // successful call opens the file. The Content-Range check comes before ::open, so a refused
  // partial response leaves the file as it was.
  bool open(long status, const std::vector<HttpHeader>& headers) {
    if (fd >= 0) return true;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // With 500 bytes on disk in Resume mode, a 206 appends from byte 500, while a 200 carries the
    // whole body and therefore starts the file over.
    if (mode == DownloadMode::Truncate) {
      flags |= O_TRUNC;
    } else if (mode == DownloadMode::Append || (status == 206 && resume_from > 0)) {
      flags |= O_APPEND;
    } else {
      flags |= O_TRUNC;  // Resume, but the server sent the whole body
    }
    if (mode == DownloadMode::Resume && status == 206 && resume_from > 0) {
      // Appending any other part than the one asked for would corrupt the file.
      std::uint64_t start = 0;
      auto range = std::find_if(headers.begin(), headers.end(),
                                [](const HttpHeader& h) { return ascii_iequals(h.name, "content-range"); });
      unsigned long long parsed = 0;
      if (range == headers.end() || std::sscanf(range->value.c_str(), "bytes %llu-", &parsed) != 1) {
        return fail(HttpError::Kind::Other, "partial response without a usable Content-Range");
      }
      start = parsed;
      if (start != resume_from) {
        return fail(HttpError::Kind::Other, fmt::format("server resumed at byte {} instead of {}", start, resume_from));
      }
      resumed = true;
    }
    // The mode 0600 applies only when the file is created here; an existing file keeps its own.
    fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail(HttpError::Kind::File, fmt::format("open {}: {}", path.string(), os_error_text(errno)));
    return true;
  }

  // Needs a successful open() first. write_all_fd either writes everything or returns an errno, so
  // `written` can grow by the full size.
  bool write(const char* data, std::size_t size) {
    if (int err = write_all_fd(fd, std::string_view(data, size))) {
      return fail(HttpError::Kind::File, fmt::format("write {}: {}", path.string(), os_error_text(err)));
    }
    written += size;
    return true;
  }
};

// Hands 2xx bodies to a caller's BodySink, announcing the head once.
struct StreamSink {
  // Borrowed from the caller of http_stream, which outlives the transfer.
  const BodySink* sink = nullptr;
  bool head_sent = false;
  std::optional<HttpError> error;

  // head_sent is set before the callback runs, so a receiver that refuses the head is not asked
  // again. A missing on_head counts as consent.
  bool head(long status, const std::vector<HttpHeader>& headers) {
    if (head_sent) return true;
    head_sent = true;
    if (sink->on_head && !sink->on_head(status, headers)) return stop(status);
    return true;
  }

  bool piece(long status, std::string_view data) {
    if (sink->on_piece && !sink->on_piece(data)) return stop(status);
    return true;
  }

  // The head has arrived by the time this runs, so the error carries its status.
  bool stop(long status) {
    error = HttpError{HttpError::Kind::Aborted, "the receiver stopped the transfer", 0, status};
    return false;
  }
};

// State of a single hop, living in perform_on's loop body and passed to the callbacks as their
// user pointer. A new one per hop means that headers and body of a redirect response never mix
// with those of the next. The callers here set `file` or `stream` or neither, not both.
struct Transfer {
  CURL* curl = nullptr;
  std::vector<HttpHeader> headers;
  std::string body;
  FileSink* file = nullptr;
  StreamSink* stream = nullptr;
  const HttpProgress* progress = nullptr;
  std::optional<std::size_t> max_body;
  bool too_large = false;
  const std::function<std::optional<std::string>(const struct sockaddr*)>* address_check = nullptr;
  std::optional<std::string> refused;

  // Usable inside the callbacks, since libcurl records the code as soon as it has read the status
  // line; 0 before that.
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// libcurl passes one complete header line per call, the status line and the closing blank line
// included. The blank line has no colon and is skipped. Returning anything but the full length
// would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response: an interim 100 or the next redirect hop
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

// Only 2xx bodies go to the file or stream; an error page is collected in memory even for a
// download, so the caller can read it. Returning 0 for a piece makes libcurl stop with
// CURLE_WRITE_ERROR, and curl_failure then looks up why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = t->status();
  if (t->file != nullptr && status >= 200 && status < 300) {
    if (!t->file->open(status, t->headers) || !t->file->write(data, n)) return 0;
    return n;
  }
  if (t->stream != nullptr && status >= 200 && status < 300) {
    if (!t->stream->head(status, t->headers) || !t->stream->piece(status, std::string_view(data, n))) return 0;
    return n;
  }
  // Checked before appending, and only for bodies kept in memory. With a limit of 10 and 8 bytes
  // held, a piece of 3 is refused whole and the 8 stay; a body of exactly 10 passes.
  if (t->max_body && t->body.size() + n > *t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Runs after name resolution, just before connecting, so the check sees the numeric address that
// will really be used. libcurl learns only that there is no socket; the reason is kept in
// `refused`. SOCK_CLOEXEC keeps the socket from leaking into programs started meanwhile.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (auto refused = (*t->address_check)(&address->addr)) {
    t->refused = std::move(*refused);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl gives 0 as the total while the size is unknown, which becomes nullopt. A false from the
// callback turns into 1, which ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  std::optional<std::uint64_t> total;
  if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
  return (*t->progress)(static_cast<std::uint64_t>(dlnow), total) ? 0 : 1;
}

struct Hop {
  std::string method;
  std::string url;
  // Points at the request's body or at perform_on's empty string, so dropping the body on a
  // redirect copies nothing.
  const std::string* body;
  bool form = false;  // the request's multipart fields go on this hop
};

using MimeHandle = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// libcurl copies the names and data, but the returned form must stay alive until the transfer on
// `curl` is over.
MimeHandle build_form(CURL* curl, const std::vector<HttpFormPart>& parts) {
  MimeHandle mime(curl_mime_init(curl), curl_mime_free);
  for (const HttpFormPart& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, p.name.c_str());
    curl_mime_data(part, p.data.data(), p.data.size());
    if (p.filename) curl_mime_filename(part, p.filename->c_str());
    if (p.content_type) curl_mime_type(part, p.content_type->c_str());
  }
  return mime;
}

// Order matters: a refused address would otherwise look like a failed connection, and a sink's own
// error like a bare write error.
HttpError curl_failure(CURLcode code, const char* errbuf, const Transfer& t, bool following) {
  if (t.refused) return HttpError{HttpError::Kind::Other, *t.refused, static_cast<int>(code)};
  if (code == CURLE_WRITE_ERROR && t.file != nullptr && t.file->error) return *t.file->error;
  if (code == CURLE_WRITE_ERROR && t.stream != nullptr && t.stream->error) return *t.stream->error;
  long status = t.status();
  // Status 0 means that no final response head arrived. An interim 1xx is not an answer, nor is a
  // redirect that was about to be followed: a timeout inside a 302 body reports 0 and no body, one
  // inside a 500 body reports 500 and what was read of it.
  if (status < 200 || (following && is_redirect(status))) status = 0;
  if (code == CURLE_WRITE_ERROR && t.too_large) {
    return HttpError{HttpError::Kind::Other, fmt::format("response body larger than {} bytes", *t.max_body),
                     static_cast<int>(code), status, t.body};
  }
  HttpError::Kind kind = HttpError::Kind::Other;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = HttpError::Kind::Timeout;
  if (code == CURLE_COULDNT_CONNECT) kind = HttpError::Kind::ConnectRefused;
  if (code == CURLE_ABORTED_BY_CALLBACK) kind = HttpError::Kind::Aborted;
  // The error buffer is more specific than the generic text but may be left empty.
  std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  return HttpError{kind, std::move(message), static_cast<int>(code), status, status != 0 ? t.body : std::string()};
}

struct Outcome {
  long status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  std::string url;
  bool left_origin = false;  // a redirect went to another origin than the first request's
};

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Easy new_easy() {
  global_init();
  return Easy(curl_easy_init(), curl_easy_cleanup);
}

HttpError no_handle() { return HttpError{HttpError::Kind::Other, "curl_easy_init failed", 0}; }

// What is refused before any handle is taken.
std::optional<HttpError> check_request(const HttpRequest& request) {
  // Once this passes, origin_of(request.url) has a value; perform_on and HttpPool::send
  // dereference it without asking again.
  if (auto bad = check_headers(request)) return bad;
  if (!origin_of(request.url)) {
    return HttpError{HttpError::Kind::Other, fmt::format("unsupported URL: {}", request.url),
                     static_cast<int>(CURLE_URL_MALFORMAT)};
  }
  return std::nullopt;
}

// Set on every hop of a pooled handle (curl_easy_reset clears options, not connections).
struct Pooling {
  const HttpPoolSettings* settings = nullptr;
  CURLSH* share = nullptr;
};

// A keepalive of 0 leaves TCP probing at libcurl's default; otherwise the same number of seconds
// serves as the idle time before the first probe and as the gap between probes.
void set_pooling(CURL* curl, const Pooling& pooling) {
  const HttpPoolSettings& s = *pooling.settings;
  if (pooling.share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, pooling.share);
  if (s.keepalive.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive.count()));
  }
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, s.no_delay ? 1L : 0L);
  // The same lifetime that expire() applies to handles, so libcurl does not reuse a connection the
  // pool would count as too old.
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_lifetime.count()));
  // One connection per handle: the pool counts its handles as connections.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
}

// One exchange with redirects followed by hand: libcurl's own following would decide
// by itself which headers travel to the next host. The request has passed check_request.
std::expected<Outcome, HttpError> perform_on(CURL* curl, const HttpRequest& request, FileSink* file, StreamSink* stream,
                                             const Pooling* pooling) {
  const std::optional<Origin> first = origin_of(request.url);
  // One deadline for the whole chain of redirects. With a timeout of 10000 ms and 3000 spent on
  // the first hop, the second gets 7000.
  const auto deadline = Clock::now() + request.timeout;
  bool send_credentials = true;
  Hop hop{request.method, request.url, &request.body, !request.form.empty()};
  const std::string no_body;

  // No condition is needed: each pass either returns or prepares `hop` for the next one.
  for (int redirects = 0;; ++redirects) {
    Transfer t;
    t.curl = curl;
    t.file = file;
    t.stream = stream;
    t.progress = request.progress ? &request.progress : nullptr;
    t.max_body = request.max_body;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Must come before the options below. It drops those of the previous hop, among them pointers
    // to a Transfer, header list and form that no longer exist, while open connections stay
    // usable.
    curl_easy_reset(curl);
    if (pooling != nullptr) set_pooling(curl, *pooling);
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    // A loopback service (the local daemon) is never reached through the user's proxy.
    if (auto o = origin_of(hop.url); o && (o->host == "127.0.0.1" || o->host == "localhost" || o->host == "[::1]")) {
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A timeout of 0 sets no overall limit, and the deadline is then not looked at.
    if (request.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Has to be caught here, because CURLOPT_TIMEOUT_MS takes 0 as "no limit".
      if (left <= 0) {
        return std::unexpected(HttpError{HttpError::Kind::Timeout,
                                         fmt::format("no answer within {} ms", request.timeout.count()),
                                         static_cast<int>(CURLE_OPERATION_TIMEDOUT)});
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (t.progress != nullptr) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }
    if (request.address_check) {
      t.address_check = &request.address_check;
      // The address that is checked must be the one connected to, not a proxy's.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    }
    // A transfer slower than this rate for the whole window ends with CURLE_OPERATION_TIMEDOUT, so
    // it surfaces as Kind::Timeout like an ordinary timeout.
    if (request.stall_limit) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.stall_limit->bytes_per_second));
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->window.count()));
    }
    std::string range_text;
    if (request.range) {
      // Both ends are inclusive: first 0 and last 99 give "0-99", the first 100 bytes. Without a
      // last byte, 500 gives "500-", everything from there on.
      range_text = request.range->last ? fmt::format("{}-{}", request.range->first, *request.range->last)
                                       : fmt::format("{}-", request.range->first);
      curl_easy_setopt(curl, CURLOPT_RANGE, range_text.c_str());
    }

    // Declared outside the branch that fills it because libcurl reads the form during
    // curl_easy_perform.
    MimeHandle mime(nullptr, curl_mime_free);
    if (hop.method == "HEAD") {
      // Besides sending HEAD, this tells libcurl not to wait for a body that a Content-Length may
      // announce.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (hop.form) {
      mime = build_form(curl, request.form);
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
      // CURLOPT_MIMEPOST already implies POST; this replaces only the method's name and leaves the
      // form in place.
      if (hop.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET" && hop.body->empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      // Reached by POST, by other methods such as PUT or DELETE, and by a GET that has a body.
      if (hop.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      // A POST is sent as one even when its body is empty; other methods without a body set no
      // post fields at all.
      if (hop.method == "POST" || !hop.body->empty()) {
        // The explicit size lets the body hold NUL bytes. CURLOPT_POSTFIELDS keeps only the
        // pointer, so the string must stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body->data());
      }
    }

    SList headers;
    for (const HttpHeader& h : request.headers) {
      if (!send_credentials && is_credential_header(h.name)) continue;
      // Applies only when a redirect turned the method into GET: the body is gone, so its type
      // would describe nothing. A first-hop POST with an empty body keeps its Content-Type.
      if (hop.body->empty() && !hop.form && hop.method != request.method && ascii_iequals(h.name, "content-type")) {
        continue;
      }
      // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
      headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (send_credentials && request.bearer_token) headers.add("Authorization: Bearer " + *request.bearer_token);
    headers.add("Expect:");  // no 100-continue round trip for larger bodies
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) return std::unexpected(curl_failure(code, errbuf, t, request.follow_redirects));
    if (file != nullptr && file->error) return std::unexpected(*file->error);

    const long status = t.status();
    char* location = nullptr;
    // libcurl has already resolved the Location header against the current URL, so a relative
    // "/login" arrives here as an absolute URL.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!request.follow_redirects || !is_redirect(status) || location == nullptr) {
      char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
      // The body was collected by on_body; it is empty for a 2xx that went to a file or stream.
      return Outcome{status, std::move(t.headers), std::move(t.body), effective ? effective : hop.url,
                     !send_credentials};
    }
    // `redirects` counts those already followed: with a maximum of 5 the sixth is an error, with 0
    // the first.
    if (redirects >= request.max_redirects) {
      return std::unexpected(HttpError{HttpError::Kind::Other,
                                       fmt::format("more than {} redirects", request.max_redirects),
                                       static_cast<int>(CURLE_TOO_MANY_REDIRECTS)});
    }
    // The string belongs to the handle and does not survive its next use, hence the copy.
    std::string next = location;
    // Asked before anything is sent to the new URL; a returned text refuses the hop and becomes
    // the error message.
    if (request.redirect_check) {
      if (auto refused = request.redirect_check(next)) {
        return std::unexpected(
            HttpError{HttpError::Kind::Other, std::move(*refused), static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL)});
      }
    }
    std::optional<Origin> next_origin = origin_of(next);
    if (!next_origin) {
      return std::unexpected(HttpError{HttpError::Kind::Other, fmt::format("redirect to unsupported URL: {}", next),
                                       static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL)});
    }
    // Once off the first origin, credentials stay behind, even on a way back.
    if (*next_origin != *first) send_credentials = false;
    // A 303 turns every method but HEAD into GET, and 301 and 302 do so only for POST. A PUT
    // answered with 302 is therefore repeated as PUT with its body, as is any method after 307 or
    // 308.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body = &no_body;
      hop.form = false;
    }
    hop.url = std::move(next);
  }
}

// The handle lives for this call only, and its connection is closed with it.
std::expected<Outcome, HttpError> perform(const HttpRequest& request, FileSink* file, StreamSink* stream = nullptr) {
  if (auto bad = check_request(request)) return std::unexpected(*bad);
  Easy handle = new_easy();
  if (!handle) return std::unexpected(no_handle());
  return perform_on(handle.get(), request, file, stream, nullptr);
}

// "scheme://host:port", the port always written: the key of an origin's idle handles.
std::string pool_key(const Origin& o) { return fmt::format("{}://{}:{}", o.scheme, o.host, o.port); }

}  // namespace

struct HttpPool::State {
  struct Idle {
    Easy handle;
    Clock::time_point since;
  };

  // Declared before the share and the handles, which call them while they are cleaned up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share{nullptr, curl_share_cleanup};
  std::mutex mutex;
  // A list in this map is never left empty once the mutex is released; send() relies on that when
  // it takes back().
  std::map<std::string, std::vector<Idle>> idle;  // by origin, oldest first

  // The access kind is ignored: readers of the same kind of data exclude each other too, which a
  // plain mutex needs and libcurl allows.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Moves the handles idle for the lifetime or longer to `closing`; the caller holds `mutex`.
  void expire(Clock::time_point now, std::chrono::seconds lifetime, std::vector<Easy>& closing) {
    for (auto it = idle.begin(); it != idle.end();) {
      std::vector<Idle>& list = it->second;
      // Oldest first means that the expired handles form the front of the list. With a lifetime of
      // 60 s and handles idle for 90, 70 and 10 s, the first two go and the third stays.
      auto fresh = std::find_if(list.begin(), list.end(), [&](const Idle& i) { return now - i.since < lifetime; });
      for (auto old = list.begin(); old != fresh; ++old) closing.push_back(std::move(old->handle));
      list.erase(list.begin(), fresh);
      // Dropping emptied lists also keeps the map from growing with each origin ever contacted.
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

HttpPool::HttpPool(HttpPoolSettings settings) : settings_(settings), state_(std::make_unique<State>()) {
  global_init();
  // DNS answers and TLS sessions are shared under locks; the connections themselves are
  // not: libcurl does not support a shared connection cache across threads, so each idle
  // connection stays with the handle that made it.
  state_->share.reset(curl_share_init());
  // Without a share the pool still works; set_pooling skips the null and each handle keeps its own
  // DNS and TLS data.
  if (CURLSH* share = state_->share.get()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
    // The State sits on the heap behind state_, so this address stays valid for as long as the
    // share does.
    curl_share_setopt(share, CURLSHOPT_USERDATA, state_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

// No send() may still be running on another thread: its handle uses the share and would be put
// back into these lists.
HttpPool::~HttpPool() {
  state_->idle.clear();  // the handles leave the share before it is cleaned up
}

// The mutex is held only to take a handle and to put it back, not during the exchange, so slow
// servers do not hold up other threads. Two threads calling the same origin at once get a handle
// each.
std::expected<HttpResponse, HttpError> HttpPool::send(const HttpRequest& request) {
  // A reused connection opens no socket, so on_open_socket would not run and the address would go
  // unchecked. Such requests get a fresh handle.
  if (request.address_check) return http_send(request);
  if (auto bad = check_request(request)) return std::unexpected(*bad);
  const std::string key = pool_key(*origin_of(request.url));

  Easy handle(nullptr, curl_easy_cleanup);
  std::vector<Easy> closing;  // cleaned up outside the lock: closing a TLS connection writes to it
  {
    std::lock_guard lock(state_->mutex);
    // Expiring before the lookup ensures that no handle past its lifetime is lent out.
    state_->expire(Clock::now(), settings_.idle_lifetime, closing);
    if (auto it = state_->idle.find(key); it != state_->idle.end()) {
      handle = std::move(it->second.back().handle);  // the newest: the likeliest to be still open
      it->second.pop_back();
      if (it->second.empty()) state_->idle.erase(it);
    }
  }
  // Closes the expired connections now instead of keeping them open for the length of the
  // exchange.
  closing.clear();
  if (!handle) handle = new_easy();
  if (!handle) return std::unexpected(no_handle());

  const Pooling pooling{&settings_, state_->share.get()};
  auto outcome = perform_on(handle.get(), request, nullptr, nullptr, &pooling);
  // A failed exchange may have left its connection half read: the handle goes with it.
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  // After hops to another origin, which host's connection the handle kept is libcurl's
  // choice (by idle time, to the millisecond): such a handle is not kept either. Otherwise
  // its options go (they point into this exchange's frame) and its connection stays.
  if (!outcome->left_origin) {
    // Done before the handle enters the list, since another thread may take it as soon as the lock
    // is released.
    curl_easy_reset(handle.get());
    std::lock_guard lock(state_->mutex);
    // Read under the lock, so entries are appended in time order and the lists stay oldest first.
    const auto now = Clock::now();
    state_->expire(now, settings_.idle_lifetime, closing);
    // Fetched only after expire(), which may have erased this very list.
    std::vector<State::Idle>& list = state_->idle[key];
    list.push_back({std::move(handle), now});
    // With a maximum of 2 and A and B idle, adding C closes A. With a maximum of 0 the handle just
    // added goes as well, and the empty list is erased below.
    while (list.size() > settings_.max_idle_per_host) {
      closing.push_back(std::move(list.front().handle));
      list.erase(list.begin());
    }
    if (list.empty()) state_->idle.erase(key);
  }
  return HttpResponse{outcome->status, std::move(outcome->headers), std::move(outcome->body), std::move(outcome->url)};
}

// Gives the first match only; for a repeated header such as Set-Cookie, go through `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Removes any Content-Type already there, however it is capitalised, so that exactly one is sent.
void set_json_body(HttpRequest& request, std::string json_text) {
  request.body = std::move(json_text);
  std::erase_if(request.headers, [](const HttpHeader& h) { return ascii_iequals(h.name, "content-type"); });
  request.headers.push_back({"Content-Type", "application/json"});
}

void set_json_body(HttpRequest& request, const nlohmann::json& value) { set_json_body(request, to_compact(value)); }

void set_json_body(HttpRequest& request, const nlohmann::ordered_json& value) {
  set_json_body(request, to_compact(value));
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  OSTREL_TRY(outcome, perform(request, nullptr));
  return HttpResponse{outcome->status, std::move(outcome->headers), std::move(outcome->body), std::move(outcome->url)};
}

// A 2xx body goes to the sink and leaves the response's body empty; any other status comes back as
// a normal response with its body in memory.
std::expected<HttpResponse, HttpError> http_stream(const HttpRequest& request, const BodySink& sink) {
  StreamSink stream{&sink};
  OSTREL_TRY(outcome, perform(request, nullptr, &stream));
  const bool success = outcome->status >= 200 && outcome->status < 300;
  // head() does nothing if on_body has already announced the head, so this call matters only when
  // no body piece came.
  if (success && request.method != "HEAD" && !stream.head(outcome->status, outcome->headers)) {
    return std::unexpected(*stream.error);  // an empty body is still announced
  }
  return HttpResponse{outcome->status, std::move(outcome->headers), std::move(outcome->body), std::move(outcome->url)};
}

std::expected<Download, HttpError> http_download(const HttpRequest& request, const std::filesystem::path& target,
                                                 DownloadMode mode) {
  FileSink sink;
  sink.path = target;
  sink.mode = mode;
  // A copy, because Resume puts its own range in place of the caller's.
  HttpRequest effective = request;
  if (mode == DownloadMode::Resume) {
    struct stat st{};
    // No file, or something that is not a regular file, leaves resume_from at 0 and asks for the
    // whole body.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      sink.resume_from = static_cast<std::uint64_t>(st.st_size);
    effective.range.reset();
    // A file of 500 bytes asks for "500-". If the server answers 416 because nothing is left, that
    // is no success: the file stays untouched and the answer lands in error_body.
    if (sink.resume_from > 0) effective.range = ByteRange{sink.resume_from, std::nullopt};
  }
  OSTREL_TRY(outcome, perform(effective, &sink));

  // The headers are moved first, so the open() below has to read them from `result`.
  Download result{outcome->status, std::move(outcome->headers), std::move(outcome->url)};
  const bool success = outcome->status >= 200 && outcome->status < 300;
  if (success && effective.method != "HEAD" && !sink.open(outcome->status, result.headers)) {
    return std::unexpected(*sink.error);  // an empty body still creates or truncates the file
  }
  if (!success) result.error_body = std::move(outcome->body);
  result.bytes_written = sink.written;
  result.resumed = sink.resumed;
  return result;
}

// Turns a failure that came after the response head into an answer with that status. The part of
// the body that was read is kept, except after a timeout, where the body is empty.
std::expected<HttpAnswer, HttpError> answer_of(std::expected<HttpResponse, HttpError> result) {
  if (result) return HttpAnswer{result->status, std::move(result->body)};
  HttpError& e = result.error();
  if (!e.after_head()) return std::unexpected(std::move(e));
  return HttpAnswer{e.status, e.kind == HttpError::Kind::Timeout ? std::string() : std::move(e.body)};
}

// Converts on each call; response.body itself keeps the bytes as they were received.
std::string body_text(const HttpResponse& response) {
  return decode_to_utf8(response.body, charset_of(response.header("Content-Type").value_or("")));
}

// The views point at string literals and stay valid for good. An unlisted code gives an empty
// view, which http_status_line tests for.
std::string_view http_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found"; a code without a known reason, such as 599, gives just "599" with no
// trailing space.
std::string http_status_line(long status) {
  auto reason = http_reason(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace ostrel::core
