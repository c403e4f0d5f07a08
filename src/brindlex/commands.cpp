/*
 * Turns page requests into first-run, provider, agent and runtime work, and turns the outcome into
 * JSON answers or page errors. Provider and agent commands first derive a CLI target from the
 * daemon's edit facts, refuse when there is none, run the edit or read, then answer with a record
 * or a refreshed list. First-run commands work from the data root and the resource folder instead;
 * provision and key submission end in finish, which may start the daemon. Edits that can stop and
 * restart the daemon hold the shared lifecycle lock from before the edit until the command
 * returns. Provider and agent failures travel as JSON records, first-run and runtime failures as
 * plain text.
 */
#include "brindlex/commands.h"

#include <fmt/format.h>
#include <atomic>

#include "brindlex/agents/agents.h"
#include "brindlex/ws/ws.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "brindlex/agents/create.h"
#include "brindlex/agents/delete.h"
#include "brindlex/agents/identity.h"
#include "brindlex/agents/rename.h"
#include "brindlex/brindlex.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/pending.h"
#include "brindlex/firstrun/firstrun.h"
#include "brindlex/providers/error_kind.h"
#include "brindlex/providers/provider.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "core/text.h"
#include "core/try.h"
#include "events/events.h"

namespace ostrel::brindlex {

namespace bx = ostrel::brindlex;
namespace fr = ostrel::brindlex::firstrun;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStatusLog = "ostrelai_lib::firstrun_status";

Daemon& daemon(const shell::Invocation& inv) { return daemon_of(inv.app()); }

shell::Answer status_answer(const fr::FirstrunStatus& status) {
  return shell::Answer::ordered(fr::firstrun_status_json(status));
}

void log_status(const fr::FirstrunStatus& s) {
  log::info(kStatusLog, "firstrun_status: state={} key_url={} needs_key_reason={} runtime_reason={}", s.state,
            s.key_url, core::quote_debug(s.needs_key_reason), core::debug_option_quoted(s.runtime_reason));
  for (const auto& step : s.steps) {
    log::info(kStatusLog, "firstrun_status: step {} state={} detail={}", step.id, step.state, step.detail);
  }
}

// The start a first-run step or a provider edit asks for.
auto daemon_start(Daemon& d, std::optional<fs::path> resource) {
  // The daemon is captured by reference and the resource folder by value, so the callable may
  // outlive the caller's path but not the Daemon.
  return [&d, resource = std::move(resource)] { return d.start(resource); };
}

void ensure_hooks(const shell::Invocation& inv) {
  // Installs once: a later call returns here. An invocation without an app installs nothing, which
  // leaves the work to the next command that has one.
  if (bx::agents_changed_hook_installed()) return;
  if (const shell::AppHandle* app = inv.app()) install_agent_event_hooks(*app);
}

// Domain errors go out as ordered JSON records, so the page can read their fields; compare finish,
// which sends bare text.
shell::Outcome provider_refusal(const bx::ProviderError& e) {
  return std::unexpected(shell::PageError::ordered(bx::provider_error_json(e)));
}
shell::Outcome edit_refusal(const bx::ConfigEditError& e) {
  return std::unexpected(shell::PageError::ordered(bx::config_edit_error_json(e)));
}

std::expected<bx::CliTarget, bx::ProviderError> provider_target(const Daemon& d) {
  auto target = bx::require_cli_target(d.edit_facts());
  // The target check speaks in configuration errors; converting here lets a provider command
  // refuse with one record shape, whichever step failed.
  if (!target) return std::unexpected(bx::provider_error_from_config(target.error()));
  return std::move(*target);
}

shell::Outcome providers_answer(const std::expected<std::vector<bx::ProviderSummary>, bx::ProviderError>& list) {
  // Takes the whole expected value, so listing, updating and deleting share one path: an error
  // becomes a refusal, a list becomes the answer.
  if (!list) return provider_refusal(list.error());
  return shell::Answer::ordered(bx::provider_summaries_json(*list));
}

// The agents whose chat link is up and, when any is, the daemon's running sessions.
bx::LiveSessions live_sessions(const shell::Invocation& inv) {
  bx::LiveSessions live;
  live.online = bx::online_sessions();
  // The gateway is asked for running sessions only when some chat link is up; otherwise the call
  // is skipped and running keeps its default.
  if (!live.online.empty()) live.running = bx::running_session_ids(bx::gateway_api_of(inv.app()));
  return live;
}

// The list after an agent edit, embedded in the edit's answer (generic objects, keys in byte
// order); also tells the page through `agents:changed`.
std::expected<core::Json, bx::ConfigEditError> agents_after(const shell::Invocation& inv, const bx::CliTarget& target) {
  // A failed collection leaves the function here with its error, so the caller reports that
  // instead of a list.
  OSTREL_TRY(list, bx::collect_agent_summaries(target, live_sessions(inv)));
  return bx::serialize_agent_summary(*list);
}

// The first-run tail: the answer for `state`, the daemon started when it is ready.
shell::Outcome finish(Daemon& d, const fs::path& root, const std::optional<fs::path>& resource, const fs::path& binary,
                      const std::expected<fr::ConfigState, fr::FirstrunError>& state) {
  // A failed step ends here, before the start callable is handed on, so this function starts no
  // daemon for a configuration that was not stored.
  if (!state) return std::unexpected(shell::PageError(state.error().text()));
  return status_answer(fr::finish_firstrun_answer(root, resource, binary, *state, daemon_start(d, resource)));
}

shell::Outcome run_info_answer(const std::expected<RuntimeRunInfo, std::string>& result) {
  if (!result) return std::unexpected(shell::PageError(result.error()));
  return shell::Answer::ordered(runtime_run_info_json(*result));
}

// Binds JSON keys to struct members; a renamed key changes what the page receives from
// cmd_agents_set_display_name.
constexpr core::JsonRecord kDisplayNameJson{
    core::Field{"alias", &bx::DisplayNameResult::alias},
    core::Field{"name", &bx::DisplayNameResult::name},
    core::Field{"path", &bx::DisplayNameResult::path},
    core::Field{"previous", &bx::DisplayNameResult::previous},
};

}  // namespace

