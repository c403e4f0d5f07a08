// No page command and no scheme request holds the GTK main thread: every row of the
// command table is called from a running GLib main loop, as the page script calls it, and a
// large file is served through the asset scheme's answer and read as WebKit reads it.
// What is measured is the time each call holds the main thread, less the time the thread
// waited for a CPU: a loaded machine stretches the gaps between timer ticks and even one
// call's wall time, but not the time a call works or waits on a file or a socket.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/dispatcher.h"
#include "brindlex/supervision/locate.h"
#include "core/json.h"
#include "shell/file_scope.h"
#include "shell/invoke.h"
#include "shell/scheme_answer.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kMainThreadBudget = std::chrono::milliseconds(20);

// Small arguments that let each command do its work and answer without harm: no
// application (so quit and close answer at once), no daemon, loopback ports that refuse,
// no support scripts beside the test program. A row not listed gets an empty object.
std::map<std::string, Json> command_arguments() {
  const std::string refused = "http://127.0.0.1:1";
  return {
      {"agents_create_with_refresh", {{"alias", "probe"}}},
      {"agents_delete_with_refresh", {{"alias", "probe"}, {"keepWorkspace", true}, {"purgeQuarantine", false}}},
      {"agents_rename_with_refresh", {{"alias", "probe"}, {"newAlias", "probe2"}}},
      {"agents_set_display_name", {{"alias", "probe"}, {"name", "P"}}},
      {"agents_set_model", {{"alias", "probe"}, {"providerRef", "p1"}}},
      {"binding_bind", {{"botId", "1"}, {"alias", "probe"}, {"uid", ""}}},
      {"binding_settings_set", {{"legacyPrefix", false}}},
      {"binding_unbind", {{"agentId", "ostrelai/probe"}}},
      {"canvas_api", {{"path", "/api/canvas/c1"}}},
      {"canvas_event_record", {{"canvasId", "c1"}, {"kind", "settings"}, {"data", {{"zoom", 2}}}}},
      {"canvas_settings_read", {{"canvasId", "c1"}}},
      {"classify_model_error", {{"message", "401 unauthorized"}, {"status", 401}}},
      {"configure_ai_provider", {{"provider", "p"}, {"apiKey", "k"}}},
      {"firstrun_provision", {{"family", "minimax"}, {"model", "m"}, {"baseUrl", refused + "/v1"}, {"key", "sk-x"}}},
      {"firstrun_submit_key", {{"key", "sk-x"}, {"probe", false}}},
      {"identity_read", {{"alias", "probe"}}},
      {"identity_write", {{"alias", "probe"}, {"file", "SOUL.md"}, {"content", "x"}}},
      {"gateway_rpc", {{"method", "m"}, {"params", Json::object()}}},
      {"log_dm_link", {{"outcome", "opened"}}},
      {"log_frontend_error", {{"message", "probe"}}},
      {"log_frontend_timing", {{"message", "probe"}}},
      {"pindle_fetch", {{"req", {{"method", "GET"}, {"url", refused + "/"}, {"headers", Json::array()}}}}},
      {"provider_create", {{"kind", "openai"}, {"alias", "p1"}}},
      {"provider_delete", {{"reference", "p1"}}},
      {"provider_test_connection", {{"reference", "p1"}}},
      {"provider_update", {{"reference", "p1"}}},
      {"read_file_base64", {{"path", (test_root() / "small.txt").string()}}},
      {"read_harrowen_agent_file", {{"agentId", "a"}, {"fileType", "soul"}}},
      {"read_pindle_config", {{"key", "probe"}}},
      {"restrict_config_file", {{"key", "probe"}}},
      {"run_support_fix", {{"action", "restart"}}},
      {"save_wecom_accounts", {{"accounts", Json::array()}}},
      {"supervisor_register", {{"alias", "probe"}}},
      {"supervisor_set_label", {{"slot", 1}, {"label", "x"}}},
      {"set_video_config", {{"models", Json::array()}}},
      {"test_ai_connection", {{"provider", "x"}, {"apiKey", "k"}, {"baseUrl", refused + "/v1"}}},
      // A blank provider answers before any request goes out.
      {"test_video_model", {{"provider", " "}, {"model", "m"}}},
      {"write_file", {{"path", (test_root() / "written.txt").string()}, {"content", "x"}}},
      {"write_harrowen_agent_file", {{"agentId", "a"}, {"fileType", "soul"}, {"content", ""}}},
      {"write_harrowen_agent_skill", {{"agentId", "a"}, {"skillName", "s"}, {"content", "c"}}},
      {"write_pindle_config", {{"key", "probe"}, {"value", {{"a", 1}}}}},
  };
}

char pattern_byte(std::size_t i) { return static_cast<char>(i * 7 % 251); }

// How long the calling thread has waited on a run queue so far (the scheduler's own
// count); zero where the kernel does not keep it.
Clock::duration run_queue_wait() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return {};
  unsigned long long on_cpu = 0, waiting = 0;
  int read = std::fscanf(f, "%llu %llu", &on_cpu, &waiting);
  std::fclose(f);
  if (read != 2) return {};
  return std::chrono::nanoseconds(waiting);
}

