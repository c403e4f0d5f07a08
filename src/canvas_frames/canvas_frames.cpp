#include "canvas_frames/canvas_frames.h"

#include "canvas_frames/durable_write.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace ostrel::canvas_frames {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::canvas_frames";
constexpr std::string_view kMetaSuffix = ".meta.json";
constexpr std::size_t kMetaReadLimit = 64 * 1024;

std::string io_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return core::os_error_text(ec.value());
  }
  return ec.message();
}

fs::path html_path(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".html"); }
fs::path meta_path(const fs::path& dir, std::string_view id) {
  return dir / (std::string(id) + std::string(kMetaSuffix));
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Oldest first; ties by id compared byte by byte.
template <typename T>
void sort_oldest_first(std::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
    if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
    return a.id < b.id;
  });
}

struct CountedFrame {
  std::string id;
  std::uint64_t updated_at = 0;
};

void log_evicted(std::string_view id) {
  log::event(log::Level::Info, kTarget, "canvas-frames: 超过上限，最旧的一帧移入 .trash",
             {log::text("canvas", std::string(id))});
}

void log_eviction_failed(std::string_view id, const std::error_code& ec) {
  log::event(log::Level::Warn, kTarget, "canvas-frames: 淘汰失败",
             {log::text("canvas", std::string(id)), log::text("error", io_text(ec))});
}

constexpr std::array<core::RecordField, 3> kMetaFields{{
    {"content_type", core::FieldKind::String},
    {"updated_at", core::FieldKind::U64},
    {"bytes", core::FieldKind::U64},
}};
constexpr core::RecordShape kMetaShape{"Meta", kMetaFields, true};

}  // namespace

std::string CanvasFrameError::text() const {
  switch (kind) {
    case Kind::InvalidId: return fmt::format("画布 id 不合法：{}", message);
    case Kind::TooLarge: return fmt::format("画布内容 {} 字节，超过上限 {} 字节", length, kMaxFrameBytes);
    case Kind::Persist: return fmt::format("画布帧落盘失败：{}", message);
  }
  return {};
}

std::optional<CachedCanvasFrame> CanvasFrameCache::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(id);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

void CanvasFrameCache::put(std::string id, CachedCanvasFrame frame) {
  std::lock_guard lock(mutex_);
  frames_.insert_or_assign(std::move(id), std::move(frame));
}

void CanvasFrameCache::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = frames_.find(id); it != frames_.end()) frames_.erase(it);
}

void CanvasFrameCache::replace_all(const std::vector<StoredCanvasFrame>& frames) {
  std::map<std::string, CachedCanvasFrame, std::less<>> fresh;
  for (const StoredCanvasFrame& f : frames) fresh[f.id] = {f.content_type, f.content, f.updated_at, f.bytes};
  std::lock_guard lock(mutex_);
  frames_.swap(fresh);
}

std::size_t CanvasFrameCache::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void CanvasFrameCache::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

CanvasFrameCache& init_canvas_frame_cache() {
  static CanvasFrameCache cache;
  return cache;
}

std::mutex& canvas_frame_disk_lock() {
  static std::mutex lock;
  return lock;
}

fs::path canvas_frames_dir() {
  std::error_code ec;
  fs::path root = core::data_root();
  fs::create_directories(root, ec);
  fs::path dir = root / "superagent" / "canvas-frames";
  fs::create_directories(dir, ec);
  return dir;
}

std::expected<void, std::string> validate_canvas_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCanvasIdBytes) {
    return std::unexpected(fmt::format("画布 id 长度必须是 1..={} 字符", kMaxCanvasIdBytes));
  }
  for (unsigned char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return std::unexpected(std::string("画布 id 只允许 A-Z a-z 0-9 _ -"));
  }
  return {};
}