void install_agent_event_hooks(const shell::AppHandle& app) {
  // The handle is captured by copy because the hook stays installed after the invocation that lent
  // it has ended.
  auto emitter = app::make_agents_changed_emitter(
      [app](std::string event, core::OrderedJson payload) { app.emit(std::move(event), std::move(payload)); });
  bx::install_agents_changed_hook(std::move(emitter));
  auto progress = app::make_agent_progress_emitter(
      [app](std::string event, core::OrderedJson payload) { app.emit(std::move(event), std::move(payload)); });
  // Adapts the hook's three loose arguments to the emitter's form: the event name stays separate,
  // while alias and phase are packed into one AgentProgress.
  bx::install_agent_event_hook(
      [progress](const std::string& event, const std::string& alias, const std::optional<std::string>& phase) {
        progress(event, app::AgentProgress{alias, phase});
      });
}

shell::PageError provider_fault(std::string_view what) {
  // Wraps the failure text in a Cli-kind provider record, the same shape provider_refusal sends,
  // so the page needs no second way of reading errors.
  return shell::PageError::ordered(
      bx::provider_error_json(bx::ProviderError::of(bx::ProviderError::Kind::Cli, fmt::format("任务失败：{}", what))));
}

shell::PageError edit_fault(std::string_view what) {
  // The counterpart for agent and identity commands, matching the record edit_refusal sends.
  return shell::PageError::ordered(
      bx::config_edit_error_json(bx::ConfigEditError::cli(fmt::format("任务失败：{}", what))));
}

