// Benchmark, not a test: how many daemon command-line runs one agents listing (and one
// configuration validation) costs, and the median time of a listing, with 1, 10 and 50
// agents, against the stand-in daemon in a temporary data root.
//   bench_agents_list [repetitions] [stand-in path]
#include "brindlex/agents/agents.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/config_cli.h"
#include "timing.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bx = ostrel::brindlex;
using Clock = std::chrono::steady_clock;

// N agents, each with a display name and its own provider, the shape the page lists.
std::string config_with_agents(int count) {
  std::string text = "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\nport = 42617\n";
  for (int i = 0; i < count; ++i) {
    text += fmt::format(
        "\n[agents.agent{0}]\nname = \"Agent {0}\"\nchannels = [\"cli\"]\nrisk_profile = \"agent{0}\"\n"
        "model_provider = \"openai.p{0}\"\n\n[risk_profiles.agent{0}]\nlevel = \"full\"\n\n"
        "[peer_groups.hub_agent{0}]\nchannel = \"cli\"\nagents = [\"ostrel\", \"agent{0}\"]\n\n"
        "[providers.models.openai.p{0}]\nuri = \"https://api.example/v1\"\nmodel = \"model-{0}\"\napi_key = \"\"\n",
        i);
  }
  return text;
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Runs `work` once with the stand-in recording its runs, and gives their number.
template <typename F>
std::size_t runs_of(const fs::path& root, F work) {
  const fs::path record = root / "record.jsonl";
  fs::remove(record);
  ::setenv("BRINDLEX_STANDIN_RECORD", record.c_str(), 1);
  work();
  ::unsetenv("BRINDLEX_STANDIN_RECORD");
  return lines_in(record);
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

// The 99th percentile (nearest rank) of the samples.
double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(samples.size())));
  return samples[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(11, 1);
  const fs::path standin = argc > 2 ? fs::path(argv[2]) : fs::path(BRINDLEX_STANDIN_PATH);
  if (!fs::exists(standin)) {
    std::fprintf(stderr, "no stand-in daemon at %s\n", standin.c_str());
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "bench-agents-list-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  const fs::path config_dir = root / ".ostrelai" / "config";
  fs::create_directories(config_dir);
  const bx::CliTarget target = bx::cli_target_new(standin, config_dir);

  std::printf(
      "| agents | runs per agents_list | median ms per agents_list | p99 ms per agents_list | runs per validation |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  const std::vector<int> counts = bench::sized(std::vector<int>{1, 5, 10, 20, 50}, std::vector<int>{1});
  for (int count : counts) {
    std::ofstream(config_dir / "config.toml") << config_with_agents(count);
    std::size_t listed = 0;
    const std::size_t list_runs =
        runs_of(root, [&] { listed = bench::must("agents_list", bx::collect_agent_summaries(target)).size(); });
    if (listed != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "listed %zu agents of %d\n", listed, count);
      return 1;
    }
    const std::size_t check_runs = runs_of(root, [&] {
      // Its verdict on the benchmark's configuration does not matter; a check that could not run does.
      auto checked = bx::validate_gateway_config(target);
      bench::must("config validation", checked.kind != bx::ConfigValidation::Kind::CheckFailed);
    });
    std::vector<double> samples;
    for (int i = 0; i < repetitions; ++i) {
      const auto start = Clock::now();
      auto list = bx::collect_agent_summaries(target);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      bench::must("agents_list", list);
    }
    std::printf("| %d | %zu | %.1f | %.1f | %zu |\n", count, list_runs, median_ms(samples), p99_ms(samples),
                check_runs);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
