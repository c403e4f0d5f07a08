#pragma once
// One call of the page: a command name, its JSON arguments and the way back. Entries
// read their arguments through `required`/`optional`, whose error texts are the ones
// the page knows, and answer exactly once. Nothing here needs a window, so every
// command can be driven from a unit test.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/try.h"

namespace ostrel::shell {

using core::Json;

struct Reply {
  bool ok = true;
  Json value;
  // The same value as compact text when its keys keep a declared order (records of
  // fixed shape); the page then receives this text rather than `value`'s sorted keys.
  std::optional<std::string> ordered_text;
  static Reply success(Json value) { return {true, std::move(value), std::nullopt}; }
  static Reply failure(Json error) { return {false, std::move(error), std::nullopt}; }
  static Reply ordered(bool ok, const core::OrderedJson& value);
};

// Delivers the answer; may be called from any thread.
using Responder = std::function<void(Reply)>;

// How a value is read out of the argument object; specialised for the types below.
template <typename T>
struct ArgReader;

class AppHandle;

class Invocation {
 public:
  Invocation(std::string name, Json args, std::string window_label, Responder respond, bool bytes_payload = false);

  const std::string& name() const { return name_; }
  const Json& args() const { return args_; }
  // The label of the window whose page made the call ("main", "canvas", ...).
  const std::string& window_label() const { return window_label_; }
  // The page sent a raw byte body instead of an argument object.
  bool bytes_payload() const { return bytes_payload_; }
  // The application that received the call; none when a test calls without one.
  const AppHandle* app() const { return app_.get(); }
  void set_app(std::shared_ptr<const AppHandle> app) { app_ = std::move(app); }
  // Whether the command may spend the user's press on handing the desktop something: only a
  // command the page script marks the user's input for (its row says so) may.
  bool user_press_allowed() const { return user_press_allowed_; }
  void allow_user_press() { user_press_allowed_ = true; }

  // Answer the page. Only the first answer counts; later ones are dropped.
  void resolve(Json value) const;
  void reject(Json error) const;
  // For records of fixed shape: the page sees the keys in their declared order.
  void resolve_ordered(const core::OrderedJson& value) const;
  void reject_ordered(const core::OrderedJson& error) const;
  void answer(Reply reply) const;
  bool answered() const { return answered_->load(); }

  // A required argument: "command {} missing required key {}" when absent,
  // "invalid args `{}` for command `{}`: {}" when of another type (null included).
  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    OSTREL_TRY(value, lookup(key));
    if (*value == nullptr) return std::unexpected(missing_key(key));
    return convert<T>(key, **value);
  }

  // An optional argument: nullopt when the key is missing or null.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    OSTREL_TRY(value, lookup(key));
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
    OSTREL_TRY(converted, convert<T>(key, **value));
    return std::optional<T>(std::move(*converted));
  }

  std::string missing_key(std::string_view key) const;
  std::string invalid_arg(std::string_view key, std::string_view why) const;

 private:
  // The member, or nullptr when absent; an error for a bytes payload.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;

  template <typename T>
  std::expected<T, std::string> convert(std::string_view key, const Json& value) const {
    auto converted = ArgReader<T>::read(value);
    if (!converted) return std::unexpected(invalid_arg(key, converted.error()));
    return converted;
  }

  std::string name_;
  Json args_;
  std::string window_label_;
  std::shared_ptr<const Responder> respond_;
  std::shared_ptr<std::atomic<bool>> answered_;
  bool bytes_payload_ = false;
  bool user_press_allowed_ = false;
  std::shared_ptr<const AppHandle> app_;
};

// One page message as the page script sends it: {"k": the launch key, "c": the command,
// "a": its arguments (an object, or a byte body's text), "b": whether they are a byte body}.
struct PageMessage {
  std::string command;
  Json args;
  bool bytes = false;
};
struct PageMessageRefusal {
  std::string text;      // what the page is answered
  bool foreign = false;  // no launch key, or not our own page: the shell logs it
};
inline constexpr std::string_view kMalformedPageMessage = "malformed page message";
inline constexpr std::string_view kNotTheOwnPage = "IPC refused: not the application's own page";

// Reads a page message before any command sees it. `is_string` whether the page sent a string
// (`text` is not read otherwise), `text` the message with its length (a NUL in it is no end:
// a C string would cut the message there); `key` the launch key; `own_page` whether the view
// shows our own page in its top frame, for only the page script there knows the key. Refused
// as malformed when it is no string, not a JSON object (a NUL anywhere in it included), names
// no command, says its body is bytes with no boolean, or names a key twice
// (`repeated_key_refusal`); as not the page's own without the key or from another page.
std::expected<PageMessage, PageMessageRefusal> read_page_message(bool is_string, std::string_view text,
                                                                 std::string_view key, bool own_page);

// The refusal of a page message (its text) that names one key twice in one object: the
// page's script writes none (JSON.stringify cannot), and the parse keeps only the last,
// so a record argument would be read from a value it never saw whole. A repeat inside an
// argument is that argument's error, "invalid args `patch` for command
// `risk_profile_save`: duplicate field `level`"; any other makes the message malformed.
// None for a message without one.
std::optional<std::string> repeated_key_refusal(std::string_view command, std::string_view message);

// Serde-like description of a value of the wrong type: "invalid type: integer `5`,
// expected a string".
std::string invalid_type(const Json& found, std::string_view expected);

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v);
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<double> {
  static std::expected<double, std::string> read(const Json& v);
};
template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
template <>
struct ArgReader<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> read(const Json& v);
};
// A value that may be null.
template <typename T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    OSTREL_TRY(value, ArgReader<T>::read(v));
    return std::optional<T>(std::move(*value));
  }
};

// Members of a record argument (an object), with serde's texts: "missing field `{}`" for
// an absent required member (null is a value of another type there); an optional member
// is nullopt when absent or null.
std::string missing_field(std::string_view key);
template <typename T>
std::expected<T, std::string> required_member(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) return std::unexpected(missing_field(key));
  return ArgReader<T>::read(*it);
}
template <typename T>
std::expected<std::optional<T>, std::string> optional_member(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) return std::optional<T>{};
  return ArgReader<std::optional<T>>::read(*it);
}

}  // namespace ostrel::shell