shell::PageError provision_fault(std::string_view what) {
  // Plain text, because the provision command also reports its own failures as text and not as a
  // record.
  return shell::PageError(fmt::format("首启配置任务没能完成：{}", what));
}

shell::PageError submit_key_fault(std::string_view what) {
  return shell::PageError(fmt::format("提交 key 的任务没能完成：{}", what));
}

shell::Outcome cmd_firstrun_status(const shell::Invocation&) {
  const auto resource = core::program_resource_dir();
  const auto root = core::data_root();
  log::info(kStatusLog, "firstrun_status: resource_dir={} app_dir={}",
            core::debug_option_quoted(resource ? std::optional<std::string>(resource->string()) : std::nullopt),
            root.string());
  // Computed once, then logged and answered from the same value, so the log shows exactly what the
  // page was told.
  auto status = fr::firstrun_compute_status(root, resource, std::nullopt);
  log_status(status);
  return status_answer(status);
}

shell::Outcome cmd_firstrun_retry(const shell::Invocation&) {
  auto status = fr::firstrun_retry(core::data_root(), core::program_resource_dir());
  if (!status) return std::unexpected(shell::PageError(status.error()));
  return status_answer(*status);
}

shell::Outcome cmd_firstrun_provision(const shell::Invocation& inv, std::string family, std::string model,
                                      std::string base_url, std::string key,
                                      std::optional<std::uint64_t> context_window,
                                      std::optional<std::uint64_t> max_tokens) {
  const auto resource = core::program_resource_dir();
  // Initialised by position: the two limits share a type and so do the four trailing strings, so
  // swapping neighbours would still compile. The binary is not known yet, since locating it needs
  // data_root from this very struct.
  fr::ProvisionInput input{context_window,    max_tokens,       core::data_root(),   {},
                           std::move(family), std::move(model), std::move(base_url), std::move(key)};
  auto binary = fr::locate_binary_now(resource, input.data_root);
  if (!binary) return std::unexpected(shell::PageError(binary.error()));
  // Must be set before run_firstrun_provision reads the input; a failed lookup has already
  // returned above.
  input.binary = *binary;
  return finish(daemon(inv), input.data_root, resource, input.binary, fr::run_firstrun_provision(input));
}

shell::Outcome cmd_firstrun_submit_key(const shell::Invocation& inv, std::string key, std::optional<bool> probe) {
  const auto resource = core::program_resource_dir();
  const auto root = core::data_root();
  std::optional<std::string> base_url;
  // An absent probe counts as true. With probe false, base_url stays empty and the submit step
  // receives nullopt instead of the preset address.
  if (probe.value_or(true)) base_url = fr::firstrun_settings().preset_base_url;
  auto binary = fr::locate_binary_now(resource, root);
  if (!binary) return std::unexpected(shell::PageError(binary.error()));
  return finish(daemon(inv), root, resource, *binary, fr::run_firstrun_submit_key(root, *binary, key, base_url));
}

shell::Outcome cmd_providers_list(const shell::Invocation& inv) {
  auto target = provider_target(daemon(inv));
  if (!target) return provider_refusal(target.error());
  return providers_answer(bx::load_provider_summaries(*target));
}

shell::Outcome cmd_provider_create(const shell::Invocation& inv, std::string kind, std::string alias,
                                   std::optional<core::Json> raw) {
  // A missing argument is parsed as JSON null, so the parser alone decides whether that is
  // acceptable.
  auto input = bx::provider_input_from_json(raw.value_or(nullptr));
  // The page knows this argument as "input", whatever the parameter is called here, so the error
  // uses that name.
  if (!input) return std::unexpected(shell::PageError(inv.invalid_arg("input", input.error())));
  Daemon& d = daemon(inv);
  auto target = provider_target(d);
  if (!target) return provider_refusal(target.error());
  ensure_hooks(inv);
  // Declared as a local because provider_create gets its address; it has to live until that call
  // returns.
  const DaemonControl control = d.edit_control();
  // A first provider may stop the daemon to create the main agent and start it again.
  auto held = Daemon::lifecycle_lock();
  auto outcome =
      bx::provider_create(*target, kind, alias, *input, daemon_start(d, core::program_resource_dir()), &control);
  if (!outcome) return provider_refusal(outcome.error());
  return shell::Answer::ordered(bx::provider_create_outcome_json(*outcome));
}

