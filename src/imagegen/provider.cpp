// The image provider's client: one generation request, then the downloads of the
// addresses it lists, one after another, into the job folder.
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>

#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/provider_root.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "imagegen/imagegen.h"

namespace ostrel::imagegen {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::imagegen";

// Never destroyed: a provider call still running on the pool at exit reads it.
struct OptionsSlot {
  // Guards options, which set_provider_options may replace while other threads read it. An empty
  // optional means that no override is set.
  std::mutex mutex;
  std::optional<ProviderOptions> options;
};
OptionsSlot& options_slot() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // slot needs no lock for its own creation.
  static auto* slot = new OptionsSlot;
  return *slot;
}

ImageGenFailure local_io(std::string message) { return {"local_io", std::move(message)}; }

}  // namespace

// libcurl's clock may end a transfer a hair before ours reaches the limit: a time-out
// counts at least the limit.
std::uint64_t timed_out_seconds(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit) {
  // duration_cast cuts off the fraction. With a limit of 600 s and a measured 599.9997 s the text
  // would say 599; taking the larger of the two first gives 600.
  auto d = std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - start, limit);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

namespace {

// Removes the job folder on every way out unless the call hands it on; holds it against
// the sweep meanwhile.
struct JobFolderGuard {
  // Must stay declared before held: members are initialised in declaration order, and
  // hold_job_folder reads dir after the constructor has moved its argument into it.
  fs::path dir;
  bool keep = false;
  std::optional<std::pair<dev_t, ino_t>> held;
  explicit JobFolderGuard(fs::path d) : dir(std::move(d)), held(hold_job_folder(dir)) {}
  // A copy would remove the folder and release the hold a second time.
  JobFolderGuard(const JobFolderGuard&) = delete;
  JobFolderGuard& operator=(const JobFolderGuard&) = delete;
  ~JobFolderGuard() {
    if (!keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    // The hold is released last, so it still covers the folder while remove_all works on it.
    if (held) release_job_folder(*held);
  }
};

// The first generation of a run into a library clears what an earlier run left when it
// ended in the middle of one (the guard above does not run then).
void sweep_library_once(const fs::path& root, std::chrono::milliseconds age) {
  static std::mutex mutex;
  static auto* swept = new std::set<fs::path>;
  {
    // The lock covers just the set, not the sweep. The first caller for a root sweeps; a second
    // one arriving meanwhile goes on at once without waiting for it. Roots are compared as paths,
    // so two spellings of one directory count as two.
    std::lock_guard lock(mutex);
    if (!swept->insert(root).second) return;
  }
  if (auto n = sweep_abandoned_generation_jobs(root, age); n > 0) {
    log::info(kLog, "清理上次中断的生成任务目录 {} 个", n);
  }
}

std::string cut_address(std::string_view url) { return std::string(core::first_chars(url, 200)); }

// Either bytes is set or error says why not; collect_candidate tests bytes to tell the two apart.
struct Downloaded {
  std::optional<std::string> bytes;
  std::string error;
};

// Fetches one picture into memory. The address comes from the provider's answer, so it is checked
// before the request is made, and the size is limited while the body arrives.
Downloaded download_image(const std::string& url, bool loopback_root, const ProviderOptions& options) {
  Downloaded out;
  if (!image_url_allowed(url, loopback_root)) {
    out.error = fmt::format("下载图片失败（网络）：不收这个图片地址：{}", cut_address(url));
    return out;
  }
  core::HttpRequest request;
  request.url = url;
  request.timeout = options.generation_timeout;
  request.connect_timeout = options.generation_timeout;
  request.follow_redirects = true;
  request.max_redirects = 10;
  // Every hop under the same rule as the first address.
  request.redirect_check = [loopback_root](const std::string& next) -> std::optional<std::string> {
    if (image_url_allowed(next, loopback_root)) return std::nullopt;
    return fmt::format("不收这个图片地址：{}", cut_address(next));
  };
  // Set by the progress callback when it stops the transfer. The error that then comes back from
  // http_send need not name the size as the cause, so the flag carries it.
  bool too_big = false;
  request.max_body = kMaxImageDownloadBytes;
  request.progress = [&too_big](std::uint64_t received, std::optional<std::uint64_t> total) {
    // A declared length over the limit stops the transfer early; without one, the bytes received
    // so far are what counts.
    if (received > kMaxImageDownloadBytes || (total && *total > kMaxImageDownloadBytes)) {
      too_big = true;
      return false;
    }
    return true;
  };
  auto response = core::http_send(request);
  if (!response) {
    const core::HttpError& e = response.error();
    // The limit can show in two ways: through the callback above or through the HTTP layer's own
    // max_body check, known here only by the start of its message. If that wording changes, an
    // oversized picture is reported as an ordinary network error.
    if (too_big || e.message.starts_with("response body larger than")) {
      out.error = "读图片失败（网络）：图片超过 32 MB";
    } else if (e.after_head()) {
      out.error = fmt::format("读图片失败（网络）：{}", e.text());
    } else {
      out.error = fmt::format("下载图片失败（网络）：{}", e.text());
    }
    return out;
  }
  // Redirects have been followed by now, so a status outside 200 to 299 is the final answer and
  // its body is not a picture.
  if (response->status < 200 || response->status > 299) {
    out.error = fmt::format("下载图片失败：HTTP {}", response->status);
    return out;
  }
  if (response->body.empty()) {
    out.error = "下载到的图片是空文件";
    return out;
  }
  out.bytes = std::move(response->body);
  return out;
}

// Returns nothing on success and the error text on failure. The flush matters: a full disk may
// show only when the buffered bytes go out, and the stream is tested after it.
std::optional<std::string> write_candidate(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.flush();
  if (!out) {
    // Taken before close and remove, either of which may overwrite errno. The streams need not set
    // it at all, hence EIO when it is 0.
    int err = errno != 0 ? errno : EIO;
    // Half a picture must not stay under a candidate's name: keeping would file it.
    out.close();
    std::error_code ignored;
    fs::remove(path, ignored);
    return fmt::format("写不进 {}：{}", core::display_path(path), core::os_error_text(err));
  }
  return std::nullopt;
}

// Turns one element of the answer into a picture on disk or into an entry with an error. It
// returns a value either way, so one bad element does not end the generation. An element with an
// "error" key fails before its url is looked at.
GeneratedImage collect_candidate(const core::Json& element, std::uint32_t index, const fs::path& job_dir,
                                 bool loopback_root, const ProviderOptions& options) {
  GeneratedImage image;
  image.index = index;
  // A provisional name, so that a failed entry has a path as well. The final one is set once the
  // bytes show the real extension.
  image.path = job_dir / fmt::format("{}.jpg", index);
  auto fail = [&](std::string text) {
    image.error = std::move(text);
    return image;
  };
  if (element.is_object() && element.contains("error")) {
    const core::Json& error = element["error"];
    std::string code;
    std::string message = "生成失败";
    if (error.is_object()) {
      if (auto c = error.find("code"); c != error.end()) code = provider_code_text(*c);
      if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    }
    return fail(fmt::format("{}: {}", code, message));
  }
  if (!element.is_object() || !element.contains("url") || !element["url"].is_string()) {
    return fail("接口没给 url（也没有 error）");
  }
  Downloaded got = download_image(element["url"].get<std::string>(), loopback_root, options);
  if (!got.bytes) return fail(std::move(got.error));
  const std::string& bytes = *got.bytes;
  // The extension follows the content, whatever the address or the requested format says. Keeping
  // looks a candidate up by its stem, so the extension may vary but the index must remain the
  // stem.
  fs::path path = job_dir / fmt::format("{}.{}", index, sniff_image_extension(bytes));
  if (auto failed = write_candidate(path, bytes)) {
    image.path = path;
    return fail(std::move(*failed));
  }
  image.path = std::move(path);
  image.ok = true;
  image.bytes = bytes.size();
  image.sha256 = core::sha256_hex(bytes);
  // Only the first 64 KiB are searched for the dimensions.
  image.size = image_size_from_header(std::string_view(bytes).substr(0, 64 * 1024));
  return image;
}

}  // namespace

// Returns a copy, so a running call keeps the options it started with. Without an override the API
// root is looked up anew each time.
ProviderOptions provider_options() {
  auto& slot = options_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.options) return *slot.options;
  ProviderOptions options;
  options.api_root = core::minimax_api_root();
  return options;
}

