#pragma once
// Runs pindle-standin for tests on a port chosen at run time, each in its own state
// folder, with small HTTP and live-sync clients.
#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pindle_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

fs::path fixture(const std::string& name);

struct Http {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  Json json() const;
  std::string header(const std::string& name) const;
};

Http http(unsigned short port, const std::string& method, const std::string& target, const std::string& body = "",
          const std::map<std::string, std::string>& headers = {}, std::chrono::milliseconds limit = 10s);

class Service {
 public:
  // Starts on a fresh state folder seeded with `seed` (a fixture name), with --control
  // and the page origin http://page.test allowed.
  explicit Service(const std::string& seed = "small.json", std::vector<std::string> extra_args = {},
                   bool control = true);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void stop();
  void start();  // again, on the same state folder
  unsigned short port() const { return port_; }
  const fs::path& state() const { return state_; }
  std::string output() const;

  Http get(const std::string& target, const std::string& token = "");
  Http send(const std::string& method, const std::string& target, const Json& body, const std::string& token = "",
            std::map<std::string, std::string> headers = {});
  // Signs in with a password; the bearer token.
  std::string login(const std::string& account, const std::string& password, const std::string& type = "id",
                    const std::string& machine = "test-machine");

 private:
  fs::path root_;
  fs::path state_;
  std::string seed_;
  std::vector<std::string> extra_;
  bool control_ = true;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

class Socket {
 public:
  Socket();
  ~Socket();
  // The HTTP status of a refused upgrade, 0 when open, -1 on other failures.
  int open(unsigned short port, const std::string& origin = "");
  void send(const Json& frame);
  // Registers and waits for the ack.
  bool register_as(const std::string& user, const std::string& machine = "m");
  // The next JSON frame; nullopt on time-out or close.
  std::optional<Json> next(std::chrono::milliseconds limit = 5s);
  // The next frame whose type is not "ack" (acks of pings are skipped).
  std::optional<Json> next_message(std::chrono::milliseconds limit = 5s);
  bool closed() const { return closed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
};

}  // namespace pindle_test
