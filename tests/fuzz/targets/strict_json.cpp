// The strict JSON reader: any value, and records of every field kind, alone and in a list.
// A value it accepts is at most 128 levels deep, and reads back the same once written.
#include "core/strict_json.h"
#include "fuzz/fuzz_support.h"

#include <array>
#include <vector>

namespace {

using namespace ostrel;
using core::FieldKind;
using core::Json;

constexpr std::size_t kMaxDepth = 128;

// Levels of arrays and objects, counted without recursion (a scalar is 0 levels).
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, level] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const Json& child : *value) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

constexpr std::array<std::string_view, 2> kModes = {"site", "mail"};
constexpr std::array kFields = {
    core::RecordField{"host", FieldKind::String},       core::RecordField{"count", FieldKind::U64},
    core::RecordField{"on", FieldKind::Bool},           core::RecordField{"note", FieldKind::OptionalString},
    core::RecordField{"seen", FieldKind::OptionalBool}, core::RecordField{"mode", FieldKind::String, kModes},
};
constexpr core::RecordShape kObjectShape{"Sample", kFields, false};
constexpr core::RecordShape kSequenceShape{"Sample", kFields, true};

void check_record(const core::RecordValues& values) {
  if (values.size() != kFields.size())
    fuzz::fail("record has the wrong number of values", std::to_string(values.size()));
  const auto& mode = values[5];
  if (!mode.is_string() || (mode != "site" && mode != "mail")) fuzz::fail("variant outside its list", mode.dump());
  if (!values[1].is_number_unsigned()) fuzz::fail("U64 field not unsigned", values[1].dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::input_text(data, size);
  if (auto value = core::parse_strict_json(text)) {
    if (depth_of(*value) > kMaxDepth)
      fuzz::fail("accepted a value deeper than 128 levels", std::string(text.substr(0, 200)));
    // Written compact (invalid UTF-8 replaced), it must read back to the same text.
    const std::string once = core::to_compact(*value);
    auto again = core::parse_strict_json(once);
    if (!again) fuzz::fail("own output refused: " + again.error().text(), once);
    if (core::to_compact(*again) != once) fuzz::fail("value changed on a second reading", once);
  } else if (value.error().message.empty()) {
    fuzz::fail("error without a message", std::string(text.substr(0, 200)));
  }
  for (const auto* shape : {&kObjectShape, &kSequenceShape}) {
    if (auto record = core::parse_record(text, *shape)) check_record(*record);
    if (auto list = core::parse_record_list(text, *shape)) {
      for (const auto& record : *list) check_record(record);
    }
  }
  return 0;
}