// Passing an empty optional drops the override and brings the defaults back.
void set_provider_options(std::optional<ProviderOptions> options) {
  auto& slot = options_slot();
  std::lock_guard lock(slot.mutex);
  slot.options = std::move(options);
}

boost::asio::thread_pool& provider_pool() {
  // Enough for the design engine's three workers and a command or two beside them. Never
  // destroyed: joining it at exit would wait for a provider call of up to ten minutes.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

// Runs a whole generation on the calling thread and blocks until the last download ends. After the
// job folder is made, each return before guard.keep is set removes it again, so the error paths
// need no cleanup of their own. Failures of single pictures sit in the result; the error value is
// for the request as a whole.
ImageGenOutcome request_image_generation_now(const fs::path& root, const std::string& api_key,
                                             const std::vector<std::string>& references, const ImageGenParams& params,
                                             const ProviderOptions& options) {
  OSTREL_TRY(checked, check_generation_request(root, params, references.size()));
  const CheckedRequest& request = *checked;

  sweep_library_once(root, options.generation_timeout);
  // Held from before the folder exists until the guard has its hold on it. Without the lock there
  // would be a moment in which the new folder exists but nothing marks it as in use.
  auto starting = job_folder_start_lock();
  OSTREL_TRY(job, create_generation_job_folder(request.target_dir));
  JobFolderGuard guard(job->dir);
  starting.unlock();

  core::Json body = {{"model", request.model}, {"prompt", request.prompt}, {"size", request.size},
                     {"n", request.count},     {"output_format", "jpeg"},  {"response_format", "url"}};
  if (!references.empty()) {
    core::Json images = core::Json::array();
    for (const auto& reference : references) {
      OSTREL_TRY(url, reference_data_url(fs::path(reference)));
      images.push_back({{"image_url", std::move(*url)}});
    }
    body["images"] = std::move(images);
  }
  std::string_view path = references.empty() ? "/v1/images/generations" : "/v1/images/edits";

  core::HttpRequest http;
  http.method = "POST";
  http.url = fmt::format("{}{}", options.api_root, path);
  http.bearer_token = api_key;
  http.timeout = options.generation_timeout;
  http.connect_timeout = options.generation_timeout;
  // 4 MiB is enough because the body asks for addresses and not for the pictures themselves.
  http.max_body = 4u << 20;
  core::set_json_body(http, body);
  body = nullptr;  // the data URLs are not needed past this point

  // The same start serves the time-out text and elapsed_ms, so the latter includes the downloads.
  const auto start = std::chrono::steady_clock::now();
  auto sent = core::http_send(http);
  http.body.clear();
  if (!sent) {
    const core::HttpError& e = sent.error();
    // Tested before after_head, so a time-out is reported as one even if it struck while the body
    // was being read.
    if (e.kind == core::HttpError::Kind::Timeout) {
      return std::unexpected(
          ImageGenFailure{"timeout", fmt::format("生成超时（已用 {} 秒）", timed_out_seconds(start, http.timeout))});
    }
    if (e.after_head())
      return std::unexpected(ImageGenFailure{"network", fmt::format("读响应失败（网络）：{}", e.text())});
    return std::unexpected(ImageGenFailure{"network", fmt::format("生成中断（网络）：{}", e.text())});
  }
  std::string text = core::body_text(*sent);
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(map_generation_error(static_cast<int>(sent->status), text));
  }
  OSTREL_TRY(doc, read_generation_success(text));

  ImageGenResult result;
  result.job_id = job->job_id;
  result.model = request.model;
  result.aspect = request.aspect;
  result.size = request.size;
  if (doc->is_object()) {
    if (auto id = doc->find("request_id"); id != doc->end() && id->is_string())
      result.request_id = id->get<std::string>();
  }
  // An answer without a "data" array is treated as an empty list. The array is a named local
  // because data points to it for the rest of the function.
  const core::Json empty = core::Json::array();
  const core::Json* data = &empty;
  if (doc->is_object()) {
    if (auto it = doc->find("data"); it != doc->end() && it->is_array()) data = &*it;
  }
  // Loopback picture addresses are a matter for image_url_allowed, which is told here whether the
  // API root itself is a loopback one.
  const bool loopback_root = core::is_loopback_http_url(options.api_root);
  std::size_t stored = 0;
  // Both bounds are needed: with 4 requested, a list of 6 yields the first 4 and a list of 2
  // yields 2. The position in the list becomes the candidate's index and file name.
  for (std::size_t i = 0; i < data->size() && i < request.count; ++i) {
    result.images.push_back(
        collect_candidate((*data)[i], static_cast<std::uint32_t>(i), job->dir, loopback_root, options));
    if (result.images.back().ok) ++stored;
  }
  result.elapsed_ms = core::ms_since(start);
  // Still a result and not an error: each image carries its own reason. It does not count as
  // partial, since nothing was stored.
  if (stored == 0) {
    result.partial = false;
    return result;  // the guard removes the folder
  }
  result.partial = stored < result.images.size();
  // commit_generation_job reads this record for the prompt and model. It is written while the
  // guard would still remove the folder, and only then is the folder handed on.
  write_job_record(job->dir, job_record_json(request, result, work::now_iso8601()));
  guard.keep = true;
  return result;
}

