#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/log.h"
#include "core/media_type.h"
#include "core/url.h"

namespace ostrel::shell {

const EmbeddedAsset* EmbeddedAssetSet::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> resolve_asset_key(const EmbeddedAssetSet& assets, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = core::percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  for (std::string candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
    if (assets.find(candidate)) return candidate;
  }
  log::debug("ostrelai_lib::shell::assets", "Asset {} not found; fallback to index.html", path);
  if (assets.find("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string_view mime_for(std::string_view key) {
  return core::media_type_of(key).value_or("application/octet-stream");
}

std::expected<ServedAsset, AssetError> serve_asset(const EmbeddedAssetSet& assets, std::string_view request_path) {
  auto key = resolve_asset_key(assets, request_path);
  if (!key) return std::unexpected(AssetError::NotFound);
  const EmbeddedAsset* entry = assets.find(*key);
  auto bytes = brotli_decompress(entry->brotli);
  if (!bytes) return std::unexpected(AssetError::Corrupt);
  return ServedAsset{*key, std::string(mime_for(*key)), std::move(*bytes)};
}

}  // namespace ostrel::shell
