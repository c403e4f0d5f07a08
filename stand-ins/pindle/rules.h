#pragma once
// Small rules shared by the handlers: request errors, body parsing, id shapes, passwords.
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace pindle {

using Json = nlohmann::json;

// Thrown by a handler; the dispatcher answers {message} with the status.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int s, const std::string& message) : std::runtime_error(message), status(s) {}
};

constexpr int kMaxJsonDepth = 128;

// The body as a JSON object: an empty body is {}, anything deeper than kMaxJsonDepth,
// malformed or not an object is a 400.
Json parse_body(std::string_view body);
// The same for text that is not a request body (seed files, socket frames); nullopt when bad.
std::optional<Json> parse_limited(std::string_view text);

std::string str(const Json& object, std::string_view key);  // "" when absent or not text
std::string id_text(const Json& value);                     // a text or a number as text, else ""

bool all_digits(std::string_view s);
bool is_user_id(std::string_view s);         // 6 digits
bool is_bot_id(std::string_view s);          // 9 digits
bool has_reserved_pair(std::string_view s);  // "95" or "99" inside
std::string random_digits(std::size_t n);
std::string random_hex(std::size_t bytes);

std::string hash_password(const std::string& password);
bool check_password(const std::string& password, const std::string& stored);

}  // namespace pindle
