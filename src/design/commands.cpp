/*
 * Reads the design commands' arguments out of JSON, calls the design functions with them and turns
 * each result or error text into the page's answer. The argument readers share one path:
 * record_fields lines an object or array up with a table of keys, and the read helpers then fill
 * the input struct by index into that table. Every command resolves the material root first and
 * answers with its error when there is none. The commands that create a job plan it on the
 * blocking pool and only then pass its queued items to the batch engine, so a job can exist
 * although its command answered with an error.
 */
#include "design/commands.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/try.h"
#include "shell/facilities.h"

namespace ostrel::shell {

namespace {

using OptText = ArgReader<std::optional<std::string>>;
using TextList = ArgReader<std::vector<std::string>>;

// The fields of a record by key or by position; absent ones stay null.
std::expected<std::vector<const Json*>, std::string> record_fields(const Json& v, std::span<const char* const> keys,
                                                                   std::size_t min_len, const char* name) {
  // Slot i belongs to keys[i] whichever form came in. The pointers lead into v, so the result must
  // not outlive it.
  std::vector<const Json*> out(keys.size(), nullptr);
  if (v.is_array()) {
    // An array may stop early but not run over: with seven keys and min_len 3, lengths 3 to 7
    // pass, while 2 and 8 are refused. The upper bound also keeps out[i] in range below.
    if (v.size() > keys.size() || v.size() < min_len) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, keys.size()));
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
  // Only listed keys are looked up, so unknown ones are ignored. min_len does not apply to
  // objects; a required key that is missing is caught later by read_required_texts.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A key that holds null still gets a pointer, to a JSON null, so "absent" and "given as null"
    // stay distinct for the callers.
    if (auto it = v.find(keys[i]); it != v.end()) out[i] = &*it;
  }
  return out;
}

