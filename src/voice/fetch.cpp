// Recognition of audio by URL: a transcript cache keyed by the URL, a bounded download
// into a temporary file, its length measured with ffprobe, then the pipeline.
#include "voice/speech.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ostrel::voice {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::voice::fetch";
// Equals 25 × 1,048,576 bytes. The tests against it use >, so a body of 26,214,400 bytes still
// passes and one byte more is refused.
constexpr std::uint64_t kMaxBytes = 26'214'400;
constexpr double kMaxSeconds = 180.0;

std::string budget_text() {
  return fmt::format("语音转写超时（{} 秒上限）—— 网络慢或音频太长", speech_timings().url_budget.count() / 1000);
}

// "scheme://host:port" of a URL, the port always written.
std::optional<std::string> origin_of(std::string_view url) {
  auto p = core::parse_url(url);
  if (!p) return std::nullopt;
  return fmt::format("{}://{}:{}", p->scheme, p->ipv6 ? "[" + p->host + "]" : p->host, p->port);
}

// Owns the download's path and descriptor together, so each early return in transcribe_url closes
// and removes the file. Copying is barred because a copy's destructor would unlink a file the
// other object still uses. Unlinking a file that was never created merely fails, and that result
// is ignored.
class TempAudio {
 public:
  explicit TempAudio(fs::path p) : path_(std::move(p)) {}
  TempAudio(const TempAudio&) = delete;
  TempAudio& operator=(const TempAudio&) = delete;
  ~TempAudio() {
    fd_.reset();
    ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  core::OwnedFd& fd() { return fd_; }

 private:
  fs::path path_;
  core::OwnedFd fd_;
};

// Best effort: the transcript is already in hand, so a failure here is logged and the caller still
// gets its result.
void store_in_cache(const fs::path& entry, const UrlTranscribeResult& r) {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) {
    log::warn(kLog, "voice: 写转写缓存失败（不影响本次结果）：{}",
              fmt::format("建缓存目录失败: {}", core::os_error_text(ec.value())));
    return;
  }
  // The temporary name sits in the entry's own folder, which keeps the final rename within one
  // file system and lets it replace the entry in one step. A reader therefore finds the old entry
  // or the whole new one, and the uuid keeps two writers of the same URL apart.
  const fs::path tmp = entry.parent_path() / fmt::format("{}.{}.tmp", entry.filename().string(), core::uuid_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Folds both failures into one errno value, 0 meaning success. The open error is taken at once,
  // before another call can overwrite errno.
  const int werr = fd < 0 ? errno : core::write_all_fd(fd, write_url_transcribe_result(r));
  if (fd >= 0) ::close(fd);
  if (werr != 0) {
    ::unlink(tmp.c_str());
    log::warn(kLog, "voice: 写转写缓存失败（不影响本次结果）：{}",
              fmt::format("写缓存失败: {}", core::os_error_text(werr)));
    return;
  }
  if (::rename(tmp.c_str(), entry.c_str()) != 0) {
    log::warn(kLog, "voice: 写转写缓存失败（不影响本次结果）：{}",
              fmt::format("替换缓存失败: {}", core::os_error_text(errno)));
  }
}

}  // namespace

// Tells whether an address lies outside the public ranges listed below. The caller must pass a
// structure that really has the size its family implies, since it is cast on the strength of
// sa_family.
bool is_non_public_address(const ::sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const std::uint32_t a = ntohl(in->sin_addr.s_addr);
    auto in_net = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in_net(0x00000000, 8) || in_net(0x0a000000, 8) || in_net(0x7f000000, 8) || in_net(0xa9fe0000, 16) ||
           in_net(0xac100000, 12) || in_net(0xc0a80000, 16) || in_net(0x64400000, 10) || in_net(0xe0000000, 4) ||
           in_net(0xf0000000, 4);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr.s_addr, b + 12, 4);
      return is_non_public_address(reinterpret_cast<const sockaddr*>(&v4));
    }
    static const unsigned char kZero[16] = {};
    if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if (b[0] == 0xff) return true;                                                  // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                         // link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;                         // old site-local
    if ((b[0] & 0xfe) == 0xfc) return true;                                         // unique local
    return false;
  }
  // A family other than IPv4 or IPv6 can't be judged, so it counts as not public.
  return true;
}

// Counts characters rather than bytes, so Chinese text isn't cut inside a character. A text of 120
// characters comes back whole; one of 121 becomes its first 120 and an ellipsis.
std::string shorten_for_message(std::string_view text) {
  if (core::char_count(text) <= 120) return std::string(text);
  return std::string(core::first_chars(text, 120)) + "…";
}

// These keys are also the format of the cache files. Renaming one here without the same change in
// parse_url_transcribe_result makes the entries on disk unreadable.
constexpr core::JsonRecord kUrlResultJson{
    core::Field{"text", &UrlTranscribeResult::text},
    core::Field{"engine", &UrlTranscribeResult::engine},
    core::Field{"elapsedMs", &UrlTranscribeResult::elapsed_ms},
    core::Field{"cached", &UrlTranscribeResult::cached},
    core::Field{"fallbackFrom", &UrlTranscribeResult::fallback_from},
};

