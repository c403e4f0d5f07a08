// Benchmark, not a test: one turn of 10,000 chunks (the stand-in's ::stream) through the
// agent link to a recorder on the bq:frame slot, in a temporary data root. Prints frames
// per second and the median and 99th-percentile delay from the socket's read of a frame
// (the reader's wall-clock stamp of its latest frame, whole milliseconds) to its emit.
// Then short turns (two chunks and `done`), alternated: one sent through the program
// (`send_message`, as `bq_send` does, until `done` reaches the bq:frame slot), one by a
// plain client of the stand-in daemon on its own socket; medians, p99 and their ratio.
//   bench_bq_frames [chunks] [turns]
#include "agent_link/agent_link.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/stop.h"
#include "core/runtime.h"
#include "core/time.h"
#include "timing.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/crypto.h"

namespace {

namespace fs = std::filesystem;
namespace bx = ostrel::brindlex;
namespace br = ostrel::agent_link;
using Clock = std::chrono::steady_clock;

// Shared between the emit callback, which fills it, and `main`, which waits on `done` and reads
// the figures. `mutex` guards the fields once frames can arrive.
struct Recorder {
  std::mutex mutex;
  std::condition_variable done;
  // Null until the link is connected; chunks that came before then would be counted without a
  // delay.
  std::shared_ptr<bx::WsLiveness> liveness;
  std::vector<double> delays_ms;
  std::size_t chunks = 0;
  // Counts up over the whole run, so a waiter compares it with an earlier value. `ended` is set
  // once and stays set, so it serves only the first, long turn.
  std::size_t turns_ended = 0;
  std::size_t turns_failed = 0;  // ended with an error frame
  Clock::time_point first, last;
  bool ended = false;
};

// Rounds p * (n - 1) to an index in the sorted copy. With 50 samples, 0.99 gives 48.51, so index
// 49, the largest sample; an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1))))];
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(10'000, 20);
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::sized(50, 2);
  std::string pattern = (fs::temp_directory_path() / "bench-bq-frames-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  const fs::path app_dir = root / ".ostrelai";
  fs::create_directories(app_dir / "config");
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before the gateway starts.
  std::ofstream(app_dir / "config" / "config.toml")
      << "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\n\n[agents.ostrel]\nchannels = [\"cli\"]\n"
         "risk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n\n[risk_profiles.ostrel]\nlevel = \"full\"\n\n"
         "[providers.models.minimax.ostrel]\nuri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-bench\"\n";
  // Must precede the connection below, which takes its token and port from the running gateway; an
  // unpaired gateway is therefore treated as a failed start.
  auto ready = bx::start_gateway(app_dir, fs::path(BENCH_RESOURCE_DIR));
  if (!ready || !ready->paired) {
    std::fprintf(stderr, "the stand-in daemon did not start\n");
    return 2;
  }

  Recorder rec;
  // Installed before the link connects, so that no frame of the session is missed.
  br::link_event_emitters().frame.install([&rec](const std::string&, const ostrel::core::Json& frame) {
    // Both clocks are read before the lock is taken, so time spent waiting for the mutex does not
    // count as delay. The steady clock gives the frame rate; the wall clock is needed to compare
    // with the reader's stamp.
    const auto now = Clock::now();
    const auto wall = ostrel::core::wall_clock_ms();
    std::lock_guard lock(rec.mutex);
    const std::string type = frame.value("type", "");
    if (type == "chunk") {
      if (rec.chunks++ == 0) rec.first = now;
      rec.last = now;
      // The reader may already have stamped a newer frame. Capping the stamp at `wall` then yields
      // 0 instead of a difference below zero: wall 1003 and stamp 1005 give 0.
      if (rec.liveness)
        rec.delays_ms.push_back(static_cast<double>(wall - std::min(wall, rec.liveness->last_frame_ms.load())));
    }
    // An error ends a turn as well, so a waiter wakes at once instead of running into its timeout;
    // the failure count is checked afterwards.
    if (type == "done" || type == "error") {
      if (type == "error") ++rec.turns_failed;
      rec.ended = true;
      ++rec.turns_ended;
      rec.done.notify_all();
    }
  });

  br::AgentLinks links;
  auto entry = *br::links_reserve_slot(links, "ostrel");
  br::ConnectArgs args;
  args.agent = "ostrel";
  args.token = bx::gateway_token();
  args.port = bx::runtime_port();
  auto connected = ostrel::core::runtime().block_on(br::link_connect(entry, std::move(args)));
  if (!connected) {
    std::fprintf(stderr, "connect failed: %s\n", connected.error().message.c_str());
    return 2;
  }
  {
    // The session exists only after a successful connect. The pointer is set under the mutex
    // because the callback reads it there.
    std::lock_guard lock(rec.mutex);
    rec.liveness = entry->session->liveness;
  }
  std::string turn = fmt::format("::stream {} 0 c", chunks);
  // Completion here means the message was sent, not that the turn is over; the end is awaited
  // separately through the recorder.
  auto sent = ostrel::core::runtime().block_on(entry->send_message(*entry->session, std::move(turn)));
  if (!sent) return 2;
  std::unique_lock lock(rec.mutex);
  // The predicate also covers a turn that ended before this wait began, when the notification has
  // already passed.
  if (!rec.done.wait_for(lock, std::chrono::minutes(5), [&] { return rec.ended; })) {
    std::fprintf(stderr, "the long turn did not end\n");
    return 2;
  }
  bench::must("the long turn", rec.turns_failed == 0);
  // Measured from the first chunk to the last, so start-up latency is left out. With a single
  // chunk it is 0, which the print guards against. 10,000 chunks over 2 s print as 5,000 frames/s.
  const double seconds = std::chrono::duration<double>(rec.last - rec.first).count();
  std::printf("chunks %zu, %.0f frames/s, delay socket→emit median %.1f ms, p99 %.1f ms\n", rec.chunks,
              seconds > 0 ? static_cast<double>(rec.chunks) / seconds : 0.0, percentile(rec.delays_ms, 0.5),
              percentile(rec.delays_ms, 0.99));
  // Held until here to read the figures. It must be released before the short turns: the callback
  // needs the mutex, and this thread locks it again.
  lock.unlock();

  // Short turns: through the program, and by a plain client of the stand-in.
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  // Never run: the plain client uses only blocking calls, which need no event loop.
  boost::asio::io_context plain_io;
  websocket::stream<tcp::socket> plain(plain_io);
  plain.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), bx::runtime_port()));
  const std::string token = bx::gateway_token().value_or("");
  // Has to be set before the handshake, as it adds the bearer token to the upgrade request.
  plain.set_option(websocket::stream_base::decorator(
      [&token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
  // A session of its own keeps the plain client's turns apart from those of the program's link.
  const std::string plain_session = ostrel::core::uuid_v4();
  plain.handshake("127.0.0.1", "/ws/chat?agent=ostrel&session_id=" + plain_session);
  // Reads one whole message. Parsing is told not to throw, so malformed text or a non-object gives
  // an empty type, which matches none of the expected ones; a socket error still throws.
  auto read_type = [&plain] {
    beast::flat_buffer buffer;
    plain.read(buffer);
    auto value = ostrel::core::Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    return value.is_object() ? value.value("type", std::string()) : std::string();
  };
  // The order is fixed: the daemon's session_start, our connect, its connected. Only then are
  // turns sent.
  if (read_type() != "session_start") return 2;
  plain.text(true);
  plain.write(boost::asio::buffer(
      ostrel::core::Json{{"type", "connect"}, {"session_id", plain_session}, {"capabilities", {"text"}}}.dump()));
  if (read_type() != "connected") return 2;
  const std::string short_turn = "::stream 2 0 t";
  std::vector<double> program_ms, plain_ms;
  // The two routes alternate within each round, so a drift in machine load affects both series
  // alike.
  for (int i = 0; i < turns; ++i) {
    std::size_t before = 0;
    {
      // Taken before sending. Read afterwards, the count could already include this turn, and the
      // wait would run out its 30 seconds.
      std::lock_guard g(rec.mutex);
      before = rec.turns_ended;
    }
    auto start = Clock::now();
    if (!ostrel::core::runtime().block_on(entry->send_message(*entry->session, short_turn))) return 2;
    {
      std::unique_lock g(rec.mutex);
      if (!rec.done.wait_for(g, std::chrono::seconds(30), [&] { return rec.turns_ended > before; })) return 2;
    }
    // Includes waking this thread from the condition variable, a cost the plain client's blocking
    // read does not have in this form.
    program_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    plain.write(boost::asio::buffer(ostrel::core::Json{{"type", "message"}, {"content", short_turn}}.dump()));
    // Chunks and other frames are read and dropped until `done`, so the sample covers the full
    // turn, as on the program's side.
    while (true) {
      auto type = read_type();
      bench::must("a plain client's turn", type != "error");
      if (type == "done") break;
    }
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  {
    // The failure count spans the whole run, and an errored turn also satisfies the wait above, so
    // this check is what rejects its timing.
    std::lock_guard g(rec.mutex);
    bench::must("the short turns", rec.turns_failed == 0);
  }
  // With an `error_code`, a close that fails does not throw and lose the results.
  beast::error_code closed;
  plain.close(websocket::close_code::normal, closed);
  const double program_median = percentile(program_ms, 0.5), plain_median = percentile(plain_ms, 0.5);
  std::printf(
      "cores %u, short turns %d: through the program median %.2f ms, p99 %.2f ms | plain client median %.2f ms,"
      " p99 %.2f ms | ratio %.2f x\n",
      std::thread::hardware_concurrency(), turns, program_median, percentile(program_ms, 0.99), plain_median,
      percentile(plain_ms, 0.99), plain_median > 0 ? program_median / plain_median : 0.0);
  (void)bx::stop_runtime(std::chrono::seconds(2));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
