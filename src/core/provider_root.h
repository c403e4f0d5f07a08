#pragma once
// The root of the MiniMax API that every call to that provider goes to (video test,
// image generation, image description): OSTRELAI_MINIMAX_API_ROOT when usable, read once.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

inline constexpr std::string_view kDefaultMinimaxApiRoot = "https://api.minimaxi.com";

// The root for a value of the variable: https as given, plain http only to a loopback
// host; anything else (and no value) gives the default. `refused` is set when a value was
// passed over. Trailing '/' are dropped.
std::string minimax_api_root_from(std::optional<std::string_view> value, bool* refused = nullptr);
// The process's root: the variable read at the first call, a refusal logged once.
const std::string& minimax_api_root();
// Whether an http(s) address names 127.0.0.0/8, localhost or [::1].
bool is_loopback_http_url(std::string_view url);

}  // namespace ostrel::core
