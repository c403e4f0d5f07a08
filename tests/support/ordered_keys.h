#pragma once
// The keys of a JSON text's objects in the order the text lists them: what the page sees
// of a record's order, which a parsed `Json` (keys sorted) no longer shows.
#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

// The keys of the object at `pointer` (the whole text when empty); none when the text is
// not JSON or holds no object there.
inline std::vector<std::string> ordered_keys(std::string_view text, const std::string& pointer = "") {
  std::vector<std::string> keys;
  auto doc = core::parse_ordered_json(text);
  if (!doc) return keys;
  const core::OrderedJson::json_pointer at(pointer);
  if (!doc->contains(at) || !doc->at(at).is_object()) return keys;
  for (const auto& [key, value] : doc->at(at).items()) keys.push_back(key);
  return keys;
}

}  // namespace ostrel::test
