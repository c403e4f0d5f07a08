/*
 * Lets a test play the other side of an exchange of files. A background thread looks through a
 * folder for request files, hands each new one to the test's script, records it and writes the
 * script's answer into the same folder. requests() copies that record under the lock the thread
 * uses. StderrCapture sends standard error to a file until text() is first called or the object
 * ends.
 */
#include "cred_mcp/answerer.h"

#include "core/strict_json.h"
#include "credentials/credentials.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace ostrel::test {

namespace fs = std::filesystem;

// thread_ is the last member declared, so all that run() uses is built before the thread starts.
ScriptedAnswerer::ScriptedAnswerer(fs::path dir, Script answer)
    : dir_(std::move(dir)), answer_(std::move(answer)), thread_([this] { run(); }) {}

ScriptedAnswerer::~ScriptedAnswerer() {
  stop_ = true;
  thread_.join();
}

std::vector<SeenRequest> ScriptedAnswerer::requests() {
  std::lock_guard lock(lock_);
  return seen_;
}

void ScriptedAnswerer::run() {
  std::vector<std::string> handled;
  while (!stop_) {
    // A folder that does not exist yet only sets ec, and the next pass tries again.
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with("req-") || !name.ends_with(".json")) continue;
      if (std::find(handled.begin(), handled.end(), name) != handled.end()) continue;
      // Noted before the script runs, so a request left unanswered is not offered again.
      handled.push_back(name);
      SeenRequest seen;
      seen.file_name = name;
      seen.text = read_text(it->path());
      seen.file_mode = file_mode(it->path());
      seen.folder_mode = file_mode(dir_);
      if (auto v = core::parse_strict_json(seen.text)) seen.value = *v;
      auto reply = answer_(seen);
      {
        // Recorded before the answer is written, so a test that has seen the answer finds its
        // request in requests().
        std::lock_guard lock(lock_);
        seen_.push_back(seen);
      }
      if (!reply || !seen.value.is_object()) continue;
      std::string id = seen.value.value("id", "");
      (void)credentials::write_exchange_file(dir_ / ("res-" + id + ".json"), *reply, "response");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string answer_text(const std::string& id, const std::string& status, const std::string& host,
                        std::optional<std::string> username, std::optional<std::string> secret,
                        std::optional<bool> remember) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = id;
  j["status"] = status;
  j["host"] = host;
  if (username) j["username"] = *username;
  if (secret) j["secret"] = *secret;
  if (remember) j["remember"] = *remember;
  j["answered_at_ms"] = 1734567890123;
  return j.dump();
}

StderrCapture::StderrCapture() : file_(test_root() / "stderr.capture") {
  ::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { (void)text(); }

std::string StderrCapture::text() {
  // The saved descriptor is put back and closed once; later calls return the kept text.
  if (!done_) {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    text_ = read_text(file_);
    done_ = true;
  }
  return text_;
}

}  // namespace ostrel::test
