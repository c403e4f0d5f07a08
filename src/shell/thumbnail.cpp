/*
 * Makes scaled-down copies of raster pictures for the asset scheme and keeps recent ones in
 * memory. A request's query gives the edge through thumbnail_edge, and asset_thumbnail_answer
 * opens the file, looks in the shared ThumbCache, and on a miss lets make_thumb decode, scale and
 * encode it again. When no thumbnail can be had (another file type, too large a source, a failed
 * decode), the answer is the one asset_scheme_answer gives for the same path.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/fs.h"
#include "core/url.h"
#include "shell/file_scope.h"
#include "shell/glib_ptr.h"
#include "shell/scheme_answer.h"

namespace ostrel::shell {

namespace {

// Larger files are not decoded for a thumbnail: the decoder would hold them whole.
constexpr off_t kThumbSourceLimit = 256 * 1024 * 1024;

struct Thumb {
  std::string bytes;
  std::string mime;
};

// Least recently used first out, by bytes held; the web process caches what it shows, this
// spares a second decode when the page comes back to a folder.
class ThumbCache {
 public:
  explicit ThumbCache(std::size_t limit) : limit_(limit) {}
  std::optional<Thumb> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // Replaces what the key held before, then drops entries from the back until the total fits. A
  // thumbnail larger than the whole limit is turned away first, since storing it would push out
  // everything else and then itself.
  void put(const std::string& key, Thumb thumb) {
    std::lock_guard lock(mutex_);
    if (thumb.bytes.size() > limit_) return;
    if (auto it = index_.find(key); it != index_.end()) {
      held_ -= it->second->second.bytes.size();
      order_.erase(it->second);
      index_.erase(it);
    }
    held_ += thumb.bytes.size();
    order_.emplace_front(key, std::move(thumb));
    index_[key] = order_.begin();
    while (held_ > limit_) {
      auto& last = order_.back();
      held_ -= last.second.bytes.size();
      // The index entry goes before the list node, because last.first is a reference into that
      // node.
      index_.erase(last.first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::size_t limit_;
  // Sum of bytes.size() over order_; keys and mime strings are not counted. Each insertion or
  // removal must adjust it, or eviction starts at the wrong point.
  std::size_t held_ = 0;
  std::list<std::pair<std::string, Thumb>> order_;
  // Points into order_, one entry per key. List iterators survive the splice in get(), so moving
  // an entry to the front needs no change here.
  std::unordered_map<std::string, std::list<std::pair<std::string, Thumb>>::iterator> index_;
};

ThumbCache& thumb_cache() {
  static ThumbCache cache(32 * 1024 * 1024);
  return cache;
}

// Runs inside the loader once the picture's size is known, before the pixels are decoded, so the
// full-size picture need not be kept. The shorter side becomes the edge: 4000x3000 with edge 256
// gives 341x256. Smaller pictures are never enlarged.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  int edge = *static_cast<int*>(data);
  int shorter = std::min(width, height);
  if (shorter <= edge || shorter <= 0) return;
  double scale = static_cast<double>(edge) / shorter;
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                             std::max(1, static_cast<int>(std::lround(height * scale))));
}

std::optional<Thumb> make_thumb(int fd, int edge) {
  auto loader = adopt(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &edge);
  std::string chunk(256 * 1024, '\0');
  bool fed = true;
  while (true) {
    ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      fed = false;
      break;
    }
    if (r == 0) break;
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(chunk.data()), static_cast<gsize>(r),
                                 nullptr)) {
      fed = false;
      break;
    }
  }
  // Closed even after a failed read or write, since a loader must be closed before its last
  // reference goes. Closing also reports data that ended too early, so its result counts as much
  // as the feeding did.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  // The loader keeps its own reference to the decoded picture.
  GdkPixbuf* decoded = fed && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!decoded) return std::nullopt;
  auto upright = adopt(gdk_pixbuf_apply_embedded_orientation(decoded));
  // JPEG has no transparency, so a picture with an alpha channel is saved as PNG and the rest as
  // JPEG.
  bool alpha = gdk_pixbuf_get_has_alpha(upright.get());
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean saved =
      alpha ? gdk_pixbuf_save_to_buffer(upright.get(), &buffer, &size, "png", nullptr, "compression", "1", nullptr)
            : gdk_pixbuf_save_to_buffer(upright.get(), &buffer, &size, "jpeg", nullptr, "quality", "85", nullptr);
  GCharPtr encoded(buffer);
  if (!saved) return std::nullopt;
  // The size is passed along because encoded pictures contain zero bytes.
  return Thumb{std::string(encoded.get(), size), alpha ? "image/png" : "image/jpeg"};
}

// g_bytes_new copies the data and the stream holds its own reference to it, so the stream may
// outlive the string it was made from.
GInputStream* bytes_stream(const std::string& bytes) {
  GBytes* gbytes = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  return stream;
}

}  // namespace

std::optional<int> thumbnail_edge(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // At most six digits pass, so std::stoi cannot overflow. Parts that fail the test are skipped
    // and the first good one wins: "w=abc&w=300" gives 300, "w=5" gives 16 and "w=99999" gives
    // 2048.
    if (part.starts_with("w=") && part.size() > 2 && part.size() <= 8 &&
        std::all_of(part.begin() + 2, part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::clamp(std::stoi(std::string(part.substr(2))), 16, 2048);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

SchemeAnswer asset_thumbnail_answer(std::string_view raw_path, int edge) {
  auto asset = open_asset_file(raw_path);
  if (!asset) return std::move(asset.error());
  const std::filesystem::path& resolved = asset->path;
  const struct stat st = asset->file.st;
  // Size, modification time and edge are part of the key, so an edited file or another edge misses
  // the cache; the stale entry simply ages out.
  std::string key = resolved.string() + '\n' + std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) +
                    '.' + std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(edge);
  // An SVG or other document is never rendered in this process: it goes to the page as
  // the file, under the sandbox policy the asset scheme gives documents.
  static constexpr std::string_view kRaster[] = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"};
  std::string mime = guess_mime(resolved.string());
  if (std::find(std::begin(kRaster), std::end(kRaster), mime) == std::end(kRaster))
    return asset_scheme_answer(raw_path);
  std::optional<Thumb> thumb = thumb_cache().get(key);
  if (!thumb && st.st_size <= kThumbSourceLimit) {
    thumb = make_thumb(asset->file.fd.get(), edge);
    // The cache is not locked during the decode. Two requests for one key may both decode it, and
    // the later put replaces the earlier.
    if (thumb) thumb_cache().put(key, *thumb);
  }
  if (!thumb) return asset_scheme_answer(raw_path);
  auto length = static_cast<gint64>(thumb->bytes.size());
  return SchemeAnswer::body(bytes_stream(thumb->bytes), length, std::move(thumb->mime));
}

}  // namespace ostrel::shell
