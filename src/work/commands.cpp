/*
 * Turns the page's requests about the material library into calls on the work functions. The
 * ArgReader specialisations first turn JSON arguments into typed values, naming the first bad
 * field. Commands that return void post their work to one shared strand through on_writer_strand
 * and answer later through the Invocation; those that return an Outcome answer by returning.
 * with_root looks up the material root before a library call, and ordered, plain and
 * record_outcome turn the result or the failure into what the page receives. Two start-up tasks go
 * straight to the blocking pool and report only to the log.
 */
#include "work/commands.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/try.h"
#include "shell/facilities.h"
#include "shell/file_scope.h"

namespace ostrel::shell {

namespace {

// Gives required and optional members one result type, so the readers below can drive both from a
// table. When required is true, a success always holds a string: a missing or badly typed member
// has already left through OSTREL_TRY. The callers rely on this when they dereference the inner
// optional unchecked.
std::expected<std::optional<std::string>, std::string> text_field(const Json& v, const char* key, bool required) {
  if (!required) return optional_member<std::string>(v, key);
  OSTREL_TRY(value, required_member<std::string>(v, key));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace

// Reads the seven members from a table of key, requiredness and destination. A new member needs a
// row there and, if it is required, a temporary that is copied into the record at the end.
std::expected<work::WorkJobInput, std::string> ArgReader<work::WorkJobInput>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct WorkJobInput"));
  work::WorkJobInput in;
  struct Field {
    const char* key;
    bool required;
    std::optional<std::string>* optional;
    std::string* value;
  };
  // The table's destinations point to optional strings, so the four required members land here
  // first and move into the record once the whole table has been read.
  std::optional<std::string> project_id, alias, channel_id, handover;
  const Field fields[] = {{"id", false, &in.id, nullptr},
                          {"projectId", true, &project_id, nullptr},
                          {"projectName", false, &in.project_name, nullptr},
                          {"alias", true, &alias, nullptr},
                          {"channelId", true, &channel_id, nullptr},
                          {"messageId", false, &in.message_id, nullptr},
                          {"handoverText", true, &handover, nullptr}};
  // The table's order decides which error is reported: with projectId and alias both missing, the
  // loop stops at projectId and alias is never looked at.
  for (const auto& f : fields) {
    OSTREL_TRY(value, text_field(v, f.key, f.required));
    *f.optional = std::move(*value);
  }
  // These four dereferences hold because their rows have required set to true, and text_field then
  // succeeds only with a value. Turning such a row optional would need a check here.
  in.project_id = *project_id;
  in.alias = *alias;
  in.channel_id = *channel_id;
  in.handover_text = *handover;
  return in;
}

// No member is required, so an empty object gives a patch with nothing set. Only the shape is
// checked here: state is taken as any text, while the CHECK on work_jobs admits just sent,
// accepted, running, ready and failed.
std::expected<work::WorkJobPatch, std::string> ArgReader<work::WorkJobPatch>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct WorkJobPatch"));
  work::WorkJobPatch patch;
  std::pair<const char*, std::optional<std::string>*> fields[] = {{"state", &patch.state},
                                                                  {"messageId", &patch.message_id},
                                                                  {"ticketId", &patch.ticket_id},
                                                                  {"channelId", &patch.channel_id},
                                                                  {"error", &patch.error}};
  for (auto& [key, slot] : fields) {
    OSTREL_TRY(value, text_field(v, key, false));
    *slot = std::move(*value);
  }
  return patch;
}

// Accepts the array and the object form and yields the same RefItem for both: ["asset", "a1"] and
// {"kind": "asset", "id": "a1"} read alike. Whether the kind is a known one is not decided here.
std::expected<work::RefItem, std::string> ArgReader<work::RefItem>::read(const Json& v) {
  work::RefItem item;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) {
      return std::unexpected(fmt::format("invalid length {}, expected struct RefItem with 3 elements", v.size()));
    }
    // Both types are checked before either value is taken, so the conversions below meet only
    // strings and a wrong type comes back as an error text.
    for (std::size_t i = 0; i < 2; ++i) {
      if (!v[i].is_string()) return std::unexpected(invalid_type(v[i], "a string"));
    }
    item.kind = v[0].get<std::string>();
    item.id = v[1].get<std::string>();
    // A null third element counts as absent: ["asset", "a1", null] leaves role as the default
    // RefItem has it, just like the two-element form.
    if (v.size() == 3 && !v[2].is_null()) {
      if (!v[2].is_string()) return std::unexpected(invalid_type(v[2], "a string"));
      item.role = v[2].get<std::string>();
    }
    return item;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct RefItem"));
  OSTREL_TRY(kind, text_field(v, "kind", true));
  OSTREL_TRY(id, text_field(v, "id", true));
  OSTREL_TRY(role, text_field(v, "role", false));
  // The first star opens the result, the second the optional inside it. Both hold a value because
  // kind and id were read as required; role keeps its optional and so takes one star.
  item.kind = **kind;
  item.id = **id;
  item.role = *role;
  return item;
}

