#pragma once
// The latest frame of every canvas, kept on disk in <data root>/superagent/canvas-frames
// ("<id>.html" with the content byte for byte, "<id>.meta.json" with its Meta) and in a
// process-wide cache, at most 128 frames; evicted and deleted frames move into ".trash".
//
// Every write or scan of the folder holds canvas_frame_disk_lock(); the cache has its
// own lock, always taken after the disk lock and never held across file work.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "brindlex/brindlex.h"
#include "core/json_record.h"
#include "core/runtime.h"

namespace ostrel::canvas_frames {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxCanvasIdBytes = 64;
inline constexpr std::size_t kMaxFrameBytes = 4'194'304;
inline constexpr std::size_t kMaxFrames = 128;

// <data root>/superagent/canvas-frames, created with its parents (errors surface later).
fs::path canvas_frames_dir();

// 1 to 64 bytes of A-Z a-z 0-9 _ -; the failure text otherwise. Guards every canvas id
// that reaches a file name or a daemon path.
std::expected<void, std::string> validate_canvas_id(std::string_view id);

struct Meta {
  std::string content_type;
  std::uint64_t updated_at = 0;  // wall-clock ms when stored
  std::uint64_t bytes = 0;
};

struct CachedCanvasFrame {
  std::string content_type;
  std::string content;
  std::uint64_t updated_at = 0;
  std::uint64_t bytes = 0;
};

struct StoredCanvasFrame {
  std::string id;
  std::string content_type;
  std::string content;
  std::uint64_t updated_at = 0;
  std::uint64_t bytes = 0;  // the length of the .html file as read
};

struct CanvasFrameError {
  enum class Kind { InvalidId, TooLarge, Persist };
  Kind kind = Kind::Persist;
  std::string message;       // InvalidId: the id rule's text; Persist: what failed
  std::uint64_t length = 0;  // TooLarge

  std::string text() const;
};

// The process-wide cache of the stored frames, keyed by exact canvas id.
class CanvasFrameCache {
 public:
  std::optional<CachedCanvasFrame> get(std::string_view id) const;
  void put(std::string id, CachedCanvasFrame frame);
  void remove(std::string_view id);
  // Replaces the whole cache (the start-up load).
  void replace_all(const std::vector<StoredCanvasFrame>& frames);
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CachedCanvasFrame, std::less<>> frames_;
};

// Both created empty on first use.
CanvasFrameCache& init_canvas_frame_cache();
std::mutex& canvas_frame_disk_lock();

// Stores content of at most 4 MiB under `id` in `dir`, updates the cache and evicts the
// oldest frames beyond 128. Returns the frame's updated_at. Blocking.
std::expected<std::uint64_t, CanvasFrameError> canvas_frame_store(const fs::path& dir, std::string_view id,
                                                                  std::string_view content_type,
                                                                  std::string_view content);

// The cached frame; never reads the disk.
std::optional<CachedCanvasFrame> canvas_frame_get(std::string_view id);

// Stores into canvas_frames_dir() unless the content is empty, the type is "eval" or
// the cache already holds the same content; logs its own failure.
void persist_canvas_frame(std::string_view id, std::string_view content_type, std::string_view content);

// The frames on disk, oldest first, at most 128 (older ones are moved to .trash). Does
// not touch the cache. Blocking.
std::vector<StoredCanvasFrame> load_canvas_frames(const fs::path& dir);

// Moves the oldest frames beyond 128 into .trash and out of the cache; `keep` (the frame
// just stored) is never the one moved, even when a clock set back made it look oldest.
// The caller holds canvas_frame_disk_lock().
void enforce_canvas_frame_cap(const fs::path& dir, std::string_view keep = {});

// Moves "<id>.html" and "<id>.meta.json" into "<dir>/.trash"; missing files are skipped.
// None on success, else the first error. Neither locks nor touches the cache.
std::optional<std::error_code> trash_canvas_frame(const fs::path& dir, std::string_view id);

// "<id>.meta.json" decoded; the error text tells what was wrong.
std::expected<Meta, std::string> read_frame_meta(const fs::path& dir, std::string_view id);

// Moves a frame out of the store (its files into .trash, its entry out of the cache),
// under the disk lock. The id rule's text, or "移入 .trash 失败：…".
std::expected<void, std::string> canvas_frame_trash(const fs::path& dir, std::string_view id);
std::expected<void, std::string> canvas_frame_trash(std::string_view id);

// Exactly "eval", ASCII case ignored: script frames, which are never stored or counted
// as a canvas's content.
bool is_eval_content_type(std::string_view content_type);

// Fills the cache from the frames folder, replacing what it held. Blocking; started once
// at start-up on the blocking pool.
void load_canvas_frames_at_startup();

// in step with the daemon (canvas_daemon.cpp)

inline constexpr std::chrono::seconds kBackfillPeriod{60};

// The replay of the stored frames after every start of `daemon`, whichever way it started.
void replay_canvas_frames_on_start(brindlex::Daemon& daemon);

// Pulls the daemon's frames at once and then every `period`; a late pass is followed by the
// next one at once and then by the period again, never by a burst. Never returns; `api`
// must outlive it.
core::Task<void> backfill_canvas_frames(const brindlex::GatewayApi& api,
                                        std::chrono::steady_clock::duration period = kBackfillPeriod);

// What `canvas_api` answers the page: the daemon's status and its body as text.
struct CanvasApiAnswer {
  long status = 0;
  std::string body;
};

}  // namespace ostrel::canvas_frames

namespace ostrel::core {

template <>
struct JsonShape<canvas_frames::CanvasApiAnswer> {
  using A = canvas_frames::CanvasApiAnswer;
  static constexpr std::string_view name = "CanvasApiAnswer";
  static constexpr JsonRecord table{Field{"status", &A::status}, Field{"body", &A::body}};
};

}  // namespace ostrel::core