// Returns a reference to one process-wide value, 20 s until somebody assigns through it. A running
// test reads it once, after sending its message, so a later change does not affect that wait.
std::chrono::milliseconds& provider_test_done_wait() {
  static std::chrono::milliseconds wait{20'000};
  return wait;
}

// A coroutine: inv is held by reference and must stay alive until the task completes, while
// reference is copied into the coroutine frame.
core::Task<shell::Outcome> cmd_provider_test_connection(const shell::Invocation& inv, std::string reference) {
  using namespace boost::asio::experimental::awaitable_operators;
  Daemon& d = daemon(inv);
  auto target = provider_target(d);
  if (!target) co_return provider_refusal(target.error());
  auto endpoint = d.endpoint();
  // A port of 0 or a missing token counts as no running gateway. Checking now avoids the blocking
  // work and a connection that could not be authenticated.
  if (!endpoint || endpoint->port == 0 || !endpoint->token) {
    co_return provider_refusal(bx::ProviderError::of(bx::ProviderError::Kind::GatewayNotRunning));
  }
  // Captures copies, so the blocking job does not depend on this coroutine's locals.
  auto checks = [t = *target, reference] { return bx::provider_test_agent(t, reference); };
  auto agent = co_await core::run_blocking(std::move(checks));
  if (!agent) co_return provider_refusal(agent.error());
  // The daemon answers from the configuration it started with: the answer says what of the
  // saved one it does not hold yet.
  auto compare = [dir = target->config_dir, e = *endpoint, reference, a = *agent] {
    auto saved = core::read_file(dir / "config.toml");
    // An unreadable file gives nullopt, meaning the comparison was not made, which is different
    // from an empty list. The type is spelled out because both returns of the lambda must deduce
    // the same one.
    if (!saved) return std::optional<std::vector<std::string>>();
    return bx::unapplied_provider_settings(*saved, bx::live_gateway_config(e.port, e.token), reference, a);
  };
  const auto unapplied = co_await core::run_blocking(std::move(compare));

  // Starts after the agent check and the settings comparison, so elapsed_ms leaves their time out.
  const auto started = std::chrono::steady_clock::now();
  // Results built from here on pass through this lambda, which is why their trailing 0 and {} are
  // mere placeholders. It overwrites reference, unapplied and elapsed_ms, and extends the message
  // with the note on unapplied settings.
  auto finish = [&](bx::ProviderTestResult r) {
    r.reference = reference;
    r.unapplied = unapplied;
    r.message = bx::with_tested_note(std::move(r.message), unapplied);
    r.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return shell::Outcome(shell::Answer::ordered(bx::provider_test_result_json(r)));
  };
  bx::WsConnectArgs args;
  args.endpoint = bx::ws_chat_url(endpoint->port);
  args.token = endpoint->token;
  args.agent = *agent;
  auto session = co_await bx::ws_connect_session(std::move(args));
  // A failed connection is a finding of the test and goes out as a normal answer; refusals are
  // kept for a test that could not begin.
  if (!session) {
    const std::string text = bx::fmt_ws_error(session.error());
    co_return finish(
        {false, {}, std::string(bx::classify_provider_error(text)), fmt::format("连不上本地网关：{}", text), 0, {}});
  }
  auto sent = co_await bx::ws_send_message(*session, "连接测试：请只回复 OK");
  if (!sent) {
    auto r = bx::ProviderTestResult{
        false, {}, std::string("network"), fmt::format("发送失败：{}", bx::fmt_ws_error(sent.error())), 0, {}};
    // Once a session exists it is closed before the answer is built, so elapsed_ms also includes
    // the closing.
    co_await bx::ws_close_session(std::move(*session));
    co_return finish(std::move(r));
  }
  bx::WsFrameReceiver frames = bx::take_frame_receiver(*session);
  const auto wait = provider_test_done_wait();
  // One fixed deadline for the whole turn. With 20 s and a frame arriving after 15 s, the next
  // wait is at most 5 s, so a steady stream of other frames cannot extend the test.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::optional<bx::ProviderTestResult> result;
  while (!result) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Whichever finishes first wins and the other is cancelled: index 0 carries a frame, index 1
    // means the time ran out.
    auto got = co_await (frames.next() || core::sleep_for(left));
    if (got.index() == 1) break;
    const auto& frame = std::get<0>(got);
    // No frame means there is nothing further to read, so the test is judged at once with nullopt
    // instead of waiting for the deadline.
    if (!frame) {
      result = bx::judge_provider_test(reference, *agent, std::nullopt);
      break;
    }
    // The order of the checks matters: a const lookup needs the key to exist, and get<std::string>
    // throws on another type. Anything else yields "" and is skipped by the loop.
    const std::string type = frame->is_object() && frame->contains("type") && (*frame)["type"].is_string()
                                 ? (*frame)["type"].get<std::string>()
                                 : "";
    if (type == "done" || type == "error") result = bx::judge_provider_test(reference, *agent, frame);
  }
  // Reached without a result through either timeout exit: no time left before a wait, or the timer
  // winning during one.
  if (!result) {
    result = bx::ProviderTestResult{false, {}, std::string("unknown"), "20 秒内没有收到 done 帧", 0, {}};
  }
  co_await bx::ws_close_session(std::move(*session));
  co_return finish(std::move(*result));
}