// All or nothing: the first bad element ends the read with its error and the items read so far are
// dropped. Order and duplicates are kept, and an empty array gives an empty list.
std::expected<std::vector<work::RefItem>, std::string> ArgReader<std::vector<work::RefItem>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<work::RefItem> out;
  for (const auto& e : v) {
    OSTREL_TRY(item, ArgReader<work::RefItem>::read(e));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace ostrel::shell

namespace ostrel::work {

namespace {

namespace asio = boost::asio;

using WriterStrand = asio::strand<asio::thread_pool::executor_type>;

// One strand for the whole process, built on first use; the language makes that first use happen
// once even when threads race to it. A strand keeps its handlers from overlapping but owns no
// thread, so two successive writers may run on different pool threads and must not count on
// thread-local state.
WriterStrand& writer_strand() {
  static WriterStrand strand = asio::make_strand(core::runtime().blocking_pool().get_executor());
  return strand;
}

// For results that are already OrderedJson, handed on through Answer::ordered. The result is taken
// by value so that its error text can be moved into the PageError.
shell::Outcome ordered(Result<OrderedJson> r) {
  if (!r) return std::unexpected(shell::PageError(std::move(r.error())));
  return shell::Answer::ordered(*r);
}

// The counterpart of ordered for other result types, such as the one from allocate_work_job_id:
// the value itself is moved into the Answer.
template <typename T>
shell::Outcome plain(Result<T> r) {
  if (!r) return std::unexpected(shell::PageError(std::move(r.error())));
  return shell::Answer(std::move(*r));
}

// Runs a writer after every writer posted before it; its answer comes from the strand.
template <typename F>
void on_writer_strand(const shell::Invocation& inv, F work) {
  // The post returns at once, before the work has run, so the handler keeps its own copy of the
  // invocation to answer with. Whatever the work needs must likewise be captured by value, since
  // the command's parameters are gone by the time it runs.
  asio::post(writer_strand(), [inv, work = std::move(work)]() mutable {
    // The work may throw, for instance from a filesystem call without an error_code. Caught here,
    // the fault becomes an answer to the page; let out of the handler it would end the process
    // from a pool thread.
    try {
      shell::answer_outcome(inv, work());
    } catch (const std::exception& e) {
      shell::answer_outcome(inv, std::unexpected(shell::task_fault(e.what())));
    } catch (...) {
      shell::answer_outcome(inv, std::unexpected(shell::task_fault("unknown fault")));
    }
  });
}

// The root is looked up when this runs, not when the command was queued, so a writer posted after
// cmd_work_settings_set looks it up after that change has been tried. The return type is spelled
// out from the callable so that the early return for a missing root and the callable's result
// share one type.
template <typename F>
auto with_root(F f) -> decltype(f(fs::path())) {
  OSTREL_TRY(root, require_material_root());
  return f(*root);
}

// The suggested root, made when missing; its canonical form. Links in the part that exists
// are followed (~/Videos may point anywhere) and the place is refused as a chosen root
// would be before anything is made there, then checked again as made.
Result<fs::path> make_suggested_root() {
  const fs::path wanted = suggested_material_root();
  // A relative path would be resolved against the process's working directory and the folder made
  // there, so it is refused before anything else.
  if (!wanted.is_absolute()) return std::unexpected(std::string("找不到家目录，没有可建议的素材目录"));
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest as written: if ~/Videos
  // links to /mnt/media, a missing folder below it comes out under /mnt/media. The checks that
  // follow then judge the real place and not the link.
  const fs::path place = fs::weakly_canonical(wanted, ec);
  if (ec) return std::unexpected(fmt::format("读不到 {}：{}", core::display_path(wanted), ec.message()));
  // The configuration folder is resolved too, because is_within has to compare two paths from
  // which links have been removed.
  const fs::path app = fs::weakly_canonical(app_dir_or_default(), ec);
  if (!ec && core::is_within(place, app)) {
    return std::unexpected(
        fmt::format("不能放在程序配置目录里（{}）—— 素材不该和配置混在一起", core::display_path(place)));
  }
  if (auto ok = check_not_private(place); !ok) return std::unexpected(ok.error().message);
  // A folder that already exists is no error here, so asking a second time goes on to the checks
  // below and gives the same path.
  fs::create_directories(place, ec);
  if (ec) return std::unexpected(fmt::format("新建 {} 失败：{}", core::display_path(place), ec.message()));
  if (auto ok = validate_material_root(place.string()); !ok) return std::unexpected(ok.error().message);
  // canonical demands that the whole path exists, which is why it can only come after the folder
  // has been made.
  fs::path made = fs::canonical(place, ec);
  if (ec) return std::unexpected(fmt::format("读不到 {}：{}", core::display_path(place), ec.message()));
  return made;
}

}  // namespace

// Does not go through with_root, so a missing root is not turned into an error before the status
// is built.
shell::Outcome cmd_work_settings_get() { return shell::Answer::ordered(build_work_settings_status()); }

// This is the call that stores the root, so it must not pass through with_root, which would refuse
// it while none is set. It shares the strand with the other writers, so the root cannot change
// halfway through one of them by this route.
void cmd_work_settings_set(const shell::Invocation& inv, std::string material_root) {
  on_writer_strand(inv, [inv, material_root] { return ordered(set_material_root(inv.app(), material_root)); });
}

void cmd_work_root_init(const shell::Invocation& inv) {
  on_writer_strand(inv, [] { return ordered(init_work_root()); });
}

// Answers by returning and does not wait for the writer strand. The folder is offered to the
// dialog only after it has been made and checked; a failure leaves the dialog's start untouched.
shell::Answered<std::string> cmd_work_root_make_suggested() {
  auto made = make_suggested_root();
  if (!made) return std::unexpected(shell::PageError(std::move(made.error())));
  // The folder dialog that follows may open in it: the user asked for it to be made.
  shell::offer_material_start(*made);
  return made->string();
}

shell::Outcome cmd_project_list() {
  return ordered(with_root([](const fs::path& root) { return list_projects(root); }));
}

void cmd_project_create(const shell::Invocation& inv, std::string name, std::string format,
                        std::optional<std::string> description, std::optional<std::string> model_provider,
                        std::optional<std::string> model_name, std::optional<std::string> render_route) {
  // Filled by position, so the order must follow the members of ProjectInput. Several neighbours
  // have the same type, and swapping two of them would still compile.
  ProjectInput input{std::move(name),           std::move(format),     std::move(description),
                     std::move(model_provider), std::move(model_name), std::move(render_route)};
  // The outer lambda copies the input because it runs after this function has returned. The inner
  // one may borrow by reference, since with_root calls it before returning; the other writers
  // follow the same pattern.
  on_writer_strand(
      inv, [input] { return ordered(with_root([&](const fs::path& root) { return create_project(root, input); })); });
}

void cmd_project_update(const shell::Invocation& inv, std::string id, std::optional<std::string> description,
                        std::optional<std::string> assignee, std::optional<std::string> model_provider,
                        std::optional<std::string> model_name, std::optional<std::string> render_route) {
  // Filled by position like ProjectInput, but with assignee second and without name or format: the
  // id travels beside the patch and only says which project is meant.
  ProjectPatch patch{std::move(description), std::move(assignee), std::move(model_provider), std::move(model_name),
                     std::move(render_route)};
  on_writer_strand(inv, [id, patch] {
    return ordered(with_root([&](const fs::path& root) { return update_project(root, id, patch); }));
  });
}

void cmd_project_delete(const shell::Invocation& inv, std::string id) {
  on_writer_strand(inv,
                   [id] { return ordered(with_root([&](const fs::path& root) { return delete_project(root, id); })); });
}

// Reads from core::data_root() and not from the material root, so it needs no root to be set. The
// OSTREL_APP_DIR override in app_dir_or_default has no part in this path.
shell::Outcome cmd_work_assignees() { return shell::Answer::ordered(list_assignees(core::data_root())); }

// Runs as a writer though it looks like a question: handing out a number has to be kept apart from
// other requests, so that two of them posted together are served one after the other.
void cmd_work_next_job_id(const shell::Invocation& inv) {
  on_writer_strand(inv,
                   [] { return plain(with_root([](const fs::path& root) { return allocate_work_job_id(root); })); });
}

void cmd_work_job_add(const shell::Invocation& inv, WorkJobInput input) {
  on_writer_strand(
      inv, [input] { return ordered(with_root([&](const fs::path& root) { return add_work_job(root, input); })); });
}

// The filter is passed on as an optional, so list_work_jobs itself decides what an absent project
// means; no empty text is put in its place.
shell::Outcome cmd_work_job_list(std::optional<std::string> project_id) {
  return ordered(with_root([&](const fs::path& root) { return list_work_jobs(root, project_id); }));
}

void cmd_work_job_update(const shell::Invocation& inv, std::string id, WorkJobPatch patch) {
  on_writer_strand(inv, [id, patch] {
    return ordered(with_root([&](const fs::path& root) { return update_work_job(root, id, patch); }));
  });
}

void cmd_work_job_delete(const shell::Invocation& inv, std::string id) {
  on_writer_strand(inv,
                   [id] { return plain(with_root([&](const fs::path& root) { return delete_work_job(root, id); })); });
}

// Scanning belongs with the writers, while cmd_project_output_list below runs beside them and can
// therefore answer while a scan is still waiting its turn.
void cmd_project_output_scan(const shell::Invocation& inv, std::string project_id) {
  on_writer_strand(inv, [project_id] {
    return ordered(with_root([&](const fs::path& root) { return scan_project_outputs(root, project_id); }));
  });
}

shell::Outcome cmd_project_output_list(std::string project_id) {
  return ordered(with_root([&](const fs::path& root) { return list_project_outputs(root, project_id); }));
}

shell::Outcome cmd_project_output_media(std::string id) {
  return plain(with_root([&](const fs::path& root) { return project_output_media(root, id); }));
}

// The opener is built from this invocation inside the callback, so it is made only once a root has
// been found. The page names an output by its id and never passes a path.
shell::Outcome cmd_project_output_open(const shell::Invocation& inv, std::string id) {
  return plain(
      with_root([&](const fs::path& root) { return open_project_output(root, id, shell::press_opener(inv)); }));
}

shell::Outcome cmd_project_output_open_dir(const shell::Invocation& inv, std::string id) {
  return plain(
      with_root([&](const fs::path& root) { return open_project_output_dir(root, id, shell::press_opener(inv)); }));
}

shell::Outcome cmd_work_methodology_index() { return shell::Answer::ordered(methodology_index()); }

shell::Outcome cmd_work_asset_check(std::string path) { return shell::Answer::ordered(check_material_file(path)); }

shell::Outcome cmd_work_asset_text(std::string path) { return shell::Answer::ordered(read_material_text(path)); }

shell::Outcome cmd_work_asset_scope_sync() { return plain(asset_scope_sync_command()); }

void cmd_asset_import(const shell::Invocation& inv, std::vector<std::string> paths, std::string category,
                      std::optional<std::string> folder) {
  // The return type is written out because the lambda returns an std::unexpected in one place and
  // an Outcome in another, which cannot be deduced to one type.
  on_writer_strand(inv, [paths, category, folder]() -> shell::Outcome {
    // The whole list is checked before the import begins, so one path with an embedded NUL refuses
    // the batch with nothing copied yet. The operating system ends a path at the first NUL, so the
    // name that was checked and the one opened could otherwise differ.
    for (const auto& p : paths) {
      if (auto nul = shell::nul_refusal(p)) return std::unexpected(shell::PageError(*nul));
    }
    // Only what the user dropped or chose this run (or what already lies in the granted
    // roots): a page running foreign script must not copy private files into the library.
    PathAdmitted admitted = [](const fs::path& p) { return shell::page_file_scope().allows(p); };
    // The file scope is asked whenever import_assets calls the predicate, that is while the job
    // runs and not when it was queued. An absent folder is passed as empty text.
    return ordered(with_root(
        [&](const fs::path& root) { return import_assets(root, paths, category, folder.value_or(""), admitted); }));
  });
}

// Absent arguments get fixed defaults: no folder and no since become empty text, and recursive
// becomes false.
shell::Outcome cmd_asset_list(std::string category, std::optional<std::string> folder, std::optional<bool> recursive,
                              std::optional<std::string> since) {
  return ordered(with_root([&](const fs::path& root) {
    return list_assets(root, category, folder.value_or(""), recursive.value_or(false), since.value_or(""));
  }));
}

void cmd_folder_create(const shell::Invocation& inv, std::string category, std::optional<std::string> parent,
                       std::string name) {
  on_writer_strand(inv, [category, parent, name] {
    return ordered(
        with_root([&](const fs::path& root) { return create_folder(root, category, parent.value_or(""), name); }));
  });
}

void cmd_folder_rename(const shell::Invocation& inv, std::string category, std::string path, std::string name) {
  on_writer_strand(inv, [category, path, name] {
    return ordered(with_root([&](const fs::path& root) { return rename_folder(root, category, path, name); }));
  });
}

void cmd_folder_delete(const shell::Invocation& inv, std::string category, std::string path) {
  on_writer_strand(inv, [category, path]() -> shell::Outcome {
    // Handled by hand and not through plain because the success value is dropped: the page gets
    // null when the folder is deleted and a PageError otherwise.
    auto r = with_root([&](const fs::path& root) { return delete_folder(root, category, path); });
    if (!r) return std::unexpected(shell::PageError(std::move(r.error())));
    return shell::Answer(nullptr);
  });
}

namespace {

// The record commands answer their failures as records; a missing root is `internal`.
template <typename F>
shell::Outcome record_outcome(F f, bool with_characters) {
  // with_root is not used here because its failure is plain text, while these commands must fail
  // with a record. The missing root is therefore put into the same code and message form that the
  // work function's own errors are passed on in.
  auto root = require_material_root();
  if (!root) {
    OrderedJson e = OrderedJson::object();
    e["code"] = "internal";
    e["message"] = root.error();
    // Only cmd_asset_delete asks for this, so a page that reads characters from a failed delete
    // finds an array, here an empty one, even when the root is missing.
    if (with_characters) e["characters"] = OrderedJson::array();
    return std::unexpected(shell::PageError::ordered(e));
  }
  RecordResult r = f(*root);
  if (!r) return std::unexpected(shell::PageError::ordered(r.error()));
  // A null record is answered as a plain null; a record with content goes through Answer::ordered.
  if (r->is_null()) return shell::Answer(nullptr);
  return shell::Answer::ordered(*r);
}

}  // namespace

// An absent target folder becomes empty text before it reaches move_asset, as in the folder and
// import commands.
void cmd_work_asset_move(const shell::Invocation& inv, std::string category, std::string from_rel,
                         std::optional<std::string> to_rel_dir) {
  on_writer_strand(inv, [category, from_rel, to_rel_dir] {
    return record_outcome(
        [&](const fs::path& root) { return move_asset(root, category, from_rel, to_rel_dir.value_or("")); }, false);
  });
}

void cmd_asset_rename(const shell::Invocation& inv, std::string id, std::string new_base_name) {
  on_writer_strand(inv, [id, new_base_name] {
    return record_outcome([&](const fs::path& root) { return rename_asset(root, id, new_base_name); }, false);
  });
}

void cmd_asset_delete(const shell::Invocation& inv, std::string id) {
  on_writer_strand(inv,
                   [id] { return record_outcome([&](const fs::path& root) { return delete_asset(root, id); }, true); });
}

shell::Outcome cmd_work_style_list(std::optional<std::string> scope) {
  return ordered(with_root([&](const fs::path& root) { return list_styles(root, scope.value_or("")); }));
}

shell::Outcome cmd_project_ref_list(std::string project_id) {
  return ordered(with_root([&](const fs::path& root) { return list_project_refs(root, project_id); }));
}

void cmd_project_ref_add(const shell::Invocation& inv, std::string project_id, std::vector<RefItem> items) {
  on_writer_strand(inv, [project_id, items] {
    return ordered(with_root([&](const fs::path& root) { return add_project_refs(root, project_id, items); }));
  });
}

void cmd_project_ref_remove(const shell::Invocation& inv, std::string project_id, std::string ref_id) {
  on_writer_strand(inv, [project_id, ref_id] {
    return ordered(with_root([&](const fs::path& root) { return remove_project_ref(root, project_id, ref_id); }));
  });
}

// The target index is signed and goes through unchecked, so negative or too large values are for
// move_project_ref to deal with.
void cmd_project_ref_move(const shell::Invocation& inv, std::string project_id, std::string ref_id,
                          std::int64_t to_index) {
  on_writer_strand(inv, [project_id, ref_id, to_index] {
    return ordered(
        with_root([&](const fs::path& root) { return move_project_ref(root, project_id, ref_id, to_index); }));
  });
}

// The role goes on as free text. The CHECK on project_refs in the database admits seven fixed
// names, so a change to the roles has to reach that schema too.
void cmd_project_ref_set_role(const shell::Invocation& inv, std::string project_id, std::string ref_id,
                              std::string role) {
  on_writer_strand(inv, [project_id, ref_id, role] {
    return ordered(
        with_root([&](const fs::path& root) { return set_project_ref_role(root, project_id, ref_id, role); }));
  });
}

// Queued with the writers, so the export does not overlap a change to the references posted before
// or after it.
void cmd_project_refs_export(const shell::Invocation& inv, std::string project_id) {
  on_writer_strand(inv, [project_id] {
    return plain(with_root([&](const fs::path& root) { return export_project_refs(root, project_id); }));
  });
}

void cmd_character_list(const shell::Invocation& inv) {
  // It fills blank folders and rewrites projections, so it runs with the writers.
  on_writer_strand(inv, [] { return ordered(with_root([](const fs::path& root) { return list_characters(root); })); });
}

void cmd_character_create(const shell::Invocation& inv, std::string name, std::optional<std::string> description,
                          std::optional<std::string> portrait_asset_id, std::optional<std::string> voice_asset_id) {
  // The fifth member is the consistency note, which a new character does not take from the page;
  // cmd_character_update fills the same place. The characters table demands a portrait or a voice,
  // although both are optional here.
  CharacterInput input{std::move(name), std::move(description), std::move(portrait_asset_id), std::move(voice_asset_id),
                       std::nullopt};
  on_writer_strand(
      inv, [input] { return ordered(with_root([&](const fs::path& root) { return create_character(root, input); })); });
}

void cmd_character_update(const shell::Invocation& inv, std::string id, std::string name,
                          std::optional<std::string> description, std::optional<std::string> portrait_asset_id,
                          std::optional<std::string> voice_asset_id, std::optional<std::string> consistency_note) {
  CharacterInput input{std::move(name), std::move(description), std::move(portrait_asset_id), std::move(voice_asset_id),
                       std::move(consistency_note)};
  on_writer_strand(inv, [id, input] {
    return ordered(with_root([&](const fs::path& root) { return update_character(root, id, input); }));
  });
}

// Without force from the page the delete is asked for with false, so forcing has to be explicit.
void cmd_character_delete(const shell::Invocation& inv, std::string id, std::optional<bool> force) {
  on_writer_strand(inv, [id, force] {
    return ordered(with_root([&](const fs::path& root) { return delete_character(root, id, force.value_or(false)); }));
  });
}

// Posted to the pool itself and not to the writer strand, so it neither waits for queued writers
// nor holds them up. No page is waiting for an answer, so a failure ends in the log and start-up
// goes on.
void start_asset_scope_grant() {
  asio::post(core::runtime().blocking_pool(), [] {
    try {
      grant_asset_scope_on_start();
    } catch (const std::exception& e) {
      log::warn("ostrelai_lib::work::asset_scope", "asset scope: 放行素材根失败：{}", e.what());
    }
  });
}

void start_import_sweep() {
  asio::post(core::runtime().blocking_pool(), [] {
    constexpr std::string_view kTarget = "ostrelai_lib::work::assets";
    try {
      auto root = require_material_root();
      // Without a root there is nothing to sweep, as on a first start, so this returns without a
      // warning.
      if (!root) return;
      auto swept = sweep_interrupted_imports(*root);
      if (!swept) {
        log::warn(kTarget, "素材导入：清理中断的导入失败：{}", swept.error());
        return;
      }
      // The two lists are reported apart and only when they hold something, so a start with
      // nothing to settle logs nothing.
      if (!swept->adopted.empty())
        log::info(kTarget, "素材导入：给中断的导入补了索引 {}", core::debug_list(swept->adopted));
      if (!swept->removed.empty())
        log::info(kTarget, "素材导入：清理了中断的导入留下的文件 {}", core::debug_list(swept->removed));
    } catch (const std::exception& e) {
      log::warn(kTarget, "素材导入：清理中断的导入失败：{}", e.what());
    }
  });
}

}  // namespace ostrel::work