std::expected<Meta, std::string> read_frame_meta(const fs::path& dir, std::string_view id) {
  // The id becomes a file name: nothing but a valid id may reach the path.
  OSTREL_CHECK(validate_canvas_id(id));
  auto text = core::read_file(meta_path(dir, id), kMetaReadLimit);
  if (!text) return std::unexpected(io_text(text.error()));
  if (text->size() > kMetaReadLimit) return std::unexpected(std::string("meta file too large"));
  auto values = core::parse_record(*text, kMetaShape);
  if (!values) return std::unexpected(values.error().text());
  return Meta{(*values)[0].get<std::string>(), (*values)[1].get<std::uint64_t>(), (*values)[2].get<std::uint64_t>()};
}

std::optional<std::error_code> trash_canvas_frame(const fs::path& dir, std::string_view id) {
  if (!validate_canvas_id(id)) return std::make_error_code(std::errc::invalid_argument);
  const fs::path trash = dir / ".trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return ec;
  for (const fs::path& source : {html_path(dir, id), meta_path(dir, id)}) {
    if (!exists_following_links(source)) continue;
    const fs::path target = trash / source.filename();
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(target, ignored))) fs::remove(target, ignored);
    fs::rename(source, target, ec);
    if (ec) return ec;
  }
  return std::nullopt;
}

void enforce_canvas_frame_cap(const fs::path& dir, std::string_view keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<CountedFrame> counted;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string name = path.filename().string();
    if (!core::is_valid_utf8(name) || name.size() < kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kMetaSuffix.size());
    if (!validate_canvas_id(id)) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 跳过 id 非法的 meta", {log::text("file", path.string())});
      continue;
    }
    if (!exists_following_links(html_path(dir, id))) continue;
    auto meta = read_frame_meta(dir, id);
    if (!meta) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 跳过坏 meta（JSON 解析失败）",
                 {log::text("file", path.string())});
      continue;
    }
    counted.push_back({id, meta->updated_at});
  }
  if (counted.size() <= kMaxFrames) return;
  sort_oldest_first(counted);
  std::size_t excess = counted.size() - kMaxFrames;
  for (std::size_t i = 0; i < counted.size() && excess > 0; ++i) {
    const std::string& id = counted[i].id;
    if (id == keep) continue;
    --excess;
    if (auto failed = trash_canvas_frame(dir, id)) {
      log_eviction_failed(id, *failed);
      continue;
    }
    init_canvas_frame_cache().remove(id);
    log_evicted(id);
  }
}

std::expected<std::uint64_t, CanvasFrameError> canvas_frame_store(const fs::path& dir, std::string_view id,
                                                                  std::string_view content_type,
                                                                  std::string_view content) {
  using Kind = CanvasFrameError::Kind;
  if (auto valid = validate_canvas_id(id); !valid)
    return std::unexpected(CanvasFrameError{Kind::InvalidId, valid.error()});
  if (content.size() > kMaxFrameBytes) return std::unexpected(CanvasFrameError{Kind::TooLarge, {}, content.size()});

  std::lock_guard disk(canvas_frame_disk_lock());
  const std::uint64_t updated_at = core::wall_clock_ms();
  core::OrderedJson meta;
  meta["content_type"] = std::string(content_type);
  meta["updated_at"] = updated_at;
  meta["bytes"] = static_cast<std::uint64_t>(content.size());
  const std::string meta_text = core::to_compact(meta);

  if (auto written = write_file_durable(html_path(dir, id), content); !written) {
    return std::unexpected(CanvasFrameError{Kind::Persist, fmt::format("写 html 失败：{}", io_text(written.error()))});
  }
  if (auto written = write_file_durable(meta_path(dir, id), meta_text); !written) {
    return std::unexpected(CanvasFrameError{Kind::Persist, fmt::format("写 meta 失败：{}", io_text(written.error()))});
  }
  init_canvas_frame_cache().put(std::string(id), {std::string(content_type), std::string(content), updated_at,
                                                  static_cast<std::uint64_t>(content.size())});
  enforce_canvas_frame_cap(dir, id);
  return updated_at;
}

std::optional<CachedCanvasFrame> canvas_frame_get(std::string_view id) { return init_canvas_frame_cache().get(id); }