shell::Outcome cmd_provider_update(const shell::Invocation& inv, std::string reference, std::optional<core::Json> raw) {
  // Input is parsed before the target is looked up, so a malformed argument is reported even when
  // there is no usable target.
  auto input = bx::provider_input_from_json(raw.value_or(nullptr));
  if (!input) return std::unexpected(shell::PageError(inv.invalid_arg("input", input.error())));
  auto target = provider_target(daemon(inv));
  if (!target) return provider_refusal(target.error());
  // Takes no lifecycle lock: the update is given the target alone, with neither a daemon control
  // nor a start callable.
  return providers_answer(bx::provider_update(*target, reference, *input));
}

shell::Outcome cmd_provider_delete(const shell::Invocation& inv, std::string reference) {
  auto target = provider_target(daemon(inv));
  if (!target) return provider_refusal(target.error());
  // Answers with the list the deletion returns, so the page can replace its own without a second
  // request.
  return providers_answer(bx::provider_delete(*target, reference));
}

shell::Outcome cmd_agents_list(const shell::Invocation& inv) {
  // Installed before the listing, so the hooks are already in place for later edits once the page
  // has loaded its agents.
  ensure_hooks(inv);
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  // A listing alone tells the page nothing new: only edits announce agents:changed.
  auto list = bx::load_agent_summaries(*target, live_sessions(inv));
  if (!list) return edit_refusal(list.error());
  return shell::Answer::ordered(bx::agent_summaries_json(*list));
}

shell::Outcome cmd_identity_read(const shell::Invocation& inv, std::string alias) {
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  auto snapshot = bx::read_identity_files(*target, alias);
  if (!snapshot) return edit_refusal(snapshot.error());
  // The snapshot is handed over as it is; unlike the write below, it needs no conversion step
  // here.
  return shell::Answer::ordered(*snapshot);
}

shell::Outcome cmd_identity_write(const shell::Invocation& inv, std::string alias, std::string file,
                                  std::string content) {
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  auto written = bx::write_identity_file(*target, alias, file, content);
  if (!written) return edit_refusal(written.error());
  return shell::Answer::ordered(bx::identity_file_json(*written));
}

