#include "shell/scheme_answer.h"

#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "core/fs.h"
#include "core/url.h"
#include "shell/file_scope.h"
#include "shell/glib_ptr.h"
#include "shell/shell_contract.h"

namespace ostrel::shell {

namespace {

// WebKit asks for 8 KiB at a time; the buffer makes each read on a GIO worker a larger one.
constexpr gsize kFileReadBuffer = 256 * 1024;

GInputStream* memory_stream(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  return stream;
}

// A document from disk (an agent's output, a file the user dropped) runs in an opaque
// origin of its own, never beside the page's script.
constexpr const char* kDiskDocumentPolicy = "sandbox";

constexpr std::uint64_t kRangeChunk = 8 * 1024 * 1024;

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
struct RangeAsk {
  enum Kind { Ignore, Part, Unsatisfiable } kind = Ignore;
  std::uint64_t first = 0, last = 0;
};

// A well-formed single range that starts past the end (or asks for no bytes) cannot be
// served; anything malformed or several ranges are ignored and the whole file goes.
RangeAsk classify_range(std::string_view h, std::uint64_t size);

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view h, std::uint64_t size) {
  if (!h.starts_with("bytes=") || size == 0) return std::nullopt;
  h.remove_prefix(6);
  auto dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    return std::pair{size - std::min(*n, size), size - 1};
  }
  auto first = number(a);
  if (!first || *first >= size) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return std::pair{*first, last};
}

RangeAsk classify_range(std::string_view h, std::uint64_t size) {
  if (auto part = parse_range(h, size)) return {RangeAsk::Part, part->first, part->second};
  if (!h.starts_with("bytes=")) return {};
  std::string_view spec = h.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 19 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    // "bytes=-0", or any suffix of an empty file.
    return digits(b) ? RangeAsk{RangeAsk::Unsatisfiable} : RangeAsk{};
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return {};
  if (!b.empty() && std::stoull(std::string(b)) < std::stoull(std::string(a))) return {};
  // Well formed, so it starts at or past the end.
  return {RangeAsk::Unsatisfiable};
}

bool is_document_type(std::string_view mime) {
  return mime == "text/html" || mime == "application/xhtml+xml" || mime == "image/svg+xml" || mime == "text/xml" ||
         mime == "application/xml";
}

}  // namespace