// One value that is not a string fails the whole map; an empty object gives an empty map.
std::expected<design::StringMap, std::string> read_string_map(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  design::StringMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

using Fields = std::vector<const Json*>;
// The index in each pair counts in the reader's key table. Reordering or inserting keys there
// means renumbering the pairs, and the compiler will not notice a wrong one that has the right
// type.
template <typename T>
using Targets = std::initializer_list<std::pair<std::size_t, T*>>;

// Reads each present field into its target, in the order given, stopping at the first bad one.
template <typename T, typename Read>
std::expected<void, std::string> read_present(const Fields& f, Targets<T> targets, Read read) {
  for (auto [i, target] : targets) {
    // An absent field leaves its target at the struct's default. A null is not absent: it goes to
    // the reader, which decides what it means.
    if (!f[i]) continue;
    auto value = read(*f[i]);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  return {};
}

std::expected<void, std::string> read_texts(const Fields& f, Targets<std::optional<std::string>> targets) {
  return read_present(f, targets, OptText::read);
}

std::expected<void, std::string> read_lists(const Fields& f, Targets<std::vector<std::string>> targets) {
  return read_present(f, targets, TextList::read);
}

std::expected<void, std::string> read_maps(const Fields& f, Targets<design::StringMap> targets) {
  return read_present(f, targets, read_string_map);
}

// Stricter than read_present: an absent field is an error that names its key, and a null fails as
// not being a string. Here keys must be the same table that f was built from, as one index serves
// both.
std::expected<void, std::string> read_required_texts(const Fields& f, std::span<const char* const> keys,
                                                     Targets<std::string> targets) {
  for (auto [i, target] : targets) {
    const Json* value = f[i];
    if (!value) return std::unexpected(missing_field(keys[i]));
    if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
    *target = value->get<std::string>();
  }
  return {};
}

}  // namespace

// No field is required, hence the minimum length of 0: an empty object or an empty array gives an
// input with nothing but defaults.
std::expected<design::CreateJobInput, std::string> ArgReader<design::CreateJobInput>::read(const Json& v) {
  static const char* const keys[] = {"projectId", "category", "productAssetId", "productName", "templateIds",
                                     "vars",      "kind",     "scenes",         "copyModes",   "extras"};
  auto f = record_fields(v, keys, 0, "CreateJobInput");
  if (!f) return std::unexpected(f.error());
  design::CreateJobInput in;
  // Texts are read first, then lists, then maps, so with several bad fields the error reported
  // follows this order and not the position in the table.
  OSTREL_CHECK(read_texts(
      *f, {{0, &in.project_id}, {1, &in.category}, {2, &in.product_asset_id}, {3, &in.product_name}, {6, &in.kind}}));
  OSTREL_CHECK(read_lists(*f, {{4, &in.template_ids}, {7, &in.scenes}}));
  OSTREL_CHECK(read_maps(*f, {{5, &in.vars}, {8, &in.copy_modes}, {9, &in.extras}}));
  return in;
}

std::expected<design::DesignSetCreateInput, std::string> ArgReader<design::DesignSetCreateInput>::read(const Json& v) {
  static const char* const keys[] = {"projectId", "productAssetId", "templateId", "productName",
                                     "scenes",    "copyModes",      "styleId"};
  // The required fields sit at positions 1 and 2, so an array needs at least three elements to
  // reach them.
  auto f = record_fields(v, keys, 3, "DesignSetCreateInput");
  if (!f) return std::unexpected(f.error());
  design::DesignSetCreateInput in;
  // The required texts come first, so a missing one is reported before a wrong type in an optional
  // field.
  OSTREL_CHECK(read_required_texts(*f, keys, {{1, &in.product_asset_id}, {2, &in.template_id}}));
  OSTREL_CHECK(read_texts(*f, {{0, &in.project_id}, {3, &in.product_name}, {6, &in.style_id}}));
  OSTREL_CHECK(read_lists(*f, {{4, &in.scenes}}));
  OSTREL_CHECK(read_maps(*f, {{5, &in.copy_modes}}));
  return in;
}

std::expected<design::CreateFreeInput, std::string> ArgReader<design::CreateFreeInput>::read(const Json& v) {
  static const char* const keys[] = {"projectId", "category", "prompt", "count",
                                     "aspect",    "model",    "folder", "referenceAssetId"};
  // The prompt at position 2 is the one required field, which sets the minimum of three.
  auto f = record_fields(v, keys, 3, "CreateFreeInput");
  if (!f) return std::unexpected(f.error());
  design::CreateFreeInput in;
  OSTREL_CHECK(read_required_texts(*f, keys, {{2, &in.prompt}}));
  OSTREL_CHECK(read_texts(*f, {{0, &in.project_id},
                               {1, &in.category},
                               {4, &in.aspect},
                               {5, &in.model},
                               {6, &in.folder},
                               {7, &in.reference_asset_id}}));
  // Both an absent count and a null one keep the struct's default; anything else has to pass the
  // 32-bit unsigned reader.
  if (const Json* count = (*f)[3]; count && !count->is_null()) {
    auto n = ArgReader<std::uint32_t>::read(*count);
    if (!n) return std::unexpected(n.error());
    in.count = *n;
  }
  return in;
}

std::expected<design::CreateTryonInput, std::string> ArgReader<design::CreateTryonInput>::read(const Json& v) {
  static const char* const keys[] = {"personAssetId", "characterId", "productAssetId", "templateIds",
                                     "aspect",        "vars",        "model"};
  auto f = record_fields(v, keys, 3, "CreateTryonInput");
  if (!f) return std::unexpected(f.error());
  design::CreateTryonInput in;
  OSTREL_CHECK(read_required_texts(*f, keys, {{2, &in.product_asset_id}}));
  // Neither the person asset nor the character is required at this point: the reader accepts both,
  // one or none of them.
  OSTREL_CHECK(read_texts(*f, {{0, &in.person_asset_id}, {1, &in.character_id}, {4, &in.aspect}, {6, &in.model}}));
  OSTREL_CHECK(read_lists(*f, {{3, &in.template_ids}}));
  OSTREL_CHECK(read_maps(*f, {{5, &in.vars}}));
  return in;
}

}  // namespace ostrel::shell

