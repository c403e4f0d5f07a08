#pragma once
// Reading a member of a parsed value, and the {"kind", "message"} error shape the page reads.
#include "core/json.h"

#include <string_view>

namespace ostrel::core {

// The member `key` of an object; null when absent or when `object` is no object.
const Json* json_member(const Json& object, std::string_view key);

// An error as the page reads one: {"kind", "message"} in that order.
OrderedJson kind_message_json(std::string_view kind, std::string_view message);

}  // namespace ostrel::core
