#pragma once
// Every log event of the test process, kept for the test to look at. One sink for the
// whole process: installed on first use, emptied by the tests that read it.
#include "core/log.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

class CapturedLog : public log::Sink {
 public:
  static CapturedLog& instance() {
    static std::shared_ptr<CapturedLog> sink = [] {
      auto s = std::make_shared<CapturedLog>();
      log::install_sink(s);
      return s;
    }();
    return *sink;
  }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    LoggedLine line{event.level, std::string(event.target), event.message, {}};
    for (const auto& f : event.fields) line.fields[f.name] = f.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines of `target` since the last clear or take; empties the whole record.
  std::vector<LoggedLine> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<LoggedLine> out;
    for (auto& l : lines_) {
      if (l.target == target) out.push_back(std::move(l));
    }
    lines_.clear();
    return out;
  }
  // Messages holding `fragment`, of one level or of any.
  std::size_t count(std::string_view fragment) const {
    return count_if([&](const LoggedLine& l) { return holds(l, fragment); });
  }
  std::size_t count(log::Level level, std::string_view fragment) const {
    return count_if([&](const LoggedLine& l) { return l.level == level && holds(l, fragment); });
  }
  bool has(std::string_view fragment) const { return count(fragment) > 0; }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l.message + "\n";
    return out;
  }

 private:
  static bool holds(const LoggedLine& l, std::string_view fragment) {
    return l.message.find(fragment) != std::string::npos;
  }
  template <typename P>
  std::size_t count_if(P pred) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), pred));
  }

  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

}  // namespace ostrel::test