namespace ostrel::design {

namespace {

// Takes the result by value so that the error text can be moved into the page error.
shell::Outcome ordered(Result<OrderedJson> r) {
  if (!r) return std::unexpected(shell::PageError(std::move(r.error())));
  return shell::Answer::ordered(*r);
}

// The return type is that of f, so one helper serves functions that return a Result and those that
// already return a page answer. It only has to be buildable from the root's error.
template <typename F>
auto with_root(F f) -> decltype(f(fs::path())) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(root.error());
  return f(*root);
}

// The root travels with the job, so the items are enqueued under the root the job was planned in,
// not one looked up a second time.
struct Planned {
  fs::path root;
  DesignJob job;
};

// H1 to H3: the engine gets the new job's queued items; the answer is the job as written.
shell::Outcome hand_over(const Planned& planned) {
  // The job is already written when this fails and is not taken back, so the text names its id
  // instead of reading as if nothing had been made.
  if (!ensure_batch_engine()) {
    return std::unexpected(shell::PageError(
        fmt::format("生成引擎未启动，请重启应用后重试（任务 {} 已建，重启会自动续跑）", planned.job.id)));
  }
  if (auto sent = enqueue_queued_items(planned.root, planned.job.id); !sent) {
    return std::unexpected(shell::PageError(sent.error()));
  }
  return shell::Answer::ordered(write_design_job_json(planned.job));
}

// Plans a job on the blocking pool (`plan` maps the material root to the new job), then hands it over.
template <typename F>
core::Task<shell::Outcome> plan_and_hand_over(F plan) {
  // The closure owns the plan and resolves the root itself, so both the lookup and the planning
  // run on the pool.
  auto planning = [plan = std::move(plan)]() -> Result<Planned> {
    auto root = work::require_material_root();
    if (!root) return std::unexpected(root.error());
    auto job = plan(*root);
    if (!job) return std::unexpected(job.error());
    return Planned{*root, std::move(*job)};
  };
  Result<Planned> planned = co_await core::run_blocking(std::move(planning));
  if (!planned) co_return std::unexpected(shell::PageError(planned.error()));
  // Reached only with a planned job; the engine never hears of one whose planning failed.
  co_return hand_over(*planned);
}

}  // namespace

shell::Outcome cmd_design_job_get(std::string job_id) {
  // Capturing job_id by reference is fine here because with_root calls the lambda before it
  // returns.
  return ordered(with_root([&](const fs::path& root) { return get_design_job(root, job_id); }));
}

shell::Outcome cmd_design_job_cancel(std::string job_id) {
  return ordered(with_root([&](const fs::path& root) { return cancel_design_job(root, job_id); }));
}

core::Task<shell::Outcome> cmd_design_job_retry_item(std::string job_id, std::string item_id) {
  // Keeps two failures apart: the outer Result fails for a missing root, the inner one when the
  // item could not be reset. Both have to be checked after the wait, in that order.
  struct Reset {
    fs::path root;
    Result<DesignJob> job;
  };
  // The ids are copied into the closure, as it runs on a pool thread, and they are needed again
  // here afterwards.
  auto reset = [job_id, item_id]() -> Result<Reset> {
    auto root = work::require_material_root();
    if (!root) return std::unexpected(root.error());
    return Reset{*root, reset_failed_item(*root, job_id, item_id)};
  };
  Result<Reset> done = co_await core::run_blocking(std::move(reset));
  if (!done) co_return std::unexpected(shell::PageError(done.error()));
  if (!done->job) co_return std::unexpected(shell::PageError(done->job.error()));
  // The reset comes before this check, so the item stays queued when the engine is not running,
  // which is what the text tells the user.
  if (!ensure_batch_engine()) {
    co_return std::unexpected(shell::PageError(std::string("生成引擎未启动，请重启应用后重试（这一张仍在队列里）")));
  }
  // Sends this one item, where the creating commands enqueue whatever is queued in the job.
  if (auto sent = send_batch_items(done->root, job_id, {item_id}); !sent) {
    co_return std::unexpected(shell::PageError(sent.error()));
  }
  // Answers with the job as the reset returned it; it is not read again after the item was sent.
  co_return shell::Answer::ordered(write_design_job_json(*done->job));
}

