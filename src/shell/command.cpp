#include "shell/command.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>

#include "shell/file_scope.h"

namespace ostrel::shell {

Answer Answer::ordered(const core::OrderedJson& v) {
  Reply reply = Reply::ordered(true, v);
  Answer a;
  a.value = std::move(reply.value);
  a.ordered_text = std::move(reply.ordered_text);
  return a;
}

namespace {

// The value an ordered record's text parses to, taken apart from the record.
Json plain(core::OrderedJson&& v) {
  switch (v.type()) {
    case core::OrderedJson::value_t::object: {
      Json o = Json::object();
      for (auto& [key, member] : v.get_ref<core::OrderedJson::object_t&>()) o.emplace(key, plain(std::move(member)));
      return o;
    }
    case core::OrderedJson::value_t::array: {
      Json a = Json::array();
      auto& items = v.get_ref<core::OrderedJson::array_t&>();
      a.get_ref<Json::array_t&>().reserve(items.size());
      for (auto& item : items) a.push_back(plain(std::move(item)));
      return a;
    }
    case core::OrderedJson::value_t::string: return std::move(v.get_ref<std::string&>());
    case core::OrderedJson::value_t::boolean: return v.get<bool>();
    case core::OrderedJson::value_t::number_integer: return v.get<std::int64_t>();
    case core::OrderedJson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case core::OrderedJson::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

}  // namespace

Answer Answer::record(core::OrderedJson&& v) {
  Answer a;
  a.ordered_text = core::to_compact(v);
  a.value = plain(std::move(v));
  return a;
}

PageError PageError::ordered(const core::OrderedJson& v) {
  Reply reply = Reply::ordered(false, v);
  PageError e(std::move(reply.value));
  e.ordered_text = std::move(reply.ordered_text);
  return e;
}

void answer_outcome(const Invocation& inv, Outcome outcome) {
  if (outcome) return inv.answer(Reply{true, std::move(outcome->value), std::move(outcome->ordered_text)});
  inv.answer(Reply{false, std::move(outcome.error().value), std::move(outcome.error().ordered_text)});
}

namespace detail {

namespace {

// Fields, and members of records, whose text is free text rather than a path or a name.
constexpr std::string_view kFreeText[] = {
    "apiKey",      "body",     "componentStack", "consistencyNote", "content", "copyModes",
    "description", "detail",   "extras",         "handoverText",    "html",    "label",
    "message",     "password", "prompt",         "reason",          "secret",  "stack",
    "text",        "vars",
};

bool free_text(std::string_view key) {
  return std::find(std::begin(kFreeText), std::end(kFreeText), key) != std::end(kFreeText);
}

bool holds_nul(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const Json& v) { return holds_nul(v); });
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    if (key.find('\0') != std::string::npos) return true;
    if (!free_text(key) && holds_nul(member)) return true;
  }
  return false;
}

// Raw JSON the page passes on as it came (the daemon's frames, a canvas event, a settings
// record it keeps): free text through and through, no path or name of ours.
constexpr std::pair<std::string_view, std::string_view> kPassedOn[] = {
    {"approval_ingest", "frame"},    {"ask_user_bubble", "frame"},     {"canvas_event_record", "data"},
    {"tool_events_ingest", "frame"}, {"write_pindle_config", "value"},
};

bool passed_on(std::string_view command, std::string_view key) {
  return std::find(std::begin(kPassedOn), std::end(kPassedOn), std::pair{command, key}) != std::end(kPassedOn);
}

}  // namespace

std::optional<std::string> nul_in_field(const Invocation& inv, std::string_view key, bool raw_json) {
  if (free_text(key) || !inv.args().is_object()) return std::nullopt;
  if (raw_json && passed_on(inv.name(), key)) return std::nullopt;
  auto it = inv.args().find(std::string(key));
  if (it == inv.args().end() || !holds_nul(*it)) return std::nullopt;
  return nul_refusal(std::string_view("\0", 1));
}

}  // namespace detail

PageError task_fault(std::string_view what) { return PageError(fmt::format("任务失败：{}", what)); }

void run_entry(const CommandEntry& entry, const Invocation& inv) {
  switch (entry.runs_on) {
    case RunsOn::Main: entry.run(inv); return;
    case RunsOn::BlockingPool:
      boost::asio::post(core::runtime().blocking_pool(), [inv, run = entry.run, fault = entry.fault] {
        try {
          run(inv);
        } catch (const std::exception& e) {
          answer_outcome(inv, std::unexpected(fault(e.what())));
        } catch (...) {
          answer_outcome(inv, std::unexpected(fault("unknown fault")));
        }
      });
      return;
    case RunsOn::Runtime: core::runtime().spawn(entry.task(inv)); return;
  }
}

}  // namespace ostrel::shell