core::OrderedJson url_result_json(const UrlTranscribeResult& r) { return kUrlResultJson.of(r); }

std::string write_url_transcribe_result(const UrlTranscribeResult& r) { return core::to_compact(url_result_json(r)); }

// Strict reader for cache entries: a missing key, a wrong type or a repeated key gives nullopt,
// which transcribe_url treats as a cache miss. Unknown keys are ignored. A negative or fractional
// elapsedMs is refused by the unsigned test.
std::optional<UrlTranscribeResult> parse_url_transcribe_result(std::string_view text) {
  auto j = parse_unique_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto str = [&](const char* k) { return j->contains(k) && (*j)[k].is_string(); };
  if (!str("text") || !str("engine") || !j->contains("elapsedMs") || !(*j)["elapsedMs"].is_number_unsigned() ||
      !j->contains("cached") || !(*j)["cached"].is_boolean()) {
    return std::nullopt;
  }
  UrlTranscribeResult r{(*j)["text"], (*j)["engine"], (*j)["elapsedMs"], (*j)["cached"], std::nullopt};
  // Absent and null both mean that no fallback took place; a value of another type spoils the
  // entry.
  if (auto f = j->find("fallbackFrom"); f != j->end()) {
    if (f->is_string())
      r.fallback_from = f->get<std::string>();
    else if (!f->is_null())
      return std::nullopt;
  }
  return r;
}

