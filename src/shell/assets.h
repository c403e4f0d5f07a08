#pragma once
// The page's files as the program carries them: one brotli stream per file, keyed by
// its path with a leading "/", and the rule by which a request path finds its file.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::shell {

struct EmbeddedAsset {
  std::string_view key;     // "/index.html", "/assets/index-abc.js", ...
  std::string_view brotli;  // the file as one brotli stream
};

// A constant table sorted by key.
class EmbeddedAssetSet {
 public:
  EmbeddedAssetSet() = default;
  explicit EmbeddedAssetSet(std::span<const EmbeddedAsset> entries) : entries_(entries) {}
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

struct ServedAsset {
  std::string key;  // the entry that answered (after the fallbacks)
  std::string mime;
  std::string bytes;  // decompressed
};

// The key that answers `request_path`: one trailing "/" dropped, percent-decoded, a
// leading "/" dropped ("" becomes "index.html"); then "/p", "/p.html", "/p/index.html",
// and finally "/index.html" with a diagnostic line. nullopt only when "/index.html"
// itself is missing.
std::optional<std::string> resolve_asset_key(const EmbeddedAssetSet& assets, std::string_view request_path);

enum class AssetError { NotFound, Corrupt };
std::expected<ServedAsset, AssetError> serve_asset(const EmbeddedAssetSet& assets, std::string_view request_path);

std::optional<std::string> brotli_decompress(std::string_view stream);
// MIME type by file extension; module scripts must be text/javascript.
std::string_view mime_for(std::string_view key);

}  // namespace ostrel::shell
