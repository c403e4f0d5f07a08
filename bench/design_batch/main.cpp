// Benchmark, not a test: 100 items through the design batch engine, first against a
// generator that answers at once in the process, then with the production generator
// against a zero-delay image provider stand-in on loopback (items per second; per item,
// one at a time: the whole item, the provider exchange, and our overhead, the rest: claim,
// record and the engine's hand-offs, median and p99), design_job_get of a 24-item job
// while the engine records, and work_design_templates over the built-ins and 500 user
// templates.
//   bench_design_batch [items] [provider-standin]
// The stand-in defaults to the one built beside this benchmark.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include "timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "design/design.h"
#include "shell/file_scope.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace design = ostrel::design;
using bench::Clock;

using bench::ms;

void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-40s median %8.3f ms   p99 %8.3f ms   (%zu samples)\n", what, at(0.5), at(0.99), samples.size());
}

fs::path g_root;

ostrel::core::Task<design::ImageGenOutcome> instant(fs::path root, ostrel::imagegen::ImageGenParams params,
                                                    std::vector<fs::path>) {
  ostrel::imagegen::ImageGenResult r;
  ostrel::imagegen::GeneratedImage image;
  image.ok = true;
  image.path = root / "素材/物品/.pending/bench" / (params.prompt + ".png");
  r.images.push_back(image);
  co_return r;
}

void add_job(ostrel::core::SqliteDb& db, const std::string& id, int items) {
  (void)db.exec(
      fmt::format("INSERT INTO design_jobs (id, category, kind, vars_json, status, total, created_at) VALUES "
                  "('{}','ec','ecommerce','{{}}','queued',{},'2026-01-01T00:00:00+08:00')",
                  id, items));
  for (int i = 0; i < items; ++i) {
    (void)db.exec(
        fmt::format("INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size) VALUES "
                    "('{0}-{1}','{0}','ec-hero',{1},'{0}-p{1}','1:1')",
                    id, i));
  }
}

// The provider stand-in on loopback, answering every generation with one cached picture.
struct Standin {
  pid_t pid = 0;
  std::string root;  // http://127.0.0.1:<port>
};