// Runs the steps from cheap to costly: checks on the text, the cache, the download, the duration,
// then recognition. Errors come back as text meant for display.
std::expected<UrlTranscribeResult, std::string> transcribe_url(std::string_view raw_url, const UrlPolicy& policy) {
  const std::string url(core::trim(raw_url));
  if (url.empty()) return std::unexpected("语音 URL 为空");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(fmt::format("不支持的 URL 协议（只允许 http/https）：{}", shorten_for_message(url)));
  }
  if (url.size() > 4096) return std::unexpected("语音 URL 过长（> 4096 字符）");
  const auto start = SpeechClock::now();
  // The key is the digest of the trimmed URL, so surrounding blanks don't create a second entry,
  // and a URL of whatever length or characters yields a valid file name.
  const fs::path entry = core::data_root() / "cache" / "asr" / (core::sha256_hex(url) + ".json");
  if (auto text = core::read_file(entry, 1 << 20)) {
    if (auto cached = parse_url_transcribe_result(*text)) {
      // The file was written with cached set to false and the time of the original run, so both
      // are replaced by the values of this call.
      cached->cached = true;
      cached->elapsed_ms = core::ms_since(start);
      log::info(kLog, "voice: 语音转写缓存命中 {}", entry.string());
      return *cached;
    }
    log::warn(kLog, "voice: 缓存文件损坏，忽略并重算：{}", entry.string());
  }

  // One deadline covers download, ffprobe and recognition together; time spent in one step is
  // taken from the next.
  const auto deadline = SpeechClock::now() + speech_timings().url_budget;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SpeechClock::now()); };
  TempAudio audio(fs::temp_directory_path() / fmt::format("ostrelai-asr-url-{}.bin", core::uuid_v4()));

  // Each hop's address is checked where the connection is really made, so a name that
  // resolves inward, or a redirect inward, is refused as well.
  std::string hop_url = url;
  // Built once and kept, because the error text is later compared with this exact string to tell a
  // refusal from an ordinary network failure.
  const std::string refusal = fmt::format("语音 URL 指向本机或内网地址，已拒绝：{}", shorten_for_message(url));
  core::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "ostrelai-desktop/1.0.0"}};
  req.timeout = std::min(std::chrono::milliseconds(30'000), left());
  req.follow_redirects = true;
  req.max_redirects = 10;
  if (policy.public_only) {
    // Moves hop_url along with the redirects, so the address check weighs the admitted origin
    // against the current hop and not against the first URL.
    req.redirect_check = [&](const std::string& next) -> std::optional<std::string> {
      hop_url = next;
      return std::nullopt;
    };
    req.address_check = [&](const ::sockaddr* a) -> std::optional<std::string> {
      if (!is_non_public_address(a)) return std::nullopt;
      if (policy.admitted_origin && origin_of(hop_url) == origin_of(*policy.admitted_origin)) return std::nullopt;
      return refusal;
    };
  }
  // Filled by the callbacks, which can themselves only answer true or false. It is read before the
  // response so that the precise reason wins over the transport's error.
  std::optional<std::string> failure;
  std::uint64_t total = 0;
  auto too_large = [&](std::uint64_t announced) {
    failure = fmt::format("语音文件太大（{:.1f} MB，上限 {} MB）", static_cast<double>(announced) / 1e6, 25);
  };
  // The announced length is known as soon as the head is in, before any body byte.
  req.progress = [&](std::uint64_t, std::optional<std::uint64_t> announced) {
    // An open descriptor means on_head has already accepted the length, so this test matters just
    // until then.
    if (announced && *announced > kMaxBytes && !audio.fd().valid()) {
      too_large(*announced);
      return false;
    }
    return true;
  };
  core::BodySink sink;
  sink.on_head = [&](long, const std::vector<core::HttpHeader>& headers) {
    for (const auto& h : headers) {
      if (!core::ascii_iequals(h.name, "content-length")) continue;
      if (auto n = core::parse_u64(core::trim(h.value)); n && *n > kMaxBytes) {
        too_large(*n);
        return false;
      }
    }
    audio.fd().reset(::open(audio.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!audio.fd().valid()) {
      failure = fmt::format("创建临时文件失败: {}", core::os_error_text(errno));
      return false;
    }
    return true;
  };
  sink.on_piece = [&](std::string_view piece) {
    // Saturates on overflow, so a wrapped sum can't slip under the cap. The count covers bodies
    // that announce no length or a false one.
    total = total + piece.size() < total ? UINT64_MAX : total + piece.size();
    if (total > kMaxBytes) {
      failure = fmt::format("语音文件太大（超过 {} MB 上限）", 25);
      return false;
    }
    if (int e = core::write_all_fd(audio.fd().get(), piece); e != 0) {
      failure = fmt::format("写临时文件失败: {}", core::os_error_text(e));
      return false;
    }
    return true;
  };
  // With the budget spent, the timeout computed above may be zero or negative, so no request is
  // started.
  if (left().count() <= 0) return std::unexpected(budget_text());
  auto resp = core::http_stream(req, sink);
  if (failure) return std::unexpected(*failure);
  if (!resp) {
    if (SpeechClock::now() >= deadline) return std::unexpected(budget_text());
    if (resp.error().text() == refusal) return std::unexpected(refusal);
    return std::unexpected(fmt::format("下载语音失败: {}", resp.error().text()));
  }
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(fmt::format("下载语音失败：HTTP {}", core::http_status_line(resp->status)));
  }
  if (!audio.fd().valid()) {
    return std::unexpected("下载到的语音文件为空");
  }
  if (::fsync(audio.fd().get()) != 0)
    return std::unexpected(fmt::format("写临时文件失败: {}", core::os_error_text(errno)));
  // The descriptor is closed before ffprobe and the recogniser open the file by its path; the file
  // itself stays until audio goes out of scope.
  audio.fd().reset();
  if (total == 0) return std::unexpected("下载到的语音文件为空");

  auto ffprobe = find_ffprobe();
  if (!ffprobe) {
    return std::unexpected("找不到 ffprobe —— 无法校验语音时长（它通常和 ffmpeg 一起安装，或设置 OSTRELAI_FFPROBE）");
  }
  std::vector<std::string> argv{ffprobe->string(), "-v", "error"};
  for (auto& o : safe_input_options()) argv.push_back(std::move(o));
  for (const char* a : {"-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1"})
    argv.emplace_back(a);
  argv.push_back(audio.path().string());
  auto probe = run_tool(std::move(argv), deadline);
  if (!probe.started) return std::unexpected(fmt::format("启动 ffprobe 失败: {}", probe.start_error));
  if (probe.timed_out) return std::unexpected(budget_text());
  if (!probe.status.success()) {
    return std::unexpected(
        fmt::format("读取语音时长失败：{}", shorten_for_message(core::trim(core::utf8_lossy(probe.err)))));
  }
  const std::string shown(core::trim(core::utf8_lossy(probe.out)));
  char* end = nullptr;
  const double seconds = shown.empty() ? 0 : std::strtod(shown.c_str(), &end);
  // The whole output must be one plain decimal number. "N/A" fails because strtod stops at its
  // start; "inf", "nan" and hexadecimal forms, which strtod would take, fail on the finite test or
  // the character set. "12.48" passes.
  if (shown.empty() || end != shown.c_str() + shown.size() || !std::isfinite(seconds) ||
      shown.find_first_not_of("0123456789.+-eE") != std::string::npos) {
    return std::unexpected(fmt::format("无法解析语音时长（ffprobe 输出「{}」）", shorten_for_message(shown)));
  }
  if (seconds > kMaxSeconds) return std::unexpected(fmt::format("语音过长（{:.1f}s，上限 {}s）", seconds, 180));

  auto r = transcribe_audio(AudioInput{audio.path(), {}}, std::nullopt, std::nullopt, true, deadline);
  // Tested before the result, so a transcript that arrives after the deadline is reported as a
  // timeout and isn't cached.
  if (SpeechClock::now() >= deadline) return std::unexpected(budget_text());
  if (!r) return std::unexpected(r.error());
  UrlTranscribeResult out{r->text, r->engine, core::ms_since(start), false, r->fallback_from};
  store_in_cache(entry, out);
  return out;
}

}  // namespace ostrel::voice