// Drives the steps one after another on the default main context and times every call
// the main thread makes.
class MainLoopRun {
 public:
  MainLoopRun() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~MainLoopRun() { g_main_loop_unref(loop_); }

  // Times `work` on the main thread under `what`.
  void timed(const std::string& what, const std::function<void()>& work) {
    auto waited_before = run_queue_wait();
    auto start = Clock::now();
    work();
    auto spent = (Clock::now() - start) - (run_queue_wait() - waited_before);
    if (spent > longest_) {
      longest_ = spent;
      longest_what_ = what;
    }
    if (spent > kMainThreadBudget) slow_.push_back({what, ms(spent)});
  }

  // Runs `step` on a later turn of the loop, never inside the caller; safe from any thread.
  void post(std::function<void()> step) { shell::post_to_main(std::move(step)); }

  void run() {
    // The tick shows how the loop fared; it is reported, not asserted.
    guint tick = g_timeout_add(1, on_tick, this);
    // A step that never answers ends the run instead of hanging the suite.
    guint guard = g_timeout_add_seconds(120, on_guard, this);
    g_main_loop_run(loop_);
    g_source_remove(tick);
    if (!timed_out_) g_source_remove(guard);
  }
  void quit() { g_main_loop_quit(loop_); }

  bool timed_out() const { return timed_out_; }
  const std::vector<std::pair<std::string, double>>& slow() const { return slow_; }
  std::string longest() const { return fmt::format("{} ({} ms)", longest_what_, ms(longest_)); }
  double longest_ms() const { return ms(longest_); }
  double widest_tick_gap_ms() const { return ms(widest_gap_); }

 private:
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
  static gboolean on_tick(gpointer data) {
    auto* self = static_cast<MainLoopRun*>(data);
    auto now = Clock::now();
    if (self->last_tick_) self->widest_gap_ = std::max(self->widest_gap_, now - *self->last_tick_);
    self->last_tick_ = now;
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_guard(gpointer data) {
    auto* self = static_cast<MainLoopRun*>(data);
    self->timed_out_ = true;
    self->quit();
    return G_SOURCE_REMOVE;
  }

  GMainLoop* loop_;
  Clock::duration longest_{};
  std::string longest_what_;
  std::vector<std::pair<std::string, double>> slow_;
  std::optional<Clock::time_point> last_tick_;
  Clock::duration widest_gap_{};
  bool timed_out_ = false;
};

class MainLoopStaysFree : public ::testing::Test {
 protected:
  void SetUp() override {
    // No daemon anywhere the program looks: its commands answer their not-running texts.
    ::setenv(brindlex::kBrindlexEnv, (test_root() / "no-daemon" / "brindlex").c_str(), 1);
    ::setenv("OSTRELAI_MINIMAX_BASE_URL", "http://127.0.0.1:1/v1", 1);
    ::setenv("PINDLE_API", "http://127.0.0.1:1", 1);
    write_text(test_root() / "small.txt", "small");
    media_ = test_root() / "media";
    fs::create_directories(media_);
    shell::asset_scope().allow_dir(media_, true);
  }
  void TearDown() override {
    shell::asset_scope().clear();
    ::unsetenv(brindlex::kBrindlexEnv);
    ::unsetenv("OSTRELAI_MINIMAX_BASE_URL");
    ::unsetenv("PINDLE_API");
  }

  // Tens of MiB, written in pieces so the test itself holds little.
  fs::path large_file(std::size_t size) {
    fs::path path = media_ / "large clip.mp4";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string piece(1 << 20, '\0');
    for (std::size_t at = 0; at < size; at += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_byte(at + i);
      std::fwrite(piece.data(), 1, std::min(piece.size(), size - at), f);
    }
    std::fclose(f);
    return path;
  }

  fs::path media_;
};

// Reads the answer's stream to its end the way WebKit does: one 8 KiB asynchronous read
// after another, each finishing on the main loop.
struct StreamRead {
  MainLoopRun* run = nullptr;
  shell::SchemeAnswer answer;
  char chunk[8192];
  std::size_t received = 0;
  bool intact = true;
  std::function<void()> finished;