shell::Outcome cmd_agents_set_display_name(const shell::Invocation& inv, std::string alias, std::string name) {
  ensure_hooks(inv);
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  auto result = bx::write_display_name(*target, alias, name);
  if (!result) return edit_refusal(result.error());
  // Listed after the write, so the new name can show. An error from here on does not mean the
  // rename was undone: the name has already been written.
  auto agents = agents_after(inv, *target);
  if (!agents) return edit_refusal(agents.error());
  // A generic object: keys in byte order, also inside each agent.
  core::Json out;
  out["agents"] = std::move(*agents);
  out["result"] = kDisplayNameJson.of<core::Json>(*result);
  return out;
}

shell::Outcome cmd_pending_restart_check(const shell::Invocation& inv) {
  // Without a daemon a default endpoint stands in, so the report is still attempted rather than
  // refused.
  auto endpoint = daemon(inv).endpoint().value_or(GatewayEndpoint{});
  auto report =
      bx::pending_config_report(core::data_root(), endpoint.port, endpoint.token, bx::started_provider_keys());
  if (!report) return std::unexpected(shell::PageError(report.error()));
  return shell::Answer::ordered(bx::pending_report_json(*report));
}

shell::Outcome cmd_agents_set_model(const shell::Invocation& inv, std::string alias, std::string provider_ref) {
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  auto set = bx::agents_set_model(*target, alias, provider_ref);
  if (!set) return edit_refusal(set.error());
  // Success is answered with null, so a page that wants the refreshed agents must ask for them,
  // unlike after a rename or delete.
  return nullptr;
}

shell::Outcome cmd_agents_create_with_refresh(const shell::Invocation& inv, std::string alias,
                                              std::optional<std::string> model_provider,
                                              std::optional<std::string> role) {
  // Checked first, before the gate, the target or the daemon is touched, so a bad alias costs
  // nothing. The record is built by hand because the refusal is only text.
  if (auto refused = bx::new_agent_alias_refusal(alias)) {
    core::OrderedJson error;
    error["kind"] = "alias-invalid";
    error["message"] = *refused;
    return std::unexpected(shell::PageError::ordered(error));
  }
  // Surrounding blanks are dropped and an absent role becomes "". For example " supervisor " is
  // accepted as "supervisor", and "   " counts as no role.
  const std::string r(core::trim(role.value_or("")));
  if (!r.empty() && r != "worker" && r != "supervisor") {
    return edit_refusal(bx::ConfigEditError::cli(fmt::format("未知的角色「{}」，只认 supervisor / worker", r)));
  }
  // Does not queue: a second creation is refused immediately instead of waiting on the lifecycle
  // lock. The gate is held until this command returns.
  auto gate = bx::CreationGate::try_enter();
  if (!gate) return edit_refusal(bx::ConfigEditError::cli("另一个机器人正在创建中，请稍候再试。"));
  Daemon& d = daemon(inv);
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return edit_refusal(target.error());
  ensure_hooks(inv);
  std::optional<std::string> reference;
  // A blank provider counts as none given. A non-blank one is passed on exactly as received, since
  // the trim serves only the test.
  if (model_provider && !core::trim(*model_provider).empty()) reference = *model_provider;
  // The callables below refer to the daemon and the invocation by reference, so they are valid
  // only while this command runs and must not be stored beyond it.
  bx::CreateRefreshSteps steps;
  steps.stop = [&d] { return d.stop(); };
  steps.start = [&d] { return d.start(core::program_resource_dir()); };
  // Probes by port alone, without a token, and accepts any successful reply. The 2 s limits keep
  // one hanging probe from using up the 30 s default deadline.
  steps.healthy = [](std::uint16_t port) {
    GatewayCall call;
    call.timeout = std::chrono::seconds(2);
    call.connect_timeout = std::chrono::seconds(2);
    return GatewayApi(GatewayEndpoint{port, std::nullopt}).get("/health", call).has_value();
  };
  steps.health_deadline = create_health_deadline();
  steps.live = [&inv] { return live_sessions(inv); };
  // From the stop to the health of the new start; the start inside takes no lock.
  auto held = Daemon::lifecycle_lock();
  // The flag is true unless the role is supervisor: "" and "worker" give true, "supervisor" gives
  // false.
  auto list = bx::create_agent_with_refresh(*target, alias, reference, r != "supervisor", steps);
  if (!list) return edit_refusal(list.error());
  return shell::Answer::ordered(bx::agent_summaries_json(*list));
}