std::string guess_mime(const std::string& path) {
  gboolean uncertain = FALSE;
  GCharPtr type(g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
  GCharPtr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
  return mime ? mime.get() : "application/octet-stream";
}

SchemeAnswer SchemeAnswer::body(GInputStream* stream, gint64 length, std::string mime, std::string csp) {
  SchemeAnswer a;
  a.stream_.reset(stream);
  a.length_ = length;
  a.mime_ = std::move(mime);
  a.csp_ = std::move(csp);
  return a;
}

SchemeAnswer SchemeAnswer::partial(GInputStream* stream, gint64 length, std::string mime, std::string csp,
                                   std::string content_range) {
  SchemeAnswer a = body(stream, length, std::move(mime), std::move(csp));
  a.status_ = 206;
  a.content_range_ = std::move(content_range);
  return a;
}

SchemeAnswer SchemeAnswer::unsatisfiable(std::string mime, std::string content_range) {
  SchemeAnswer a = body(memory_stream({}), 0, std::move(mime));
  a.status_ = 416;
  a.content_range_ = std::move(content_range);
  return a;
}

SchemeAnswer SchemeAnswer::failure(std::string text) {
  SchemeAnswer a;
  a.error_ = std::move(text);
  return a;
}

SchemeAnswer app_scheme_answer(const EmbeddedAssetSet& assets, std::string_view request_path,
                               const std::string& html_csp) {
  auto served = serve_asset(assets, request_path);
  if (!served) return SchemeAnswer::failure("asset not found");
  auto length = static_cast<gint64>(served->bytes.size());
  std::string csp = served->mime == "text/html" ? html_csp : std::string();
  return SchemeAnswer::body(memory_stream(std::move(served->bytes)), length, std::move(served->mime), std::move(csp));
}

std::optional<std::string> asset_allow_origin(std::string_view request_origin) {
  std::string own = std::string(contract::kAppScheme) + "://" + contract::kAppHost;
  if (request_origin != own) return std::nullopt;
  return own;
}

std::expected<AssetFile, SchemeAnswer> open_asset_file(std::string_view raw_path) {
  std::string path = core::percent_decode(raw_path);
  // "asset://localhost/%2Fhome%2Fu%2Fa.png" has the path "//home/u/a.png".
  while (path.starts_with("//")) path.erase(0, 1);
  // "%00" decodes to a NUL: the system would open only the name before it.
  if (nul_refusal(path)) return std::unexpected(SchemeAnswer::failure("path not allowed on the asset scope"));
  auto resolved = resolve_for_access(path);
  if (!asset_scope().allows(resolved))
    return std::unexpected(SchemeAnswer::failure("path not allowed on the asset scope"));
  // A FIFO in the scope cannot hold the worker at open; only regular files are served.
  auto opened = core::open_regular_file(resolved);
  if (!opened) return std::unexpected(SchemeAnswer::failure("file not readable"));
  return AssetFile{std::move(resolved), std::move(*opened)};
}

SchemeAnswer asset_scheme_answer(std::string_view raw_path, std::string_view range) {
  auto asset = open_asset_file(raw_path);
  if (!asset) return std::move(asset.error());
  const std::filesystem::path& resolved = asset->path;
  const struct stat st = asset->file.st;
  int fd = asset->file.fd.release();
  std::string mime_type = guess_mime(resolved.string());
  std::string policy = is_document_type(mime_type) ? kDiskDocumentPolicy : "";
  auto size = static_cast<std::uint64_t>(st.st_size);
  RangeAsk ask = range.empty() ? RangeAsk{} : classify_range(range, size);
  if (ask.kind == RangeAsk::Unsatisfiable) {
    ::close(fd);
    return SchemeAnswer::unsatisfiable(std::move(mime_type), "bytes */" + std::to_string(size));
  }
  if (ask.kind == RangeAsk::Part) {
    auto part = std::pair{ask.first, ask.last};
    std::uint64_t count = std::min(part.second - part.first + 1, kRangeChunk);
    std::string bytes(count, '\0');
    auto got = core::read_at(fd, part.first, bytes.data(), count);
    std::uint64_t done = got ? *got : 0;
    ::close(fd);
    if (done == 0) return SchemeAnswer::failure("file not readable");
    bytes.resize(done);
    std::string content_range = "bytes " + std::to_string(part.first) + "-" + std::to_string(part.first + done - 1) +
                                "/" + std::to_string(size);
    return SchemeAnswer::partial(memory_stream(std::move(bytes)), static_cast<gint64>(done), std::move(mime_type),
                                 std::move(policy), std::move(content_range));
  }
  // A regular file's stream cannot be polled, so GIO runs each read on a worker thread.
  auto file = adopt(g_unix_input_stream_new(fd, TRUE));
  GInputStream* buffered = g_buffered_input_stream_new_sized(file.get(), kFileReadBuffer);
  return SchemeAnswer::body(buffered, static_cast<gint64>(st.st_size), std::move(mime_type), std::move(policy));
}

namespace {

// GLib hands work to its thread pool and back to the main loop under its own futex locks,
// which the thread sanitizer cannot see; the flags below make each hand-over explicit, so a
// real race stays visible among them.
struct OffMainJob {
  std::function<SchemeAnswer()> work;
  std::function<void(SchemeAnswer)> done;
  std::optional<SchemeAnswer> answer;
  std::atomic<bool> sent{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> collected{false};
};

void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<OffMainJob*>(data);
  // Set before the task was sent; the load only takes the hand-over.
  (void)job->sent.load(std::memory_order_acquire);
  try {
    job->answer.emplace(job->work());
  } catch (const std::exception& e) {
    job->answer.emplace(SchemeAnswer::failure(e.what()));
  } catch (...) {
    job->answer.emplace(SchemeAnswer::failure("unknown fault"));
  }
  job->answered.store(true, std::memory_order_release);
  g_task_return_boolean(task, TRUE);
}

void job_done(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<OffMainJob*>(g_task_get_task_data(G_TASK(result)));
  job->done(job->answered.load(std::memory_order_acquire) ? std::move(*job->answer)
                                                          : SchemeAnswer::failure("no answer"));
  job->collected.store(true, std::memory_order_release);
}

struct Posted {
  std::function<void()> work;
  std::atomic<bool> sent{false};
};

}  // namespace

void answer_off_main(std::function<SchemeAnswer()> work, std::function<void(SchemeAnswer)> done) {
  auto* job = new OffMainJob{std::move(work), std::move(done), std::nullopt};
  auto task = adopt(g_task_new(nullptr, nullptr, job_done, nullptr));
  g_task_set_task_data(task.get(), job, [](gpointer p) {
    auto* ended = static_cast<OffMainJob*>(p);
    // The task's last reference can fall on the pool thread, after the main loop took the answer.
    (void)ended->collected.load(std::memory_order_acquire);
    delete ended;
  });
  job->sent.store(true, std::memory_order_release);
  g_task_run_in_thread(task.get(), run_job);
}

void post_to_main(std::function<void()> work) {
  auto* posted = new Posted{std::move(work)};
  posted->sent.store(true, std::memory_order_release);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        // Set before the source was added; the load only takes the hand-over.
        (void)p->sent.load(std::memory_order_acquire);
        p->work();
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
}

}  // namespace ostrel::shell
