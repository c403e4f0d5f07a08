// The page as the test programs see it: read at first use from the blob and list that the
// build writes beside the embedded index, instead of linked in. A changed page then
// relinks the desktop program alone, not every test that links the frame. The desktop
// program links the embedded index (ostrel_page_embedded), whose definitions come first on
// its link line, so this file's are never taken into it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "manifest/embedded.h"

namespace ostrel::manifest {

namespace {

struct BuiltPage {
  std::string blob;
  std::vector<std::string> keys;
  std::vector<shell::EmbeddedAsset> entries;
  std::size_t icon_offset = 0;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page: %s (build the page target first: cmake --build <build> --target page_assets)\n",
               what.c_str());
  std::abort();
}

const BuiltPage& built_page() {
  // Made in place and kept for the program's life: the entries view its strings.
  static const BuiltPage* const page = [] {
    auto* made = new BuiltPage;
    BuiltPage& p = *made;
    std::ifstream blob(OSTREL_PAGE_BLOB, std::ios::binary);
    if (!blob) fail("cannot read " OSTREL_PAGE_BLOB);
    std::ostringstream bytes;
    bytes << blob.rdbuf();
    p.blob = bytes.str();
    std::ifstream list(OSTREL_PAGE_LIST);
    if (!list) fail("cannot read " OSTREL_PAGE_LIST);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::string line;
    bool icon = false;
    while (std::getline(list, line)) {
      std::istringstream row(line);
      std::string first;
      row >> first;
      if (first == "icon") {
        row >> p.icon_offset;
        icon = row && p.icon_offset + 4096 <= p.blob.size();
        continue;
      }
      std::size_t offset = std::strtoull(first.c_str(), nullptr, 10), size = 0;
      std::string key;
      row >> size;
      row.get();
      std::getline(row, key);
      if (key.empty() || offset + size > p.blob.size()) fail("bad row in " OSTREL_PAGE_LIST ": " + line);
      p.keys.push_back(key);
      spans.emplace_back(offset, size);
    }
    if (!icon) fail(OSTREL_PAGE_LIST " names no window icon inside the blob");
    for (std::size_t i = 0; i < spans.size(); ++i) {
      p.entries.push_back({p.keys[i], std::string_view(p.blob).substr(spans[i].first, spans[i].second)});
    }
    return made;
  }();
  return *page;
}

}  // namespace

std::span<const shell::EmbeddedAsset> embedded_asset_entries() { return built_page().entries; }

std::span<const std::uint8_t> window_icon_rgba() {
  return {reinterpret_cast<const std::uint8_t*>(built_page().blob.data()) + built_page().icon_offset, 4096};
}

int window_icon_size() { return 32; }

}  // namespace ostrel::manifest
