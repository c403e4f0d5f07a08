#pragma once
// The rows of a new design job: the job and its items, written in one transaction by each
// way a job is created.
#include "design/design.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::design {

struct JobRow {
  std::optional<std::string> project_id;
  std::string category;
  std::string kind;
  std::optional<std::string> product_asset_id;
  std::optional<std::string> product_name;
  std::string vars_json;
};

struct JobItemRow {
  std::string template_id;
  std::int64_t shot_index = 0;
  std::string prompt;
  std::string size;
};

// The job and its items, all or nothing; then the job as stored.
Result<DesignJob> write_job(SqliteDb& db, const JobRow& row, const std::vector<JobItemRow>& items);

}  // namespace ostrel::design
