#pragma once
// How a page command is declared: the fields it reads, where it runs, and the typed entry
// that does the work. The dispatcher reads the arguments, runs the entry where its kind
// says and answers exactly once, so no entry repeats the argument preamble and the GTK
// main thread never waits on a file, a socket or a child process.
//
//   Outcome write_file(std::string path, std::string content);
//   {"write_file", blocking<&write_file, Req<std::string, "path">, Req<std::string, "content">>()},
//
// Kinds: `sync` runs on the calling (GTK main) thread and may touch memory only;
// `blocking` runs on the blocking pool; `async` is a coroutine on the async runtime. An
// entry may take `const Invocation&` before its fields (window label, application). An
// entry that returns void answers the invocation itself (it hands the answer on).
//
// An entry that returns `Answered<T>` instead of `Outcome` answers a value of known shape
// (a record with a declared shape, a list or map of them, a text, a number …): the row
// then knows its answer's type, which the page's answer map is generated from.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "shell/invoke.h"

namespace ostrel::shell {

// What an entry answers on success.
struct Answer {
  Json value = nullptr;
  // Set for records of fixed shape: the page then receives this text, keys in order.
  std::optional<std::string> ordered_text;

  Answer() = default;
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Answer> && std::constructible_from<Json, T>)
  Answer(T&& v) : value(std::forward<T>(v)) {}
  static Answer ordered(const core::OrderedJson& v);
  // The same answer, taking the record apart rather than parsing its text back.
  static Answer record(core::OrderedJson&& v);
};

// What an entry answers on failure: a text, or a record the page reads.
struct PageError {
  Json value;
  std::optional<std::string> ordered_text;

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, PageError> && std::constructible_from<Json, T>)
  PageError(T&& v) : value(std::forward<T>(v)) {}
  static PageError ordered(const core::OrderedJson& v);
};

using Outcome = std::expected<Answer, PageError>;

// What a typed entry answers: a value whose shape the page's types are made from.
template <typename T>
using Answered = std::expected<T, PageError>;

void answer_outcome(const Invocation& inv, Outcome outcome);

// An area's result whose error is already the page's text or record: its value, or that
// error.
template <typename T, typename E>
Outcome outcome_of(std::expected<T, E> result) {
  if (!result) return std::unexpected(PageError(std::move(result.error())));
  return Answer(std::move(*result));
}

// The same, typed: its value, or its error as the page's text or record.
template <typename T, typename E>
Answered<T> answered(std::expected<T, E> result) {
  if (!result) return std::unexpected(PageError(std::move(result.error())));
  return std::move(*result);
}

// What an exception that escaped an entry becomes: "任务失败：{what}" unless the row says
// otherwise.
using Fault = PageError (*)(std::string_view what);
PageError task_fault(std::string_view what);

// A field name as a template argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

// The refusal of a field whose text (at any depth, object keys included) holds a NUL: the
// system would take only the part before it of a path or a name, so every text a command
// reads is refused with one, before anything is resolved, the raw JSON a command parses
// itself included (an account's alias, a provider's name, the file an RPC names). Free text
// (a message, a prompt, a note, a secret) may hold one, and so may the frames and records
// the page only passes on (`raw_json`: those are listed by command and field).
std::optional<std::string> nul_in_field(const Invocation& inv, std::string_view key, bool raw_json);

template <typename T, typename Read>
Read refuse_nul(const Invocation& inv, std::string_view key, Read read) {
  if (read) {
    if (auto nul = nul_in_field(inv, key, std::same_as<T, Json>)) return std::unexpected(std::move(*nul));
  }
  return read;
}

}  // namespace detail

// A required field: "command {} missing required key {}" when absent or null, the type
// error text when of another type.
template <typename T, Key K>
struct Req {
  using type = T;
  static std::expected<T, std::string> read(const Invocation& inv) {
    return detail::refuse_nul<T>(inv, K.view(), inv.required<T>(K.view()));
  }
};

// An optional field: nullopt when absent or null.
template <typename T, Key K>
struct Opt {
  using type = std::optional<T>;
  static std::expected<std::optional<T>, std::string> read(const Invocation& inv) {
    return detail::refuse_nul<T>(inv, K.view(), inv.optional<T>(K.view()));
  }
};

enum class RunsOn { Main, BlockingPool, Runtime };

struct CommandEntry {
  RunsOn runs_on = RunsOn::Main;
  // Main and BlockingPool: reads the fields, runs the entry and answers.
  void (*run)(const Invocation&) = nullptr;
  // Runtime: the same as a coroutine.
  core::Task<void> (*task)(Invocation) = nullptr;
  Fault fault = &task_fault;
  // The answer's TypeScript type (adding the interfaces it names); none: `unknown`.
  std::string (*answer_type)(core::TsInterfaces&) = nullptr;
};

