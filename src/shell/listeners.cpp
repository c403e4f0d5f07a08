/*
 * Links native events to page callbacks: it builds the JavaScript a page starts with, records what
 * each page subscribes to, and builds the JavaScript that hands an event over. A subscription's
 * target is parsed from the page's JSON and stored with the callback id under a fresh event id.
 * For an event, the table yields the matching window, callback and event id, which have the shape
 * the two delivery builders take: the data is made first, then embedded in the script. One mutex
 * guards the table; the script builders share no state.
 */
#include "shell/listeners.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "shell/canvas_docs.h"
#include "shell/shell_contract.h"
#include "shell/user_input.h"

namespace ostrel::shell {

extern const char* const kPageScript;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; });
}

// `data` goes in unquoted as a JavaScript expression, so it must already be valid JSON. If the
// page has no global object yet, the event is silently dropped.
std::string delivery_script(std::uint64_t handler, std::string_view data) {
  return fmt::format(
      "(function(){{if(window.top!==window||location.protocol!==\"{0}:\"||location.host!==\"{1}\"||"
      "location.pathname.indexOf(\"{5}\")===0)return;"
      "var b=window.{2};if(b)b.__deliver({3},{4});}})()",
      contract::kAppScheme, contract::kAppHost, contract::kGlobal, handler, data, kCanvasDocPrefix);
}

std::string delivery_data(std::string_view event, std::uint64_t event_id, const core::OrderedJson& payload) {
  return core::to_compact(core::OrderedJson{{"event", event}, {"id", event_id}, {"payload", payload}});
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` cannot loop:
  // "a" to "aa" at 0 continues from 2. `from` must not be empty, since it would match everywhere.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string page_script(const PageScriptValues& values) {
  std::string script = kPageScript;
  script = replace_all(std::move(script), "@KEY@", values.key);
  script = replace_all(std::move(script), "@LABEL@", values.label);
  script = replace_all(std::move(script), "@HANDLER@", contract::kMessageHandler);
  script = replace_all(std::move(script), "@GLOBAL@", contract::kGlobal);
  script = replace_all(std::move(script), "@DRAG_ATTR@", contract::kDragRegionAttribute);
  script = replace_all(std::move(script), "@SCHEME@", contract::kAppScheme);
  script = replace_all(std::move(script), "@ASSET_SCHEME@", contract::kAssetScheme);
  script = replace_all(std::move(script), "@CANVAS_PREFIX@", kCanvasDocPrefix);
  script = replace_all(std::move(script), "@INPUT_MARK@", kInputMarkPath);
  // A JSON text literal is a valid JavaScript one: the address cannot end the string.
  script = replace_all(std::move(script), "@COMPANION_JSON@", core::Json(std::string(values.companion_base)).dump());
  script = replace_all(std::move(script), "@PREVIEW_JSON@", core::Json(std::string(values.preview_base)).dump());
  core::Json early = core::Json::array();
  for (const auto& name : values.early_calls) early.push_back(name);
  script = replace_all(std::move(script), "@EARLY_JSON@", early.dump());
  return script;
}

std::expected<EventTarget, std::string> parse_event_target(const core::Json& value) {
  if (value.is_null()) return EventTarget{};
  // A bare "Any" is therefore a label, not the wildcard.
  if (value.is_string()) return EventTarget{EventTarget::Kind::AnyLabel, value.get<std::string>()};
  if (!value.is_object()) return std::unexpected(std::string("event target must be an object"));
  auto kind = core::get_string(value, "kind").value_or("");
  if (kind == "Any") return EventTarget{};
  if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
    auto label = core::get_string(value, "label");
    if (!label) return std::unexpected(std::string("event target needs a label"));
    // The four kinds collapse into one, so matching compares labels alone.
    return EventTarget{EventTarget::Kind::AnyLabel, *label};
  }
  return std::unexpected("unknown event target kind: " + kind);
}

std::uint64_t ListenerTable::listen(std::string window, std::string event, EventTarget target, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are not reused after removal, so subscribing twice gives two separately
  // removable entries.
  std::uint64_t id = next_id_++;
  listeners_.push_back({std::move(window), std::move(event), std::move(target), handler, id});
  return id;
}

void ListenerTable::unlisten(std::string_view window, std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  // All three must match; an id given with another window or event name removes nothing.
  std::erase_if(listeners_,
                [&](const Listener& l) { return l.window == window && l.event == event && l.id == event_id; });
}

void ListenerTable::forget_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  // Goes by the window that registered, not the target's label.
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<Delivery> ListenerTable::deliveries(std::string_view event, std::optional<std::string_view> to) const {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    bool hears = !to;
    if (to) {
      // A listener in "main" with label "side" hears events sent to "side", not "main", yet its
      // delivery still goes to "main".
      hears = l.target.kind == EventTarget::Kind::Any ? l.window == *to : l.target.label == *to;
    }
    if (hears) out.push_back({l.window, l.handler, l.id});
  }
  return out;
}

}  // namespace ostrel::shell