core::Task<shell::Outcome> cmd_design_job_create(CreateJobInput input) {
  // The closure keeps its own copy of the input for the pool thread.
  auto work = [input](const fs::path& root) { return plan_design_job(root, input); };
  co_return co_await plan_and_hand_over(std::move(work));
}

core::Task<shell::Outcome> cmd_design_set_create(DesignSetCreateInput input) {
  // Takes two steps on the pool: the set input becomes an ordinary job request, which is then
  // planned with checked_asset as the source of its extras. An error in the first step means no
  // job is planned.
  auto work = [input](const fs::path& root) -> Result<DesignJob> {
    auto request = design_set_request(root, input);
    if (!request) return std::unexpected(request.error());
    return plan_design_job(root, *request, ExtrasFrom::checked_asset);
  };
  co_return co_await plan_and_hand_over(std::move(work));
}

core::Task<shell::Outcome> cmd_design_free_create(CreateFreeInput input) {
  auto work = [input](const fs::path& root) { return create_free_job(root, input); };
  co_return co_await plan_and_hand_over(std::move(work));
}

core::Task<shell::Outcome> cmd_design_tryon_create(CreateTryonInput input) {
  auto work = [input](const fs::path& root) { return create_tryon_job(root, input); };
  co_return co_await plan_and_hand_over(std::move(work));
}

core::Task<shell::Outcome> cmd_work_poster_background(std::string template_id, std::optional<std::string> hero_asset_id,
                                                      std::optional<std::string> aspect) {
  // Only the root lookup goes to the pool here; poster_background is a task of its own and is
  // awaited after it.
  auto root = co_await core::run_blocking([] { return work::require_material_root(); });
  if (!root) co_return std::unexpected(shell::PageError(root.error()));
  auto answer = co_await poster_background(*root, std::move(template_id), std::move(hero_asset_id), std::move(aspect));
  if (!answer) co_return std::unexpected(shell::PageError(answer.error()));
  co_return shell::Answer::ordered(poster_background_json(*answer));
}

shell::Outcome cmd_work_poster_commit(std::string template_id, StringMap vars, std::optional<std::string> line,
                                      std::optional<std::string> cache_key, std::optional<std::string> background_kind,
                                      std::optional<bool> degraded, std::optional<std::string> reason,
                                      std::optional<std::uint32_t> export_scale, std::optional<std::int64_t> render_ms,
                                      std::string png_base64) {
  // The values are matched to the struct's members by position. Several neighbours share the type
  // optional string, so a swapped pair would still compile and file the wrong text.
  PosterCommitInput input{std::move(template_id),
                          std::move(vars),
                          std::move(line),
                          std::move(cache_key),
                          std::move(background_kind),
                          degraded,
                          std::move(reason),
                          export_scale,
                          render_ms,
                          std::move(png_base64)};
  return ordered(with_root([&](const fs::path& root) { return commit_poster(root, input); }));
}

shell::Outcome cmd_work_poster_export(std::string job_id, std::uint32_t version, std::uint32_t scale,
                                      std::string png_base64) {
  return ordered(
      with_root([&](const fs::path& root) { return export_poster(root, job_id, version, scale, png_base64); }));
}

shell::Outcome cmd_work_poster_open_dir(const shell::Invocation& inv, std::string job_id) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(shell::PageError(root.error()));
  // The folder opens as the output folders do: once the poster's folder is found, on the
  // user's own press, once.
  auto opened = open_poster_dir(*root, job_id, shell::press_opener(inv));
  if (!opened) return std::unexpected(shell::PageError(opened.error()));
  return *opened;
}

shell::Outcome cmd_work_design_templates(std::optional<std::string> category) {
  // A missing category becomes an empty text here, while the validate command passes the optional
  // on and can still tell the two apart.
  return ordered(with_root([&](const fs::path& root) { return list_design_templates(root, category.value_or("")); }));
}

shell::Outcome cmd_work_design_validate(std::optional<std::string> category) {
  return ordered(with_root([&](const fs::path& root) { return validation_report(root, category); }));
}

shell::Outcome cmd_work_design_compile(std::string template_id, StringMap vars) {
  return ordered(with_root([&](const fs::path& root) { return compile_for_page(root, template_id, vars); }));
}