  void next() {
    g_input_stream_read_async(answer.stream(), chunk, sizeof chunk, G_PRIORITY_DEFAULT, nullptr, on_read, this);
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<StreamRead*>(data);
    self->run->timed("reading the large file", [&] {
      GError* error = nullptr;
      gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
      if (n <= 0) {
        if (error) {
          ADD_FAILURE() << "reading the stream failed: " << error->message;
          g_error_free(error);
        }
        return self->finished();
      }
      for (gssize i = 0; i < n; ++i) self->intact &= self->chunk[i] == pattern_byte(self->received + i);
      self->received += static_cast<std::size_t>(n);
      self->next();
    });
  }
};

// Asks for `file` through the asset scheme off the main thread, then reads the answer to its
// end, every step timed on `run`. `accept` sees the answer first and may refuse it, which
// ends the run.
void stream_file(MainLoopRun& run, StreamRead& read, const fs::path& file,
                 std::function<bool(const shell::SchemeAnswer&)> accept, std::function<void()> finished) {
  read.run = &run;
  run.timed("asset scheme request", [&] {
    const std::string request = "/" + file.string();
    shell::answer_off_main([request] { return shell::asset_scheme_answer(request); },
                           [&run, &read, accept, finished](shell::SchemeAnswer answer) {
                             run.timed("asset scheme answer", [&] {
                               if (!accept(answer)) return run.quit();
                               read.answer = std::move(answer);
                               read.finished = finished;
                               read.next();
                             });
                           });
  });
}

TEST_F(MainLoopStaysFree, EveryCommandAndALargeAssetAnswerWithoutHoldingTheMainThread) {
  const std::size_t large_size = std::size_t{48} << 20;
  const fs::path large = large_file(large_size);
  const auto arguments = command_arguments();

  std::vector<std::string> names;
  for (const auto& row : app::command_table()) names.emplace_back(row.name);
  ASSERT_FALSE(names.empty());

  MainLoopRun run;
  std::map<std::string, shell::Reply> replies;
  StreamRead read;
  bool served = false;

  std::function<void(std::size_t)> call_row;
  auto serve_large = [&] {
    stream_file(
        run, read, large,
        [&](const shell::SchemeAnswer& answer) {
          if (!answer.ok()) {
            ADD_FAILURE() << "the large file was refused: " << answer.error();
            return false;
          }
          EXPECT_EQ(answer.length(), static_cast<gint64>(large_size));
          return true;
        },
        [&] {
          served = true;
          run.quit();
        });
  };
  call_row = [&](std::size_t i) {
    if (i == names.size()) return serve_large();
    const std::string& name = names[i];
    auto it = arguments.find(name);
    Json args = it == arguments.end() ? Json::object() : it->second;
    run.timed(name, [&] {
      shell::Invocation inv(name, std::move(args), "main", [&, name, i](shell::Reply reply) {
        // Answers come from any thread; the next call starts on the loop.
        run.post([&, name, i, reply = std::move(reply)]() mutable {
          run.timed(name + " answer", [&] { replies[name] = std::move(reply); });
          call_row(i + 1);
        });
      });
      EXPECT_TRUE(app::invoke_handler(inv)) << name;
    });
  };
  run.post([&] { call_row(0); });
  run.run();

  ASSERT_FALSE(run.timed_out()) << "no answer came; answered so far: " << replies.size() << " of " << names.size();
  EXPECT_EQ(replies.size(), names.size());
  EXPECT_TRUE(served);
  EXPECT_EQ(read.received, large_size);
  EXPECT_TRUE(read.intact) << "the streamed bytes differ from the file's";
  // A thread of a loaded machine can be held up for a moment by something else (a lock
  // handed over to a thread that waits for a core); a command that really works on the
  // main thread is slow every time. So a slow command, or a slow step of the large file's
  // answer, is run again, alone, and counts only when every run was slow.
  auto time_alone = [&](const std::string& name) {
    MainLoopRun again;
    auto it = arguments.find(name);
    Json args = it == arguments.end() ? Json::object() : it->second;
    again.post([&] {
      again.timed(name, [&] {
        shell::Invocation inv(name, std::move(args), "main", [&](shell::Reply) { again.post([&] { again.quit(); }); });
        EXPECT_TRUE(app::invoke_handler(inv)) << name;
      });
    });
    again.run();
    return again.longest_ms();
  };
  // The same for the large file: served again, alone, to its end.
  auto serve_alone = [&] {
    MainLoopRun again;
    StreamRead again_read;
    again.post([&] {
      stream_file(
          again, again_read, large, [](const shell::SchemeAnswer& answer) { return answer.ok(); },
          [&] { again.quit(); });
    });
    again.run();
    return again.longest_ms();
  };
  std::vector<std::string> slow;
  for (const auto& [what, ms] : run.slow()) {
    std::string name = what.ends_with(" answer") ? what.substr(0, what.size() - 7) : what;
    bool command = std::find(names.begin(), names.end(), name) != names.end();
    bool asset = what == "reading the large file" || what.starts_with("asset scheme");
    std::vector<double> times{ms};
    for (int i = 0; (command || asset) && i < 3 && times.back() > kMainThreadBudget.count(); ++i)
      times.push_back(command ? time_alone(name) : serve_alone());
    if (times.back() > kMainThreadBudget.count())
      slow.push_back(fmt::format("{} ({:.1f} ms)", what, fmt::join(times, " ms, ")));
  }
  EXPECT_TRUE(slow.empty()) << "calls that held the main thread over " << kMainThreadBudget.count()
                            << " ms: " << fmt::format("{}", fmt::join(slow, ", "));
  RecordProperty("longest_main_thread_call", run.longest());
  RecordProperty("widest_tick_gap_ms", std::to_string(run.widest_tick_gap_ms()));
}

}  // namespace
}  // namespace ostrel::test