std::optional<Standin> start_standin(const fs::path& binary, const fs::path& state) {
  fs::create_directories(state);
  std::string b = binary.string(), d = state.string();
  std::vector<char*> argv = {b.data(),
                             const_cast<char*>("--state-dir"),
                             d.data(),
                             const_cast<char*>("--port"),
                             const_cast<char*>("0"),
                             const_cast<char*>("--control"),
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Standin out;
  int rc = posix_spawn(&out.pid, b.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  // A minute at most: a loaded machine starts it late.
  for (int i = 0; i < 6000 && !fs::exists(state / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(state / "port");
  std::string port;
  if (!(in >> port)) return std::nullopt;
  out.root = "http://127.0.0.1:" + port;
  return out;
}

bool queue_fixed(const Standin& s, int count) {
  ostrel::core::Json answers = ostrel::core::Json::array();
  for (int i = 0; i < count; ++i) answers.push_back({{"elements", {"fixed"}}});
  ostrel::core::HttpRequest req;
  req.method = "POST";
  req.url = s.root + "/__control/queue";
  ostrel::core::set_json_body(req, ostrel::core::Json{{"path", "/v1/images/generations"}, {"answers", answers}});
  auto r = ostrel::core::http_send(req);
  return r && r->status == 200;
}

// The provider exchange of each item, by its prompt, timed around the production generator.
std::mutex g_spans_mutex;
std::map<std::string, double> g_spans;
std::atomic<int> g_failed{0};

ostrel::core::Task<design::ImageGenOutcome> timed_provider(fs::path root, ostrel::imagegen::ImageGenParams params,
                                                           std::vector<fs::path> references) {
  static const design::ImageGenerator production = design::production_image_generator();
  std::string prompt = params.prompt;
  auto t = Clock::now();
  design::ImageGenOutcome out = co_await production(std::move(root), std::move(params), std::move(references));
  double span = ms(Clock::now() - t);
  if (!out || out->images.empty() || !out->images.front().ok) ++g_failed;
  std::lock_guard lock(g_spans_mutex);
  g_spans[prompt] = span;
  co_return out;
}

// Whether every item of a job made its picture: a job whose items failed ends "done" too.
bool all_items_ok(ostrel::core::SqliteDb& db, const std::string& id) {
  auto st = db.prepare("SELECT COUNT(*) FROM design_job_items WHERE job_id = ?1 AND status <> 'ok'");
  if (!st || !st->bind_text(1, id)) return false;
  auto row = st->step();
  return row && *row && st->column_text(0) == "0";
}

bool wait_job_done(ostrel::core::SqliteDb& db, const std::string& id) {
  auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    auto job = design::load_design_job(db, id);
    if (job && job->status == "done") {
      bench::must("the items of " + id, all_items_ok(db, id));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// 100 items at once, then one at a time for the per-item figures; false when the stand-in
// did not start or a job never ended.
bool bench_against_standin(ostrel::core::SqliteDb& db, const fs::path& standin_binary, const fs::path& base, int n) {
  if (!fs::exists(standin_binary)) {
    std::printf("provider stand-in not found at %s: the stand-in figures are left out\n", standin_binary.c_str());
    return true;
  }
  auto standin = start_standin(standin_binary, base / "provider");
  if (!standin || !queue_fixed(*standin, 3 * n + 10)) {
    std::fprintf(stderr, "the provider stand-in did not start\n");
    if (standin) ::kill(standin->pid, SIGTERM);
    return false;
  }
  ::setenv("OSTRELAI_MINIMAX_API_ROOT", standin->root.c_str(), 1);  // read once, at the first generation
  design::set_image_generator(&timed_provider);
  // The first picture is made once by the stand-in and cached: not part of the figures.
  add_job(db, "dj-warm", 1);
  bench::must("enqueue dj-warm", design::enqueue_queued_items(g_root, "dj-warm"));
  bool ended = wait_job_done(db, "dj-warm");

  add_job(db, "dj-http", n);
  auto start = Clock::now();
  bench::must("enqueue dj-http", design::enqueue_queued_items(g_root, "dj-http"));
  ended = wait_job_done(db, "dj-http") && ended;
  double total = ms(Clock::now() - start);
  std::printf(
      "%d items, zero-delay provider stand-in: %.1f ms, %.1f items/s (three workers, HTTP and picture download)\n", n,
      total, n / (total / 1000));

  add_job(db, "dj-one", n);
  std::vector<double> whole, provider, ours;
  for (int i = 0; i < n; ++i) {
    std::string item = fmt::format("dj-one-{}", i);
    auto t = Clock::now();
    bench::must("send_batch_items", design::send_batch_items(g_root, "dj-one", {item}));
    while (true) {
      auto stmt = db.prepare("SELECT status FROM design_job_items WHERE id = ?1");
      if (!stmt) break;
      (void)stmt->bind_text(1, item);
      auto row = stmt->step();
      if (row && *row && stmt->column_text(0) != "queued" && stmt->column_text(0) != "running") break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double item_ms = ms(Clock::now() - t);
    double span;
    {
      std::lock_guard lock(g_spans_mutex);
      span = g_spans[fmt::format("dj-one-p{}", i)];
    }
    whole.push_back(item_ms);
    provider.push_back(span);
    ours.push_back(item_ms - span);
  }
  report("one item, send to recorded", whole);
  report("  of which the provider exchange", provider);
  report("  ours: claim, record, hand-offs", ours);
  if (g_failed > 0) std::printf("warning: %d generations failed at the stand-in\n", g_failed.load());
  design::set_image_generator(&instant);
  ::kill(standin->pid, SIGTERM);
  int status = 0;
  ::waitpid(standin->pid, &status, 0);
  if (!ended) std::fprintf(stderr, "a job against the stand-in did not end\n");
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : bench::sized(100, 3);
  fs::path standin_binary = argc > 2 ? fs::path(argv[2])
                                     : fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
                                           "stand-ins/provider/provider-standin";
  std::string tmpl = (fs::temp_directory_path() / "bench-design-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path base = tmpl;
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("OSTREL_APP_DIR");
  // The production generator's key, looked up per call, and its provider: the stand-in.
  fs::create_directories(base / "home" / ".ostrelai");
  std::ofstream(base / "home" / ".ostrelai" / "video.json")
      << R"({"models":[{"provider":"minimax","model":"video-01","name":"v","apiKey":"sk-bench"}]})";
  g_root = base / "lib";
  fs::create_directories(g_root);
  ostrel::shell::note_picked_folder(g_root);  // as the folder dialog answers it
  if (auto r = ostrel::work::set_material_root(nullptr, g_root.string()); !r) {
    std::fprintf(stderr, "root: %s\n", r.error().c_str());
    return 1;
  }
  design::set_image_generator(&instant);
  // The engine is started from the runtime, as the commands start it; it then serves this thread.
  if (!ostrel::core::runtime().block_on(ostrel::core::run_blocking(&design::ensure_batch_engine))) {
    std::fprintf(stderr, "the batch engine did not start\n");
    return 1;
  }
  auto db = ostrel::work::open_work_db(g_root);
  add_job(*db, "dj-bench", n);
  auto start = Clock::now();
  bench::must("enqueue dj-bench", design::enqueue_queued_items(g_root, "dj-bench"));
  auto done = [&] {
    auto job = design::load_design_job(*db, "dj-bench");
    return job && job->status == "done";
  };
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double total = ms(Clock::now() - start);
  bench::must("the items of dj-bench", all_items_ok(*db, "dj-bench"));
  std::printf("%d items through the engine: %.1f ms, %.1f items/s (three workers, generator answers at once)\n", n,
              total, n / (total / 1000));
  std::printf("%-40s %.3f ms of engine work per item (claim + record on the database)\n", "", total * 3 / n);

  if (!bench_against_standin(*db, standin_binary, base, n)) return 1;

  add_job(*db, "dj-poll", 24);
  add_job(*db, "dj-busy", n);
  bench::must("enqueue dj-busy", design::enqueue_queued_items(g_root, "dj-busy"));
  // Alternated with a plain read of the same rows on the bench's own connection.
  std::vector<double> polls, plain;
  for (int i = 0, rounds = bench::sized(200, 3); i < rounds; ++i) {
    auto t = Clock::now();
    bench::must("design_job_get", design::get_design_job(g_root, "dj-poll"));
    polls.push_back(ms(Clock::now() - t));
    t = Clock::now();
    for (const char* sql : {"SELECT * FROM design_jobs WHERE id = 'dj-poll'",
                            "SELECT * FROM design_job_items WHERE job_id = 'dj-poll' ORDER BY shot_index"}) {
      auto st = db->prepare(sql);
      while (st && st->step().value_or(false)) {
      }
    }
    plain.push_back(ms(Clock::now() - t));
  }
  auto busy = design::load_design_job(*db, "dj-busy");
  report("design_job_get 24 items, engine recording", polls);
  report("plain read of the same rows (reference)", plain);
  {
    const bench::Quantiles a(polls), b(plain);
    std::printf("%-40s ratio median %.2f x, p99 %.2f x; cores %u; the busy job %s at the end\n", "", a(0.5) / b(0.5),
                a(0.99) / b(0.99), std::thread::hardware_concurrency(), busy ? busy->status.c_str() : "?");
  }

  design::sync_design_templates(g_root);
  const auto& builtin = design::builtin_templates();
  const int user_templates = bench::sized(500, 3);
  for (int i = 0; i < user_templates; ++i) {
    std::string text = builtin.front().text;
    auto j = ostrel::core::Json::parse(text);
    j["id"] = fmt::format("user-{:03}", i);
    j["name"] = fmt::format("用户模板 {}", i);
    j["builtin"] = false;
    j["author"] = "user";
    std::ofstream(design::templates_dir(g_root) / fmt::format("user-{:03}.json", i)) << j.dump(2);
  }
  std::vector<double> lists;
  for (int i = 0, rounds = bench::sized(20, 2); i < rounds; ++i) {
    auto t = Clock::now();
    bench::must("work_design_templates", design::list_design_templates(g_root, "ec"));
    lists.push_back(ms(Clock::now() - t));
  }
  report(fmt::format("work_design_templates, {} + {} files", builtin.size(), user_templates).c_str(), lists);
  design::stop_batch_engine();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