shell::Answered<CommitResult> cmd_design_job_commit(std::string job_id, std::vector<std::string> item_ids) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(shell::PageError(root.error()));
  auto result = commit_design_job(*root, job_id, item_ids);
  // Only a commit that had to stop as a whole arrives here as an error. Items that failed singly
  // are listed inside a successful result.
  if (!result) return std::unexpected(shell::PageError(result.error()));
  return std::move(*result);
}

namespace {

shell::Answered<SetPage> page_answer(Result<SetPage> page) {
  if (!page) return std::unexpected(shell::PageError(page.error()));
  return std::move(*page);
}

// For example, "导出任务" and an exception text "x" give "导出任务异常退出：x".
std::unexpected<shell::PageError> died(std::string_view what, const std::exception& e) {
  return std::unexpected(shell::PageError(fmt::format("{}异常退出：{}", what, e.what())));
}

// The read-only loaders and the export run on the blocking pool; a loader that throws
// is answered with the command's "…异常退出：" text.
template <typename F>
core::Task<std::invoke_result_t<F&>> on_pool_or_died(std::string_view what, F work) {
  // The wait has to lie inside the try for a pool exception to be caught here. Errors returned as
  // values pass through untouched. The view in what must stay valid across the wait; the callers
  // pass literals.
  try {
    co_return co_await core::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return died(what, e);
  }
}

}  // namespace

shell::Answered<SetPage> cmd_design_set_page(std::string set_id) {
  // Errors from the loader become page errors inside the lambda, so with_root returns the finished
  // answer, with or without a root.
  return with_root([&](const fs::path& root) { return page_answer(load_set_page(root, set_id)); });
}

shell::Answered<SetPage> cmd_design_set_remove_item(std::string set_id, std::string item_id) {
  return with_root([&](const fs::path& root) { return page_answer(remove_set_item(root, set_id, item_id)); });
}

core::Task<shell::Outcome> cmd_design_job_clone_state(std::string job_id) {
  // The outer closure copies the id because it runs later on the pool; the inner one may refer to
  // that copy, as it is called on the spot.
  auto work = [job_id]() {
    return ordered(with_root([&](const fs::path& root) { return check_clone_state(root, job_id); }));
  };
  co_return co_await on_pool_or_died("核对批次参数", std::move(work));
}

core::Task<shell::Answered<std::string>> cmd_design_set_download_zip(std::string set_id) {
  // The return type is spelled out because the two returns below have different types and could
  // not be deduced together.
  auto work = [set_id]() -> shell::Answered<std::string> {
    auto path = with_root([&](const fs::path& root) { return export_set_zip(root, set_id); });
    if (!path) return std::unexpected(shell::PageError(path.error()));
    return std::move(*path);
  };
  co_return co_await on_pool_or_died("导出任务", std::move(work));
}

core::Task<shell::Outcome> cmd_design_outputs_recent(std::string scope, std::uint32_t limit) {
  auto work = [scope, limit]() {
    return ordered(with_root([&](const fs::path& root) { return load_recent_design_outputs(root, scope, limit); }));
  };
  co_return co_await on_pool_or_died("读成品列表", std::move(work));
}

core::Task<shell::Outcome> cmd_design_output_detail(std::string job_id) {
  auto work = [job_id]() {
    return ordered(with_root([&](const fs::path& root) { return load_design_output_detail(root, job_id); }));
  };
  co_return co_await on_pool_or_died("读成品详情", std::move(work));
}

void start_design_setup() {
  // Installed before anything is posted, so the hook is in place by the time the sync or the
  // recovery runs.
  install_template_store_hook();
  boost::asio::post(core::runtime().blocking_pool(), [] {
    // The try covers the sync alone: without a root it is skipped, and if it throws that is
    // logged. Either way the recovery below still starts.
    try {
      if (auto root = work::require_material_root()) sync_design_templates(*root);
    } catch (const std::exception& e) {
      log::warn("ostrelai_lib::design::templates", "design templates: 启动同步失败：{}", e.what());
    }
    // Recovery after the templates: both only log.
    start_design_recovery();
  });
}

}  // namespace ostrel::design
