#pragma once
// Plays the desktop's side of a credential request: watches the requests folder for
// req-*.json files and writes the answer a test scripts for each, as res-<id>.json.
#include "core/json.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

struct SeenRequest {
  std::string file_name;
  std::string text;  // the file's bytes
  core::Json value;  // parsed
  unsigned file_mode = 0;
  unsigned folder_mode = 0;
};

class ScriptedAnswerer {
 public:
  // `answer` gets each new request and returns the bytes of its answer file, or
  // nothing to leave it unanswered.
  using Script = std::function<std::optional<std::string>(const SeenRequest&)>;
  ScriptedAnswerer(std::filesystem::path dir, Script answer);
  ~ScriptedAnswerer();

  std::vector<SeenRequest> requests();

 private:
  void run();
  std::filesystem::path dir_;
  Script answer_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// The compact answer a desktop writes: {"id","status","host",["username"],["secret"],["remember"],"answered_at_ms"}.
std::string answer_text(const std::string& id, const std::string& status, const std::string& host,
                        std::optional<std::string> username = std::nullopt,
                        std::optional<std::string> secret = std::nullopt, std::optional<bool> remember = std::nullopt);

// Captures what the process writes to its standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();  // stops capturing on first call

 private:
  int saved_ = -1;
  std::filesystem::path file_;
  bool done_ = false;
  std::string text_;
};

}  // namespace ostrel::test