namespace detail {

template <typename... Fields>
std::expected<std::tuple<typename Fields::type...>, std::string> read_fields(const Invocation& inv) {
  std::tuple<std::optional<typename Fields::type>...> read;
  std::optional<std::string> error;
  auto one = [&]<std::size_t I, typename F>() {
    if (error) return;
    auto value = F::read(inv);
    if (!value) {
      error = std::move(value.error());
      return;
    }
    std::get<I>(read).emplace(std::move(*value));
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one.template operator()<I, Fields>(), ...);
  }(std::index_sequence_for<Fields...>{});
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... v) { return std::tuple<typename Fields::type...>(std::move(*v)...); }, read);
}

template <auto Fn, typename... Args>
decltype(auto) call_entry(const Invocation& inv, std::tuple<Args...>& args) {
  return std::apply(
      [&](Args&... a) -> decltype(auto) {
        if constexpr (std::is_invocable_v<decltype(Fn), const Invocation&, Args...>) {
          return Fn(inv, std::move(a)...);
        } else {
          return Fn(std::move(a)...);
        }
      },
      args);
}

template <typename R>
struct answered : std::false_type {};
template <typename T>
  requires(!std::same_as<T, Answer>)
struct answered<std::expected<T, PageError>> : std::true_type {
  using type = T;
};

template <typename R>
struct task_value {
  using type = R;
};
template <typename T>
struct task_value<core::Task<T>> {
  using type = T;
};

// What the entry's call results in, after the coroutine of an `async` one.
template <auto Fn, typename... Fields>
using entry_result = typename task_value<decltype(call_entry<Fn>(
    std::declval<const Invocation&>(), std::declval<std::tuple<typename Fields::type...>&>()))>::type;

template <typename T>
std::string answer_type_of(core::TsInterfaces& out) {
  return core::ts_type<T>(out);
}

template <auto Fn, typename... Fields>
constexpr auto answer_type() -> std::string (*)(core::TsInterfaces&) {
  using R = entry_result<Fn, Fields...>;
  if constexpr (answered<R>::value) {
    return &answer_type_of<typename answered<R>::type>;
  } else {
    return nullptr;
  }
}

inline Outcome to_outcome(Outcome outcome) { return outcome; }

// A typed answer as the page receives it: a value JSON spells the same either way as
// before, a record with a declared shape by its table, keys in order.
template <typename T>
  requires(!std::same_as<T, Answer>)
Outcome to_outcome(std::expected<T, PageError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (!core::json_record_detail::holds_shape<T>()) {
    return Answer(core::json_record_detail::value_json<Json>(*result));
  } else {
    return Answer::record(core::json_record_detail::value_json<core::OrderedJson>(*result));
  }
}

template <auto Fn, typename... Fields>
void run(const Invocation& inv) {
  auto args = read_fields<Fields...>(inv);
  if (!args) return inv.reject(std::move(args.error()));
  using Result = decltype(call_entry<Fn>(inv, *args));
  if constexpr (std::is_void_v<Result>) {
    call_entry<Fn>(inv, *args);
  } else {
    answer_outcome(inv, to_outcome(call_entry<Fn>(inv, *args)));
  }
}

// A plain function, so the entry's coroutine gets its arguments copied into its own frame
// and nothing handed through this coroutine is a lambda (g++ 12 destroys those twice).
template <auto Fn, typename Tuple>
auto start_task(const Invocation& inv, Tuple& args) {
  return call_entry<Fn>(inv, args);
}

template <auto Fn, typename... Fields>
core::Task<void> task(Invocation inv, Fault fault) {
  auto args = read_fields<Fields...>(inv);
  if (!args) {
    inv.reject(std::move(args.error()));
    co_return;
  }
  std::optional<std::string> escaped;
  std::optional<Outcome> outcome;
  try {
    auto pending = start_task<Fn>(inv, *args);
    if constexpr (std::is_same_v<decltype(pending), core::Task<void>>) {
      // The entry answers the invocation itself.
      co_await std::move(pending);
      co_return;
    } else {
      outcome.emplace(to_outcome(co_await std::move(pending)));
    }
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown fault";
  }
  if (escaped) co_return answer_outcome(inv, std::unexpected(fault(*escaped)));
  answer_outcome(inv, std::move(*outcome));
}

template <auto Fn, Fault F, typename... Fields>
core::Task<void> task_with(Invocation inv) {
  return task<Fn, Fields...>(std::move(inv), F);
}

}  // namespace detail

template <auto Fn, typename... Fields>
constexpr CommandEntry sync() {
  return {RunsOn::Main, &detail::run<Fn, Fields...>, nullptr, &task_fault, detail::answer_type<Fn, Fields...>()};
}

template <auto Fn, typename... Fields>
constexpr CommandEntry blocking(Fault fault = &task_fault) {
  return {RunsOn::BlockingPool, &detail::run<Fn, Fields...>, nullptr, fault, detail::answer_type<Fn, Fields...>()};
}

template <auto Fn, typename... Fields>
constexpr CommandEntry async() {
  return {RunsOn::Runtime, nullptr, &detail::task_with<Fn, &task_fault, Fields...>, &task_fault,
          detail::answer_type<Fn, Fields...>()};
}

// Runs one entry where its kind says; the answer comes through the invocation.
void run_entry(const CommandEntry& entry, const Invocation& inv);

}  // namespace ostrel::shell