void persist_canvas_frame(std::string_view id, std::string_view content_type, std::string_view content) {
  if (content.empty()) return;
  if (is_eval_content_type(content_type)) return;
  if (auto cached = canvas_frame_get(id); cached && cached->content == content) return;
  auto stored = canvas_frame_store(canvas_frames_dir(), id, content_type, content);
  if (!stored) {
    log::event(log::Level::Warn, kTarget, "canvas-frames: 补落盘失败",
               {log::text("canvas", std::string(id)), log::text("error", stored.error().text())});
  }
}

std::vector<StoredCanvasFrame> load_canvas_frames(const fs::path& dir) {
  std::lock_guard disk(canvas_frame_disk_lock());
  std::vector<StoredCanvasFrame> kept;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 目录不可读，按空处理",
                 {log::text("dir", dir.string()), log::text("error", io_text(ec))});
    }
    return kept;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".html") continue;
    const std::string id = path.stem().string();
    if (!core::is_valid_utf8(id)) continue;
    if (auto valid = validate_canvas_id(id); !valid) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 跳过非法 id",
                 {log::text("file", path.string()), log::text("reason", valid.error())});
      continue;
    }
    auto meta = read_frame_meta(dir, id);
    if (!meta) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 缺少或坏 meta，跳过", {log::text("file", path.string())});
      continue;
    }
    // Read at most one byte past the limit: an oversized file is never held whole.
    auto content = core::read_file(path, kMaxFrameBytes);
    if (!content) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 读 html 失败，跳过",
                 {log::text("file", path.string()), log::text("error", io_text(content.error()))});
      continue;
    }
    if (content->size() > kMaxFrameBytes) {
      std::error_code size_ec;
      std::uintmax_t size = fs::file_size(path, size_ec);
      log::event(
          log::Level::Warn, kTarget, "canvas-frames: 单帧超限，跳过",
          {log::text("file", path.string()), log::display("bytes", std::to_string(size_ec ? content->size() : size))});
      continue;
    }
    if (!core::is_valid_utf8(*content)) {
      log::event(log::Level::Warn, kTarget, "canvas-frames: 不是 UTF-8，跳过", {log::text("file", path.string())});
      continue;
    }
    const std::uint64_t bytes = content->size();
    kept.push_back({id, meta->content_type, std::move(*content), meta->updated_at, bytes});
  }
  sort_oldest_first(kept);
  if (kept.size() > kMaxFrames) {
    const std::size_t excess = kept.size() - kMaxFrames;
    for (std::size_t i = 0; i < excess; ++i) {
      if (auto failed = trash_canvas_frame(dir, kept[i].id)) {
        log_eviction_failed(kept[i].id, *failed);
      } else {
        log_evicted(kept[i].id);
      }
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  return kept;
}

bool is_eval_content_type(std::string_view content_type) {
  return content_type.size() == 4 && std::equal(content_type.begin(), content_type.end(), "eval", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

std::expected<void, std::string> canvas_frame_trash(const fs::path& dir, std::string_view id) {
  OSTREL_CHECK(validate_canvas_id(id));
  std::lock_guard disk(canvas_frame_disk_lock());
  if (auto failed = trash_canvas_frame(dir, id))
    return std::unexpected(fmt::format("移入 .trash 失败：{}", io_text(*failed)));
  init_canvas_frame_cache().remove(id);
  return {};
}

std::expected<void, std::string> canvas_frame_trash(std::string_view id) {
  OSTREL_CHECK(validate_canvas_id(id));
  return canvas_frame_trash(canvas_frames_dir(), id);
}

void load_canvas_frames_at_startup() {
  const fs::path dir = canvas_frames_dir();
  std::vector<StoredCanvasFrame> frames = load_canvas_frames(dir);
  CanvasFrameCache& cache = init_canvas_frame_cache();
  cache.replace_all(frames);
  log::event(log::Level::Info, kTarget, "canvas-frames: 启动加载完成",
             {log::text("dir", dir.string()), log::display("frames", std::to_string(cache.size()))});
}

}  // namespace ostrel::canvas_frames
