#pragma once
// What the app and asset schemes answer, worked out on a worker thread: the page's
// embedded files are decompressed there and files on disk are opened there, and the
// answer carries a stream that WebKit reads in chunks (a file's chunks are read on GIO's
// worker threads), so no request reads a whole file on the GTK main thread.
#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "shell/assets.h"
#include "shell/glib_ptr.h"

namespace ostrel::shell {

class SchemeAnswer {
 public:
  SchemeAnswer() = default;
  // `stream` is a reference the answer takes over.
  static SchemeAnswer body(GInputStream* stream, gint64 length, std::string mime, std::string csp = {});
  static SchemeAnswer failure(std::string text);
  // 206 with a Content-Range of "bytes <first>-<last>/<size>".
  static SchemeAnswer partial(GInputStream* stream, gint64 length, std::string mime, std::string csp,
                              std::string content_range);
  // 416 with "bytes */<size>": a range that starts past the end of the file.
  static SchemeAnswer unsatisfiable(std::string mime, std::string content_range);
  bool ok() const { return stream_ != nullptr; }
  // The body (owned by the answer), its length (-1 when unknown) and its headers.
  GInputStream* stream() const { return stream_.get(); }
  gint64 length() const { return length_; }
  const std::string& mime() const { return mime_; }
  // The Content-Security-Policy header; empty for none.
  const std::string& csp() const { return csp_; }
  // The text of the not-found error when there is no body.
  const std::string& error() const { return error_; }
  int status() const { return status_; }
  // Empty unless the answer is a part of the file.
  const std::string& content_range() const { return content_range_; }

 private:
  GObjectPtr<GInputStream> stream_;
  gint64 length_ = -1;
  std::string mime_;
  std::string csp_;
  std::string error_;
  int status_ = 200;
  std::string content_range_;
};

// The app scheme: the embedded file for `request_path` (see resolve_asset_key); an
// HTML page carries `html_csp`. Fails with "asset not found".
SchemeAnswer app_scheme_answer(const EmbeddedAssetSet& assets, std::string_view request_path,
                               const std::string& html_csp);

// The asset scheme: the file named by the percent-encoded path, when the asset scope
// allows it; a document (HTML, XHTML, SVG, XML) carries a CSP sandbox. Fails with "path not allowed on the asset scope" or "file not readable".
// With a single "bytes=" range (a media element seeking) the answer is that part of the
// file, at most 8 MiB of it, as 206; one that starts past the end is 416; any other
// range header is ignored.
SchemeAnswer asset_scheme_answer(std::string_view raw_path, std::string_view range = {});

// The regular file an asset address's percent-encoded path names, opened, when the asset
// scope allows it; otherwise the failure answer the asset scheme gives.
struct AssetFile {
  std::filesystem::path path;
  core::RegularFile file;
};
std::expected<AssetFile, SchemeAnswer> open_asset_file(std::string_view raw_path);

// The MIME type a file's name suggests ("application/octet-stream" when none).
std::string guess_mime(const std::string& path);

// The edge a thumbnail address asks for: "w=<pixels>" in the query of an asset address,
// clamped to 16..2048; nothing when the query has none.
std::optional<int> thumbnail_edge(std::string_view query);

// A picture from the asset scope at the size the page shows it: decoded scaled so its
// shorter side is `edge` pixels (never enlarged), turned upright by its orientation tag,
// and encoded as JPEG (PNG when it has transparency). Recent thumbnails are remembered,
// keyed by file, size, change time and edge. Only raster pictures are decoded here (PNG,
// JPEG, WebP, GIF, BMP): anything else, or a file the decoder cannot read, is answered as
// asset_scheme_answer would, so the page shows what it showed before.
SchemeAnswer asset_thumbnail_answer(std::string_view raw_path, int edge);

// The Access-Control-Allow-Origin an asset answer carries for a request with this Origin
// header (empty when it had none): the application's own origin when the request came
// from it, so its page may read the file (fetch, or a picture drawn onto a canvas it
// exports); nothing for any other origin.
std::optional<std::string> asset_allow_origin(std::string_view request_origin);

// Runs `work` on a worker thread and hands its answer to `done` on the main context of
// the calling thread (the GTK main loop when called from a scheme handler).
void answer_off_main(std::function<SchemeAnswer()> work, std::function<void(SchemeAnswer)> done);

// Runs `work` on a later turn of the default main context, never inside the caller; safe
// from any thread.
void post_to_main(std::function<void()> work);

}  // namespace ostrel::shell
