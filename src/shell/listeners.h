#pragma once
// The pages' event subscriptions. A listener registered in window W with target Any
// hears every broadcast and every event sent to W; one with target AnyLabel L hears
// broadcasts and events sent to L.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ostrel::shell {

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

struct EventTarget {
  enum class Kind { Any, AnyLabel };
  Kind kind = Kind::Any;
  std::string label;
};
// {kind: "Any"} or {kind: "AnyLabel", label}; a bare label text is taken as AnyLabel.
std::expected<EventTarget, std::string> parse_event_target(const core::Json& value);

// The script that hands one event to the page's callback `handler`; `data` is the
// event as compact JSON. It runs only in a top-frame document of the app origin: the
// view may have moved on between the native check and the moment the script runs.
std::string delivery_script(std::uint64_t handler, std::string_view data);
// The event as the page receives it: {event, id, payload} as compact JSON, the payload's
// keys in its own order (a record's declared order, a `Json` value's byte order).
std::string delivery_data(std::string_view event, std::uint64_t event_id, const core::OrderedJson& payload);

// What the page script is made with: the launch key, the window's label, and the
// addresses the page reads from it.
struct PageScriptValues {
  std::string_view key;
  std::string_view label;
  std::string_view companion_base;
  std::string_view preview_base;
  // Commands the script asks as the document starts, for the page to take (`early`).
  std::span<const std::string> early_calls = {};
};
// The page script for a window's top frame, its placeholders filled in. Like the
// delivery script it sets nothing up outside a top-frame page of the app origin, nor in
// a canvas document served from it.
std::string page_script(const PageScriptValues& values);

struct Delivery {
  std::string window;
  std::uint64_t handler = 0;   // the page's callback id
  std::uint64_t event_id = 0;  // what the page passes to unlisten
};

class ListenerTable {
 public:
  std::uint64_t listen(std::string window, std::string event, EventTarget target, std::uint64_t handler);
  void unlisten(std::string_view window, std::string_view event, std::uint64_t event_id);
  void forget_window(std::string_view window);
  // `to` empty: a broadcast; otherwise sent to the window labelled `to`.
  std::vector<Delivery> deliveries(std::string_view event, std::optional<std::string_view> to) const;

 private:
  struct Listener {
    std::string window;
    std::string event;
    EventTarget target;
    std::uint64_t handler;
    std::uint64_t id;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace ostrel::shell
