#include "scenario.h"

#include "common.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace brindlex {

namespace {

std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

long long mtime_ns(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Runs `f` with an exclusive flock on `lock_path` held.
template <typename F>
void with_flock(const fs::path& lock_path, F f) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) f(fd);
  ::close(fd);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_scenario_text(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  std::string_view t = ostrel::core::trim(text);
  if (t.empty()) return out;
  if (t.front() == '{') {
    auto parsed = ostrel::core::parse_json(t);
    if (parsed && parsed->is_object()) {
      for (auto& [k, v] : parsed->items()) out[k] = value_text(v);
    }
    return out;
  }
  for (const std::string& item : split(t, ';')) {
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name(ostrel::core::trim(std::string_view(item).substr(0, eq)));
    if (!name.empty()) out[name] = item.substr(eq + 1);
  }
  return out;
}

void Scenario::load(const fs::path& config_dir) {
  env_.clear();
  if (const char* v = std::getenv("BRINDLEX_STANDIN_SCENARIO"); v != nullptr) env_ = parse_scenario_text(v);
  const char* f = std::getenv("BRINDLEX_STANDIN_SCENARIO_FILE");
  if (f != nullptr && *f != '\0')
    file_path_ = f;
  else if (!config_dir.empty())
    file_path_ = config_dir / "standin-scenario.json";
  else
    file_path_.clear();
  file_mtime_ns_ = -2;
  refresh();
}

void Scenario::refresh() {
  if (file_path_.empty()) return;
  long long m = mtime_ns(file_path_);
  if (m == file_mtime_ns_) return;
  file_mtime_ns_ = m;
  read_file();
}

void Scenario::read_file() {
  file_.clear();
  auto text = ostrel::core::read_file(file_path_, 1 << 20);
  if (!text) return;
  auto parsed = ostrel::core::parse_json(*text);
  if (!parsed || !parsed->is_object()) {
    log_warn(fmt::format("scenario file {} is not a JSON object; ignored", file_path_.string()));
    return;
  }
  for (auto& [k, v] : parsed->items()) file_[k] = value_text(v);
}

std::optional<std::string> Scenario::find(std::string_view name) const {
  if (auto it = file_.find(name); it != file_.end()) return it->second;
  if (auto it = env_.find(name); it != env_.end()) return it->second;
  return std::nullopt;
}

std::string Scenario::get(std::string_view name, std::string_view fallback) const {
  auto v = find(name);
  return v ? *v : std::string(fallback);
}

long long Scenario::get_int(std::string_view name, long long fallback) const {
  auto v = find(name);
  if (!v) return fallback;
  auto n = ostrel::core::parse_u64(ostrel::core::trim(*v));
  return n ? static_cast<long long>(*n) : fallback;
}

bool Scenario::uses_counters() const {
  for (const auto* m : {&env_, &file_}) {
    for (const auto& [k, v] : *m) {
      if (k.starts_with("cli.") && v.find('@') != std::string::npos) return true;
    }
  }
  return false;
}

Scenario& scenario() {
  static Scenario s;
  return s;
}

bool spec_selects(std::string_view spec, std::string_view sub, long long count) {
  spec = ostrel::core::trim(spec);
  std::string_view name = spec;
  std::optional<long long> nth;
  if (std::size_t at = spec.rfind('@'); at != std::string_view::npos) {
    name = spec.substr(0, at);
    auto n = ostrel::core::parse_u64(spec.substr(at + 1));
    if (!n) return false;
    nth = static_cast<long long>(*n);
  }
  if (name != "*" && name != sub) return false;
  return !nth || *nth == count;
}

long long bump_counter(const fs::path& config_dir, std::string_view sub) {
  fs::path dir = config_dir;
  if (const char* r = std::getenv("BRINDLEX_STANDIN_RECORD"); r != nullptr && *r != '\0') {
    dir = fs::path(r).parent_path();
  }
  if (dir.empty()) return 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / "standin-counters.json";
  long long value = 0;
  with_flock(dir / ".standin-counters.lock", [&](int) {
    nlohmann::json counters = nlohmann::json::object();
    if (auto text = ostrel::core::read_file(file, 1 << 20)) {
      if (auto parsed = ostrel::core::parse_json(*text); parsed && parsed->is_object()) counters = *parsed;
    }
    std::string key(sub);
    value = counters.value(key, 0LL) + 1;
    counters[key] = value;
    ostrel::core::AtomicWriteOptions opts;
    opts.fsync = false;
    (void)ostrel::core::write_file_atomic(file, counters.dump(), opts);
  });
  return value;
}

bool recording() {
  const char* r = std::getenv("BRINDLEX_STANDIN_RECORD");
  return r != nullptr && *r != '\0';
}

void record(nlohmann::json line) {
  const char* r = std::getenv("BRINDLEX_STANDIN_RECORD");
  if (r == nullptr || *r == '\0') return;
  line["t"] = ostrel::core::now_millis();
  line["pid"] = static_cast<long long>(::getpid());
  std::string text = ostrel::core::to_compact(line) + "\n";
  int fd = ::open(r, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  }
  ::close(fd);
}

nlohmann::json environment_json() {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = ostrel::core::utf8_lossy(kv.substr(eq + 1));
  }
  return env;
}

}  // namespace brindlex