std::chrono::milliseconds& create_health_deadline() {
  // A single process-wide value; a creation copies it into its steps, so assigning through the
  // reference affects later creations only.
  static std::chrono::milliseconds deadline{30'000};
  return deadline;
}

shell::Outcome cmd_agents_rename_with_refresh(const shell::Invocation& inv, std::string alias, std::string new_alias) {
  Daemon& d = daemon(inv);
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return edit_refusal(target.error());
  ensure_hooks(inv);
  auto held = Daemon::lifecycle_lock();  // its stop and restart around the edit
  auto outcome = bx::rename_agent(*target, alias, new_alias, d.edit_control());
  if (!outcome) return edit_refusal(outcome.error());
  // Still under the lock, so no other command holding it can stop the daemon while the list is
  // gathered. The rename has already happened if this fails.
  auto agents = agents_after(inv, *target);
  if (!agents) return edit_refusal(agents.error());
  core::OrderedJson out;
  out["result"] = bx::rename_outcome_json(*outcome);
  out["agents"] = *agents;  // converted, its objects' keys kept in byte order
  return shell::Answer::ordered(out);
}

shell::Outcome cmd_agents_delete_with_refresh(const shell::Invocation& inv, std::string alias, bool keep_workspace,
                                              bool purge_quarantine) {
  Daemon& d = daemon(inv);
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return edit_refusal(target.error());
  ensure_hooks(inv);
  auto held = Daemon::lifecycle_lock();  // its stop and restart around the edit
  // The alias and both flags go through unchanged; the control lets the deletion stop and restart
  // the daemon itself.
  auto outcome = bx::delete_agent(*target, alias, keep_workspace, purge_quarantine, d.edit_control());
  if (!outcome) return edit_refusal(outcome.error());
  auto agents = agents_after(inv, *target);
  if (!agents) return edit_refusal(agents.error());
  core::OrderedJson out;
  out["result"] = bx::agent_delete_result_json(alias, *outcome);
  out["agents"] = *agents;  // converted, its objects' keys kept in byte order
  // Repeated at the top level from the outcome, beside the result record and the list.
  out["gatewayRestarted"] = outcome->gateway_restarted;
  return shell::Answer::ordered(out);
}

shell::Outcome cmd_ensure_runtime_running(const shell::Invocation& inv) {
  // Returns the run info of a daemon that is up, or the failure text as a plain page error.
  return run_info_answer(daemon(inv).ensure_running());
}

shell::Outcome cmd_restart_runtime(const shell::Invocation& inv) { return run_info_answer(daemon(inv).restart()); }

shell::Outcome cmd_classify_model_error(const shell::Invocation& inv, std::string message,
                                        std::optional<std::uint32_t> status) {
  // The status arrives as 32 bits and is narrowed below. Without this check 65736 would wrap to
  // 200 and be classified as a success code; 65535 is the largest value accepted.
  if (status && *status > 65535) {
    return std::unexpected(
        shell::PageError(inv.invalid_arg("status", fmt::format("invalid value: integer `{}`, expected u16", *status))));
  }
  std::optional<std::uint16_t> code;
  if (status) code = static_cast<std::uint16_t>(*status);
  return shell::Answer::ordered(brindlex::model_error_class_json(brindlex::classify_model_error(message, code)));
}

}  // namespace ostrel::brindlex
