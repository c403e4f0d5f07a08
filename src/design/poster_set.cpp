// The poster set commit.
#include <fmt/format.h>

#include "design/design.h"

namespace ostrel::design {

// Filled in by the poster workflow; until then a poster job cannot be filed.
Result<CommitResult> commit_poster_job(const fs::path&, SqliteDb&, const DesignJob& job) {
  return std::unexpected(fmt::format("海报任务「{}」还不能保留", job.id));
}

}  // namespace ostrel::design
