#pragma once
// The program's logging interface: raise an event with a level, a target (the module
// path, e.g. "ostrelai_lib::single_instance"), a message and optional named fields.
// Events go nowhere until the log facility installs a sink (src/logs.h).
#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// A named field: text fields are shown quoted with escapes, display fields as they are.
struct Field {
  enum class Kind { Text, Display };
  std::string name;
  std::string value;
  Kind kind = Kind::Display;
};
inline Field text(std::string name, std::string value) {
  return {std::move(name), std::move(value), Field::Kind::Text};
}
inline Field display(std::string name, std::string value) {
  return {std::move(name), std::move(value), Field::Kind::Display};
}

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
};

// What the facility installs; called on the raising thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink once; false when one is already installed.
bool install_sink(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void emit(Event event);

template <typename... A>
void write(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  emit(Event{level, target, fmt::format(f, std::forward<A>(args)...), {}});
}
template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Trace, target, f, std::forward<A>(args)...);
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Debug, target, f, std::forward<A>(args)...);
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Info, target, f, std::forward<A>(args)...);
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Warn, target, f, std::forward<A>(args)...);
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  write(Level::Error, target, f, std::forward<A>(args)...);
}

// An event with named fields.
inline void event(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  emit(Event{level, target, std::move(message), std::vector<Field>(fields)});
}

}  // namespace ostrel::log