core::Task<ImageGenOutcome> request_image_generation(fs::path root, std::string api_key,
                                                     std::vector<std::string> references, ImageGenParams params) {
  // The arguments move into the job, which outlives this call. The options are read now, on the
  // caller's thread, so a later set_provider_options does not affect a job still waiting in the
  // pool.
  auto job = [root = std::move(root), key = std::move(api_key), references = std::move(references),
              params = std::move(params), options = provider_options()] {
    return request_image_generation_now(root, key, references, params, options);
  };
  return core::run_on_pool(provider_pool(), std::move(job));
}

core::Task<ImageGenOutcome> generate_images(fs::path root, ImageGenParams params, std::vector<std::string> references) {
  auto job = [root = std::move(root), references = std::move(references), params = std::move(params),
              options = provider_options()]() -> ImageGenOutcome {
    // The key is looked up on the pool thread, and a missing one comes back through the outcome
    // like other failures.
    OSTREL_TRY(key, image_provider_api_key(work::app_dir_or_default(), params.provider.value_or("minimax")));
    return request_image_generation_now(root, *key, references, params, options);
  };
  return core::run_on_pool(provider_pool(), std::move(job));
}

// Blocks its caller and does not go through provider_pool. It passes no reference pictures, so the
// request goes to the generations path and never to edits.
ImageGenOutcome generate_for_page(const ImageGenParams& params, const ProviderOptions& options) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(local_io(root.error()));
  OSTREL_TRY(key, image_provider_api_key(work::app_dir_or_default(), params.provider.value_or("minimax")));
  return request_image_generation_now(*root, *key, {}, params, options);
}

}  // namespace ostrel::imagegen
