/*
 * Turns a command name sent by a page into a call of the function that owns it. invoke_handler
 * looks the name up with find_command, applies the narrower rule for the canvas window, passes on
 * the user-press permission where the row asks for it, and only then runs the row's entry. The
 * lookup is a binary search, so it depends on the table's name order, which sorted_and_unique
 * proves at compile time. The table is constant and nothing here keeps state between calls, so
 * lookups need no lock.
 */
#include "dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "agent_link/commands.h"
#include "ai_check/commands.h"
#include "approval/commands.h"
#include "binding/commands.h"
#include "bots/commands.h"
#include "brindlex/commands.h"
#include "browser_control/commands.h"
#include "canvas_frames/commands.h"
#include "commands.h"
#include "companion_files/commands.h"
#include "credentials/commands.h"
#include "design/commands.h"
#include "device/commands.h"
#include "diag.h"
#include "email_accounts/commands.h"
#include "gateway_rpc/commands.h"
#include "imagegen/commands.h"
#include "images/commands.h"
#include "keys/commands.h"
#include "mcp/commands.h"
#include "monitors/commands.h"
#include "repair/commands.h"
#include "risk/commands.h"
#include "sessions/commands.h"
#include "shell/command.h"
#include "shell/quiet_fields.h"
#include "sysperm/commands.h"
#include "task_limits/commands.h"
#include "tickets/commands.h"
#include "tool_events/commands.h"
#include "update/commands.h"
#include "video_settings/commands.h"
#include "voice/commands.h"
#include "web_access/commands.h"
#include "work/commands.h"

namespace ostrel::app {

namespace {

// The connection tests answer a fault with its own text, without a prefix.
shell::PageError plain_fault(std::string_view what) { return shell::PageError(std::string(what)); }

// Every command whose owner is built, sorted by name. Names match exactly: no case
// folding, trimming or prefixes.
constexpr CommandRow kCommands[] = {
    {"agents_create_with_refresh",
     shell::blocking<&brindlex::cmd_agents_create_with_refresh, shell::Req<std::string, "alias">,
                     shell::Opt<std::string, "modelProvider">, shell::Opt<std::string, "role">>(&brindlex::edit_fault)},
    {"agents_delete_with_refresh",
     shell::blocking<&brindlex::cmd_agents_delete_with_refresh, shell::Req<std::string, "alias">,
                     shell::Req<bool, "keepWorkspace">, shell::Req<bool, "purgeQuarantine">>(&brindlex::edit_fault)},
    {"agents_list", shell::blocking<&brindlex::cmd_agents_list>(&brindlex::edit_fault)},
    {"agents_rename_with_refresh",
     shell::blocking<&brindlex::cmd_agents_rename_with_refresh, shell::Req<std::string, "alias">,
                     shell::Req<std::string, "newAlias">>(&brindlex::edit_fault)},
    {"agents_set_display_name",
     shell::blocking<&brindlex::cmd_agents_set_display_name, shell::Req<std::string, "alias">,
                     shell::Req<std::string, "name">>(&brindlex::edit_fault)},
    {"agents_set_model", shell::blocking<&brindlex::cmd_agents_set_model, shell::Req<std::string, "alias">,
                                         shell::Req<std::string, "providerRef">>(&brindlex::edit_fault)},
    {"approval_answer", shell::async<&approval::cmd_approval_answer, shell::Req<std::string, "agent">,
                                     shell::Req<std::string, "sessionId">, shell::Req<std::string, "requestId">,
                                     shell::Req<std::string, "decision">>()},
    {"approval_disconnect", shell::sync<&approval::cmd_approval_disconnect, shell::Req<std::string, "sessionId">>()},
    {"approval_forget", shell::sync<&approval::cmd_approval_forget, shell::Req<std::string, "sessionId">>()},
    {"approval_ingest", shell::sync<&approval::cmd_approval_ingest, shell::Req<std::string, "sessionId">,
                                    shell::Req<core::Json, "frame">>()},
    {"approval_reconnect", shell::sync<&approval::cmd_approval_reconnect, shell::Req<std::string, "sessionId">>()},
    {"approval_sweep", shell::sync<&approval::cmd_approval_sweep, shell::Req<std::string, "sessionId">>()},
    {"approval_view", shell::sync<&approval::cmd_approval_view, shell::Req<std::string, "sessionId">>()},
    {"ask_user_bubble", shell::sync<&approval::cmd_ask_user_bubble, shell::Req<core::Json, "frame">>()},
    {"ask_user_choice_frame", shell::sync<&approval::cmd_ask_user_choice_frame, shell::Req<std::string, "choice">>()},
    {"asr_transcribe",
     shell::async<&voice::cmd_asr_transcribe, shell::Opt<std::string, "path">, shell::Opt<std::string, "audioBase64">,
                  shell::Opt<std::string, "engine">, shell::Opt<std::string, "mode">>()},
    {"asr_transcribe_url", shell::async<&voice::cmd_asr_transcribe_url, shell::Req<std::string, "url">>()},
    {"asset_delete", shell::blocking<&work::cmd_asset_delete, shell::Req<std::string, "id">>()},
    {"asset_import", shell::blocking<&work::cmd_asset_import, shell::Req<std::vector<std::string>, "paths">,
                                     shell::Req<std::string, "category">, shell::Opt<std::string, "folder">>()},
    {"asset_list",
     shell::blocking<&work::cmd_asset_list, shell::Req<std::string, "category">, shell::Opt<std::string, "folder">,
                     shell::Opt<bool, "recursive">, shell::Opt<std::string, "since">>()},
    {"asset_rename",
     shell::blocking<&work::cmd_asset_rename, shell::Req<std::string, "id">, shell::Req<std::string, "newBaseName">>()},
    {"binding_bind",
     shell::blocking<&binding::cmd_binding_bind, shell::Req<std::string, "botId">, shell::Req<std::string, "alias">,
                     shell::Req<std::string, "uid">>(&binding::binding_fault)},
    {"binding_list", shell::blocking<&binding::cmd_binding_list>(&binding::binding_fault)},
    {"binding_reset_device_mode", shell::blocking<&binding::cmd_binding_reset_device_mode>()},
    {"binding_settings_get", shell::blocking<&binding::cmd_binding_settings_get>()},
    {"binding_settings_set", shell::blocking<&binding::cmd_binding_settings_set, shell::Req<bool, "legacyPrefix">>()},
    {"binding_unbind",
     shell::blocking<&binding::cmd_binding_unbind, shell::Req<std::string, "agentId">>(&binding::binding_fault)},
    {"bq_abort", shell::async<&agent_link::cmd_bq_abort, shell::Req<std::string, "agent">,
                              shell::Opt<std::string, "serverSessionId">>()},
    {"bq_connect", shell::async<&agent_link::cmd_bq_connect, shell::Req<std::string, "agent">,
                                shell::Opt<std::string, "sessionId">>()},
    {"bq_connect_channel", shell::async<&agent_link::cmd_bq_connect_channel, shell::Req<std::string, "agent">,
                                        shell::Req<std::string, "channelId">, shell::Opt<std::string, "kind">>()},
    {"bq_disconnect", shell::async<&agent_link::cmd_bq_disconnect, shell::Opt<std::string, "agent">>()},
    {"bq_history", shell::async<&agent_link::cmd_bq_history, shell::Req<std::string, "agent">,
                                shell::Opt<std::string, "sessionId">>()},
    {"bq_ping", shell::async<&agent_link::cmd_bq_ping, shell::Req<std::string, "agent">>()},
    {"bq_send", shell::async<&agent_link::cmd_bq_send, shell::Req<std::string, "agent">,
                             shell::Req<std::string, "content">, shell::Opt<std::string, "clientMsgId">>()},
    {"bq_session_state", shell::async<&agent_link::cmd_bq_session_state, shell::Req<std::string, "agent">>()},
    {"canvas_api",
     shell::blocking<&canvas_frames::cmd_canvas_api, shell::Req<std::string, "path">, shell::Opt<std::string, "method">,
                     shell::Opt<std::string, "body">>(&canvas_frames::canvas_api_fault)},
    {"canvas_doc_publish", shell::sync<&canvas_frames::cmd_canvas_doc_publish, shell::Req<std::string, "html">,
                                       shell::Opt<bool, "script">>()},
    {"canvas_doc_release", shell::sync<&canvas_frames::cmd_canvas_doc_release, shell::Req<std::string, "url">>()},
    {"canvas_event_record",
     shell::blocking<&canvas_frames::cmd_canvas_event_record, shell::Req<std::string, "canvasId">,
                     shell::Req<std::string, "kind">, shell::Req<core::Json, "data">>()},
    {"canvas_settings_read",
     shell::blocking<&canvas_frames::cmd_canvas_settings_read, shell::Req<std::string, "canvasId">>()},
    {"character_create",
     shell::blocking<&work::cmd_character_create, shell::Req<std::string, "name">,
                     shell::Opt<std::string, "description">, shell::Opt<std::string, "portraitAssetId">,
                     shell::Opt<std::string, "voiceAssetId">>()},
    {"character_delete",
     shell::blocking<&work::cmd_character_delete, shell::Req<std::string, "id">, shell::Opt<bool, "force">>()},
    {"character_list", shell::blocking<&work::cmd_character_list>()},
    {"character_update",
     shell::blocking<&work::cmd_character_update, shell::Req<std::string, "id">, shell::Req<std::string, "name">,
                     shell::Opt<std::string, "description">, shell::Opt<std::string, "portraitAssetId">,
                     shell::Opt<std::string, "voiceAssetId">, shell::Opt<std::string, "consistencyNote">>()},
    {"check_update", shell::blocking<&update::cmd_check_update>()},
    {"chrome_bridge_status", shell::blocking<&browser_control::cmd_chrome_bridge_status>()},
    {"classify_model_error", shell::sync<&brindlex::cmd_classify_model_error, shell::Req<std::string, "message">,
                                         shell::Opt<std::uint32_t, "status">>()},
    {"close_window", shell::blocking<&cmd_close_window>()},
    {"configure_ai_provider",
     shell::sync<&gateway_rpc::cmd_configure_ai_provider, shell::Req<std::string, "provider">,
                 shell::Req<std::string, "apiKey">, shell::Opt<std::string, "baseUrl">,
                 shell::Opt<std::string, "apiType">, shell::Opt<bool, "authHeader">,
                 shell::Opt<std::vector<gateway_rpc::ModelDesc>, "models">, shell::Opt<std::string, "defaultModel">>()},
    {"connect_gateway", shell::sync<&gateway_rpc::cmd_connect_gateway, shell::Opt<std::string, "url">,
                                    shell::Opt<std::string, "token">, shell::Opt<std::uint64_t, "startupWaitSecs">>()},
    {"credential_answer", shell::blocking<&credentials::cmd_credential_answer, shell::QuietReq<core::Json, "payload">>(
                              &credentials::credential_answer_fault)},
    {"credential_delete", shell::blocking<&credentials::cmd_credential_delete, shell::QuietReq<std::string, "host">,
                                          shell::QuietReq<std::string, "username">>()},
    {"credential_get", shell::blocking<&credentials::cmd_credential_get, shell::QuietReq<std::string, "host">,
                                       shell::QuietReq<std::string, "username">>()},
    {"credential_list", shell::blocking<&credentials::cmd_credential_list>()},
    {"credential_set",
     shell::blocking<&credentials::cmd_credential_set, shell::QuietReq<std::string, "host">,
                     shell::QuietReq<std::string, "username">, shell::QuietReq<std::string, "secret">>()},
    {"delete_tts_model", shell::blocking<&voice::cmd_delete_tts_model, shell::Opt<std::string, "id">>()},
    {"delete_voice_model", shell::blocking<&voice::cmd_delete_voice_model, shell::Req<std::string, "id">>()},
    {"delete_voice_runtime", shell::blocking<&voice::cmd_delete_voice_runtime>()},
    {"design_free_create",
     shell::async<&design::cmd_design_free_create, shell::Req<design::CreateFreeInput, "input">>()},
    {"design_job_cancel", shell::blocking<&design::cmd_design_job_cancel, shell::Req<std::string, "jobId">>()},
    {"design_job_clone_state", shell::async<&design::cmd_design_job_clone_state, shell::Req<std::string, "jobId">>()},
    {"design_job_commit", shell::blocking<&design::cmd_design_job_commit, shell::Req<std::string, "jobId">,
                                          shell::Req<std::vector<std::string>, "itemIds">>()},
    {"design_job_create", shell::async<&design::cmd_design_job_create, shell::Req<design::CreateJobInput, "input">>()},
    {"design_job_get", shell::blocking<&design::cmd_design_job_get, shell::Req<std::string, "jobId">>()},
    {"design_job_retry_item", shell::async<&design::cmd_design_job_retry_item, shell::Req<std::string, "jobId">,
                                           shell::Req<std::string, "itemId">>()},
    {"design_output_detail", shell::async<&design::cmd_design_output_detail, shell::Req<std::string, "jobId">>()},
    {"design_outputs_recent", shell::async<&design::cmd_design_outputs_recent, shell::Req<std::string, "scope">,
                                           shell::Req<std::uint32_t, "limit">>()},
    {"design_set_create",
     shell::async<&design::cmd_design_set_create, shell::Req<design::DesignSetCreateInput, "input">>()},
    {"design_set_download_zip", shell::async<&design::cmd_design_set_download_zip, shell::Req<std::string, "setId">>()},
    {"design_set_page", shell::blocking<&design::cmd_design_set_page, shell::Req<std::string, "setId">>()},
    {"design_set_remove_item", shell::blocking<&design::cmd_design_set_remove_item, shell::Req<std::string, "setId">,
                                               shell::Req<std::string, "itemId">>()},
    {"design_tryon_create",
     shell::async<&design::cmd_design_tryon_create, shell::Req<design::CreateTryonInput, "input">>()},
    {"disconnect_gateway", shell::sync<&gateway_rpc::cmd_disconnect_gateway>()},
    {"distill_config_get", shell::blocking<&tickets::cmd_distill_config_get>()},
    {"distill_config_set", shell::blocking<&tickets::cmd_distill_config_set, shell::Req<std::int64_t, "everyN">>()},
    {"download_tts_model", shell::blocking<&voice::cmd_download_tts_model, shell::Opt<std::string, "id">>()},
    {"download_voice_model", shell::blocking<&voice::cmd_download_voice_model, shell::Req<std::string, "id">>()},
    {"download_voice_runtime", shell::blocking<&voice::cmd_download_voice_runtime>()},
    {"email_account_delete",
     shell::blocking<&email_accounts::cmd_email_account_delete, shell::Req<std::string, "alias">>(
         &email_accounts::email_change_fault)},
    {"email_account_list", shell::blocking<&email_accounts::cmd_email_account_list>()},
    {"email_account_save",
     shell::blocking<&email_accounts::cmd_email_account_save, shell::QuietReq<core::Json, "input">>(
         &email_accounts::email_change_fault)},
    {"email_account_test", shell::blocking<&email_accounts::cmd_email_account_test, shell::Req<std::string, "alias">>(
                               &email_accounts::email_test_fault)},
    {"ensure_pindle_chrome_bridge", shell::blocking<&browser_control::cmd_ensure_pindle_chrome_bridge>()},
    {"ensure_runtime_running", shell::blocking<&brindlex::cmd_ensure_runtime_running>()},
    {"firstrun_provision", shell::blocking<&brindlex::cmd_firstrun_provision, shell::Req<std::string, "family">,
                                           shell::Req<std::string, "model">, shell::Req<std::string, "baseUrl">,
                                           shell::Req<std::string, "key">, shell::Opt<std::uint64_t, "contextWindow">,
                                           shell::Opt<std::uint64_t, "maxTokens">>(&brindlex::provision_fault)},
    {"firstrun_retry", shell::blocking<&brindlex::cmd_firstrun_retry>()},
    {"firstrun_status", shell::blocking<&brindlex::cmd_firstrun_status>()},
    {"firstrun_submit_key",
     shell::blocking<&brindlex::cmd_firstrun_submit_key, shell::Req<std::string, "key">, shell::Opt<bool, "probe">>(
         &brindlex::submit_key_fault)},
    {"folder_create", shell::blocking<&work::cmd_folder_create, shell::Req<std::string, "category">,
                                      shell::Opt<std::string, "parent">, shell::Req<std::string, "name">>()},
    {"folder_delete",
     shell::blocking<&work::cmd_folder_delete, shell::Req<std::string, "category">, shell::Req<std::string, "path">>()},
    {"folder_rename", shell::blocking<&work::cmd_folder_rename, shell::Req<std::string, "category">,
                                      shell::Req<std::string, "path">, shell::Req<std::string, "name">>()},
    {"gateway_rpc", shell::blocking<&gateway_rpc::cmd_gateway_rpc, shell::Req<std::string, "method">,
                                    shell::Req<core::Json, "params">>()},
    {"get_app_version", shell::sync<&cmd_get_app_version>()},
    {"get_device_identity", shell::blocking<&device::cmd_get_device_identity>()},
    {"get_device_name", shell::blocking<&device::cmd_get_device_name>()},
    {"get_first_run_state", shell::blocking<&cmd_get_first_run_state>()},
    {"get_gateway_diag", shell::blocking<&cmd_get_gateway_diag>()},
    {"get_harrowen_token", shell::sync<&gateway_rpc::cmd_get_harrowen_token>()},
    {"get_machine_hash", shell::blocking<&device::cmd_get_machine_hash>()},
    {"get_platform", shell::blocking<&cmd_get_platform>()},
    {"get_support_status", shell::blocking<&repair::cmd_get_support_status>()},
    {"get_sysperm_audit", shell::blocking<&sysperm::cmd_get_sysperm_audit, shell::Opt<std::uint64_t, "limit">>()},
    {"get_sysperm_status", shell::blocking<&sysperm::cmd_get_sysperm_status>()},
    {"get_video_config", shell::blocking<&video_settings::cmd_get_video_config>()},
    {"get_wecom_accounts", shell::blocking<&bots::cmd_get_wecom_accounts>()},
    {"get_wecom_status", shell::blocking<&gateway_rpc::cmd_get_wecom_status>()},
    {"grant_sysperm",
     shell::blocking<&sysperm::cmd_grant_sysperm, shell::Req<bool, "allowAll">, shell::Req<std::string, "duration">,
                     shell::Req<std::vector<std::string>, "scopes">>()},
    {"has_ai_provider", shell::sync<&gateway_rpc::cmd_has_ai_provider>()},
    {"identity_read",
     shell::blocking<&brindlex::cmd_identity_read, shell::Req<std::string, "alias">>(&brindlex::edit_fault)},
    {"identity_write",
     shell::blocking<&brindlex::cmd_identity_write, shell::Req<std::string, "alias">, shell::Req<std::string, "file">,
                     shell::Req<std::string, "content">>(&brindlex::edit_fault)},
    {"image_degraded_text", shell::sync<&images::cmd_image_degraded_text, shell::Req<std::string, "content">>()},
    {"image_map_error", shell::sync<&images::cmd_image_map_error, shell::Req<std::string, "code">,
                                    shell::Req<std::string, "message">, shell::Req<std::string, "content">>()},
    {"image_preflight", shell::blocking<&images::cmd_image_preflight, shell::Req<std::string, "content">>()},
    {"image_strip", shell::sync<&images::cmd_image_strip, shell::Req<std::string, "content">>()},
    {"install_pindle_chrome",
     shell::blocking<&browser_control::cmd_install_pindle_chrome, shell::Opt<bool, "force">>()},
    {"install_update",
     shell::blocking<&update::cmd_install_update, shell::Req<std::string, "downloadUrl">,
                     shell::QuietReq<std::string, "password">, shell::Req<std::string, "packageType">>()},
    {"keys_clear", shell::blocking<&keys::cmd_keys_clear, shell::Req<std::string, "capability">,
                                   shell::Req<std::string, "provider">>()},
    {"keys_set", shell::blocking<&keys::cmd_keys_set, shell::QuietReq<std::string, "capability">,
                                 shell::QuietReq<std::string, "provider">, shell::QuietReq<std::string, "apiKey">>()},
    {"keys_status", shell::blocking<&keys::cmd_keys_status>()},
    {"list_voice_models", shell::blocking<&voice::cmd_list_voice_models>()},
    {"log_dm_link",
     shell::blocking<&cmd_log_dm_link, shell::Req<std::string, "outcome">, shell::Opt<std::string, "botId">,
                     shell::Opt<std::string, "dmId">, shell::Opt<std::string, "detail">>()},
    {"log_frontend_error",
     shell::blocking<&cmd_log_frontend_error, shell::Req<std::string, "message">, shell::Opt<std::string, "stack">,
                     shell::Opt<std::string, "componentStack">>()},
    {"log_frontend_timing", shell::blocking<&cmd_log_frontend_timing, shell::Req<std::string, "message">>()},
    {"mcp_chrome_status", shell::blocking<&mcp::cmd_mcp_chrome_status, shell::Req<std::string, "agent">>()},
    {"mcp_register_chrome", shell::blocking<&mcp::cmd_mcp_register_chrome, shell::Req<std::string, "agent">>()},
    {"mcp_revoke_chrome", shell::blocking<&mcp::cmd_mcp_revoke_chrome, shell::Req<std::string, "agent">>()},
    {"mcp_tools_with_prefix", shell::blocking<&mcp::cmd_mcp_tools_with_prefix>()},
    {"mcp_unregister_chrome", shell::blocking<&mcp::cmd_mcp_unregister_chrome>()},
    {"monitor_delete", shell::blocking<&monitor::cmd_monitor_delete, shell::Req<std::string, "id">>()},
    {"monitor_get", shell::blocking<&monitor::cmd_monitor_get, shell::Req<std::string, "id">>()},
    {"monitor_list", shell::blocking<&monitor::cmd_monitor_list, shell::Opt<std::string, "filter">>()},
    {"monitor_mute",
     shell::blocking<&monitor::cmd_monitor_mute, shell::Req<std::string, "id">, shell::Opt<std::uint32_t, "hours">>()},
    {"monitor_notifications",
     shell::blocking<&monitor::cmd_monitor_notifications, shell::Opt<std::uint64_t, "limit">>()},
    {"monitor_notifications_read_all", shell::blocking<&monitor::cmd_monitor_notifications_read_all>()},
    {"monitor_notifications_unread", shell::blocking<&monitor::cmd_monitor_notifications_unread>()},
    {"monitor_pause", shell::blocking<&monitor::cmd_monitor_pause, shell::Req<std::string, "id">>()},
    {"monitor_resume", shell::blocking<&monitor::cmd_monitor_resume, shell::Req<std::string, "id">>()},
    {"pending_restart_check", shell::blocking<&brindlex::cmd_pending_restart_check>()},
    {"pindle_fetch",
     shell::blocking<&web_access::cmd_pindle_fetch, shell::Req<web_access::PindleHttpRequest, "req">>()},
    {"project_create",
     shell::blocking<&work::cmd_project_create, shell::Req<std::string, "name">, shell::Req<std::string, "format">,
                     shell::Opt<std::string, "description">, shell::Opt<std::string, "modelProvider">,
                     shell::Opt<std::string, "modelName">, shell::Opt<std::string, "renderRoute">>()},
    {"project_delete", shell::blocking<&work::cmd_project_delete, shell::Req<std::string, "id">>()},
    {"project_list", shell::blocking<&work::cmd_project_list>()},
    {"project_output_list", shell::blocking<&work::cmd_project_output_list, shell::Req<std::string, "projectId">>()},
    {"project_output_media", shell::blocking<&work::cmd_project_output_media, shell::Req<std::string, "id">>()},
    {"project_output_open", shell::blocking<&work::cmd_project_output_open, shell::Req<std::string, "id">>(),
     UserInput::Marked},
    {"project_output_open_dir", shell::blocking<&work::cmd_project_output_open_dir, shell::Req<std::string, "id">>(),
     UserInput::Marked},
    {"project_output_scan", shell::blocking<&work::cmd_project_output_scan, shell::Req<std::string, "projectId">>()},
    {"project_ref_add", shell::blocking<&work::cmd_project_ref_add, shell::Req<std::string, "projectId">,
                                        shell::Req<std::vector<work::RefItem>, "items">>()},
    {"project_ref_list", shell::blocking<&work::cmd_project_ref_list, shell::Req<std::string, "projectId">>()},
    {"project_ref_move", shell::blocking<&work::cmd_project_ref_move, shell::Req<std::string, "projectId">,
                                         shell::Req<std::string, "refId">, shell::Req<std::int64_t, "toIndex">>()},
    {"project_ref_remove", shell::blocking<&work::cmd_project_ref_remove, shell::Req<std::string, "projectId">,
                                           shell::Req<std::string, "refId">>()},
    {"project_ref_set_role", shell::blocking<&work::cmd_project_ref_set_role, shell::Req<std::string, "projectId">,
                                             shell::Req<std::string, "refId">, shell::Req<std::string, "role">>()},
    {"project_refs_export", shell::blocking<&work::cmd_project_refs_export, shell::Req<std::string, "projectId">>()},
    {"project_update",
     shell::blocking<&work::cmd_project_update, shell::Req<std::string, "id">, shell::Opt<std::string, "description">,
                     shell::Opt<std::string, "assignee">, shell::Opt<std::string, "modelProvider">,
                     shell::Opt<std::string, "modelName">, shell::Opt<std::string, "renderRoute">>()},
    {"provider_create",
     shell::blocking<&brindlex::cmd_provider_create, shell::Req<std::string, "kind">, shell::Req<std::string, "alias">,
                     shell::Opt<core::Json, "input">>(&brindlex::provider_fault)},
    {"provider_delete",
     shell::blocking<&brindlex::cmd_provider_delete, shell::Req<std::string, "reference">>(&brindlex::provider_fault)},
    {"provider_test_connection",
     shell::async<&brindlex::cmd_provider_test_connection, shell::Req<std::string, "reference">>()},
    {"provider_update", shell::blocking<&brindlex::cmd_provider_update, shell::Req<std::string, "reference">,
                                        shell::Opt<core::Json, "input">>(&brindlex::provider_fault)},
    {"providers_list", shell::blocking<&brindlex::cmd_providers_list>(&brindlex::provider_fault)},
    {"quit_app", shell::blocking<&cmd_quit_app>()},
    {"read_file_base64", shell::blocking<&cmd_read_file_base64, shell::Req<std::string, "path">>()},
    {"read_harrowen_agent_file",
     shell::sync<&gateway_rpc::cmd_read_harrowen_agent_file, shell::Req<std::string, "agentId">,
                 shell::Req<std::string, "fileType">>()},
    {"read_pindle_config", shell::blocking<&companion_files::cmd_read_pindle_config, shell::Req<std::string, "key">>()},
    {"restart_runtime", shell::blocking<&brindlex::cmd_restart_runtime>()},
    {"restrict_config_file",
     shell::blocking<&companion_files::cmd_restrict_config_file, shell::Req<std::string, "key">>()},
    {"retry_first_run_init", shell::blocking<&cmd_get_first_run_state>()},
    {"revoke_sysperm", shell::blocking<&sysperm::cmd_revoke_sysperm>()},
    {"risk_profile_apply", shell::blocking<&risk::cmd_risk_profile_apply, shell::Req<std::string, "alias">>()},
    {"risk_profile_get", shell::blocking<&risk::cmd_risk_profile_get, shell::Req<std::string, "alias">>()},
    {"risk_profile_save", shell::blocking<&risk::cmd_risk_profile_save, shell::Req<std::string, "alias">,
                                          shell::Req<core::Json, "patch">>()},
    {"run_support_fix", shell::blocking<&repair::cmd_run_support_fix, shell::Req<std::string, "action">>()},
    {"running_by_agent", shell::async<&sessions::cmd_running_by_agent, shell::Req<std::string, "agent">>()},
    {"save_wecom_accounts", shell::sync<&gateway_rpc::cmd_save_wecom_accounts,
                                        shell::Req<std::vector<gateway_rpc::WecomAccount>, "accounts">>()},
    {"session_delete", shell::async<&sessions::cmd_session_delete, shell::Req<std::string, "sessionId">,
                                    shell::Opt<bool, "localStreaming">>()},
    {"session_delete_tick", shell::sync<&sessions::cmd_session_delete_tick, shell::Req<std::string, "sessionId">>()},
    {"session_history", shell::async<&sessions::cmd_session_history, shell::Req<std::string, "sessionId">,
                                     shell::Opt<std::vector<sessions::SessionMessage>, "prev">,
                                     shell::Opt<std::uint32_t, "windowSize">>()},
    {"session_key_for", shell::blocking<&sessions::cmd_session_key_for, shell::Req<std::string, "agent">,
                                        shell::Req<std::string, "kind">, shell::Req<std::string, "user">>()},
    {"session_key_resolve",
     shell::blocking<&sessions::cmd_session_key_resolve, shell::Req<std::string, "sessionId">>()},
    {"session_messages", shell::async<&sessions::cmd_session_messages, shell::Req<std::string, "sessionId">>()},
    {"session_reset", shell::async<&agent_link::cmd_session_reset, shell::Req<std::string, "agent">,
                                   shell::Req<std::string, "sessionId">>()},
    {"session_state", shell::async<&sessions::cmd_session_state, shell::Req<std::string, "sessionId">>()},
    {"session_typing", shell::async<&sessions::cmd_session_typing, shell::Req<std::string, "sessionId">,
                                    shell::Req<bool, "localStreaming">>()},
    {"session_typing_stop", shell::sync<&sessions::cmd_session_typing_stop, shell::Req<std::string, "sessionId">>()},
    {"sessions_list", shell::async<&sessions::cmd_sessions_list, shell::Req<std::string, "agent">,
                                   shell::Opt<std::uint32_t, "limit">>()},
    {"set_video_config", shell::blocking<&video_settings::cmd_set_video_config,
                                         shell::Req<std::vector<video_settings::VideoModelInput>, "models">>()},
    {"signin_secret_clear",
     shell::blocking<&credentials::cmd_signin_secret_clear, shell::Req<std::string, "account">>()},
    {"signin_secret_kept", shell::blocking<&credentials::cmd_signin_secret_kept, shell::Req<std::string, "account">>()},
    {"signin_secret_set", shell::blocking<&credentials::cmd_signin_secret_set, shell::Req<std::string, "account">,
                                          shell::QuietReq<std::string, "password">>()},
    {"signin_with_kept", shell::blocking<&binding::cmd_signin_with_kept, shell::Req<std::string, "base">,
                                         shell::Req<std::string, "loginType">, shell::Req<std::string, "account">,
                                         shell::Opt<std::string, "machineHash">, shell::Opt<std::string, "deviceName">,
                                         shell::Opt<std::string, "deviceOs">>()},
    {"supervisor_apply_files",
     shell::blocking<&tickets::cmd_supervisor_apply_files, shell::Req<std::string, "targetDir">,
                     shell::Req<std::map<std::string, std::string>, "files">>()},
    {"supervisor_register", shell::blocking<&bots::cmd_supervisor_register, shell::Req<std::string, "alias">,
                                            shell::Opt<std::string, "name">, shell::Opt<std::string, "botId">,
                                            shell::Opt<std::string, "label">, shell::Opt<std::string, "category">>()},
    {"supervisor_set_label", shell::blocking<&bots::cmd_supervisor_set_label, shell::Req<std::uint32_t, "slot">,
                                             shell::Req<std::string, "label">>()},
    {"task_limits_get", shell::blocking<&task_limits::cmd_task_limits_get>()},
    {"task_limits_set", shell::blocking<&task_limits::cmd_task_limits_set, shell::Req<std::uint32_t, "toolIterations">,
                                        shell::Req<std::uint32_t, "minutes">>()},
    {"test_ai_connection", shell::blocking<&ai_check::cmd_test_ai_connection, shell::Req<std::string, "provider">,
                                           shell::Req<std::string, "apiKey">, shell::Opt<std::string, "baseUrl">,
                                           shell::Opt<bool, "authHeader">>(&plain_fault)},
    {"test_video_model",
     shell::blocking<&video_settings::cmd_test_video_model, shell::Req<std::string, "provider">,
                     shell::Req<std::string, "model">, shell::Opt<std::string, "apiKey">>(&plain_fault)},
    {"ticket_accept", shell::blocking<&tickets::cmd_ticket_accept, shell::Req<std::string, "id">>()},
    {"ticket_cancel", shell::async<&tickets::cmd_ticket_cancel, shell::Req<std::string, "id">>()},
    {"ticket_detail", shell::blocking<&tickets::cmd_ticket_detail, shell::Req<std::string, "id">>()},
    {"ticket_force_cancel", shell::async<&tickets::cmd_ticket_force_cancel, shell::Req<std::string, "id">>()},
    {"ticket_list", shell::blocking<&tickets::cmd_ticket_list, shell::Opt<std::int64_t, "limit">>()},
    {"ticket_reject",
     shell::blocking<&tickets::cmd_ticket_reject, shell::Req<std::string, "id">, shell::Req<std::string, "reason">>()},
    {"ticket_retry", shell::blocking<&tickets::cmd_ticket_retry, shell::Req<std::string, "id">>()},
    {"ticket_waive", shell::blocking<&tickets::cmd_ticket_waive, shell::Req<std::string, "id">,
                                     shell::Req<std::string, "actor">, shell::Req<std::string, "reason">>()},
    {"tool_events_forget", shell::sync<&tool_events::cmd_tool_events_forget, shell::Req<std::string, "sessionId">>()},
    {"tool_events_ingest", shell::sync<&tool_events::cmd_tool_events_ingest, shell::Req<std::string, "sessionId">,
                                       shell::Req<core::Json, "frame">>()},
    {"tool_events_snapshot",
     shell::sync<&tool_events::cmd_tool_events_snapshot, shell::Req<std::string, "sessionId">>()},
    {"tool_events_sweep", shell::sync<&tool_events::cmd_tool_events_sweep, shell::Req<std::string, "sessionId">>()},
    {"tts_list_models", shell::blocking<&voice::cmd_tts_list_models>()},
    {"tts_model_info", shell::blocking<&voice::cmd_tts_model_info>()},
    {"tts_model_status", shell::blocking<&voice::cmd_tts_model_status, shell::Opt<std::string, "id">>()},
    {"tts_preprocess_text", shell::sync<&voice::cmd_tts_preprocess_text, shell::Req<std::string, "text">>()},
    {"tts_synthesize", shell::async<&voice::cmd_tts_synthesize, shell::Req<std::string, "text">,
                                    shell::Opt<std::string, "outputPath">>()},
    {"video_model_options", shell::blocking<&video_settings::cmd_video_model_options>()},
    {"voice_doctor", shell::async<&voice::cmd_voice_doctor>()},
    {"voice_model_status", shell::blocking<&voice::cmd_voice_model_status, shell::Req<std::string, "id">>()},
    {"voice_runtime_status", shell::blocking<&voice::cmd_voice_runtime_status>()},
    {"voice_settings_get", shell::blocking<&voice::cmd_voice_settings_get>()},
    {"voice_settings_set",
     shell::blocking<&voice::cmd_voice_settings_set, shell::Req<voice::SettingsPatch, "patch">>()},
    {"voice_stop_worker", shell::blocking<&voice::cmd_voice_stop_worker, shell::Opt<std::string, "modelId">>()},
    {"voice_worker_status", shell::blocking<&voice::cmd_voice_worker_status, shell::Req<std::string, "modelId">>()},
    {"work_asset_check", shell::blocking<&work::cmd_work_asset_check, shell::Req<std::string, "path">>()},
    {"work_asset_move", shell::blocking<&work::cmd_work_asset_move, shell::Req<std::string, "category">,
                                        shell::Req<std::string, "fromRel">, shell::Opt<std::string, "toRelDir">>()},
    {"work_asset_scope_sync", shell::blocking<&work::cmd_work_asset_scope_sync>()},
    {"work_asset_text", shell::blocking<&work::cmd_work_asset_text, shell::Req<std::string, "path">>()},
    {"work_assignees", shell::blocking<&work::cmd_work_assignees>()},
    {"work_design_compile", shell::blocking<&design::cmd_work_design_compile, shell::Req<std::string, "templateId">,
                                            shell::Req<design::StringMap, "vars">>()},
    {"work_design_templates",
     shell::blocking<&design::cmd_work_design_templates, shell::Opt<std::string, "category">>()},
    {"work_design_validate", shell::blocking<&design::cmd_work_design_validate, shell::Opt<std::string, "category">>()},
    {"work_image_commit", shell::blocking<&imagegen::cmd_work_image_commit, shell::Req<std::string, "jobId">,
                                          shell::Req<core::Json, "keepIndexes">, shell::Req<std::string, "category">,
                                          shell::Opt<std::string, "folder">>()},
    {"work_image_describe", shell::async<&imagegen::cmd_work_image_describe, shell::Req<std::string, "id">>()},
    {"work_image_discard", shell::blocking<&imagegen::cmd_work_image_discard, shell::Req<std::string, "jobId">>()},
    {"work_image_generate", shell::async<&imagegen::cmd_work_image_generate, shell::Opt<std::string, "provider">,
                                         shell::Opt<std::string, "model">, shell::Req<std::string, "prompt">,
                                         shell::Opt<std::uint32_t, "n">, shell::Opt<std::string, "aspect">,
                                         shell::Req<std::string, "category">, shell::Opt<std::string, "folder">>()},
    {"work_image_model_options", shell::blocking<&imagegen::cmd_work_image_model_options>()},
    {"work_image_model_remember",
     shell::blocking<&imagegen::cmd_work_image_model_remember, shell::Opt<std::string, "model">>()},
    {"work_job_add", shell::blocking<&work::cmd_work_job_add, shell::Req<work::WorkJobInput, "input">>()},
    {"work_job_delete", shell::blocking<&work::cmd_work_job_delete, shell::Req<std::string, "id">>()},
    {"work_job_list", shell::blocking<&work::cmd_work_job_list, shell::Opt<std::string, "projectId">>()},
    {"work_job_update", shell::blocking<&work::cmd_work_job_update, shell::Req<std::string, "id">,
                                        shell::Req<work::WorkJobPatch, "patch">>()},
    {"work_methodology_index", shell::blocking<&work::cmd_work_methodology_index>()},
    {"work_next_job_id", shell::blocking<&work::cmd_work_next_job_id>()},
    {"work_poster_background",
     shell::async<&design::cmd_work_poster_background, shell::Req<std::string, "templateId">,
                  shell::Opt<std::string, "heroAssetId">, shell::Opt<std::string, "aspect">>()},
    {"work_poster_commit",
     shell::blocking<&design::cmd_work_poster_commit, shell::Req<std::string, "templateId">,
                     shell::Req<design::StringMap, "vars">, shell::Opt<std::string, "line">,
                     shell::Opt<std::string, "cacheKey">, shell::Opt<std::string, "backgroundKind">,
                     shell::Opt<bool, "degraded">, shell::Opt<std::string, "reason">,
                     shell::Opt<std::uint32_t, "exportScale">, shell::Opt<std::int64_t, "renderMs">,
                     shell::Req<std::string, "pngBase64">>()},
    {"work_poster_export", shell::blocking<&design::cmd_work_poster_export, shell::Req<std::string, "jobId">,
                                           shell::Req<std::uint32_t, "version">, shell::Req<std::uint32_t, "scale">,
                                           shell::Req<std::string, "pngBase64">>()},
    {"work_poster_open_dir", shell::blocking<&design::cmd_work_poster_open_dir, shell::Req<std::string, "jobId">>(),
     UserInput::Marked},
    {"work_root_init", shell::blocking<&work::cmd_work_root_init>()},
    {"work_root_make_suggested", shell::blocking<&work::cmd_work_root_make_suggested>(), UserInput::Marked},
    {"work_settings_get", shell::blocking<&work::cmd_work_settings_get>()},
    {"work_settings_set", shell::blocking<&work::cmd_work_settings_set, shell::Req<std::string, "materialRoot">>()},
    {"work_style_list", shell::blocking<&work::cmd_work_style_list, shell::Opt<std::string, "scope">>()},
    {"write_file",
     shell::blocking<&cmd_write_file, shell::Req<std::string, "path">, shell::Req<std::string, "content">>()},
    {"write_harrowen_agent_file",
     shell::sync<&gateway_rpc::cmd_write_harrowen_agent_file, shell::Req<std::string, "agentId">,
                 shell::Req<std::string, "fileType">, shell::Req<std::string, "content">>()},
    {"write_harrowen_agent_skill",
     shell::sync<&gateway_rpc::cmd_write_harrowen_agent_skill, shell::Req<std::string, "agentId">,
                 shell::Req<std::string, "skillName">, shell::Req<std::string, "content">>()},
    {"write_pindle_config", shell::blocking<&companion_files::cmd_write_pindle_config, shell::Req<std::string, "key">,
                                            shell::Req<core::Json, "value">>()},
};

// Compares each name with the one before it. Names compare byte by byte, which places the
// underscore before the lower-case letters: "run_support_fix" comes before "running_by_agent", and
// "session_typing_stop" before "sessions_list". A name that is the start of another comes first,
// as "session_delete" before "session_delete_tick". Keep this in mind when choosing the place for
// a new row.
constexpr bool sorted_and_unique() {
  // Starts at 1 because each step looks back at row i - 1. A table of one row has no pair to
  // compare and counts as sorted.
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    // The strict comparison covers both rules at once: a pair in the wrong order fails, and so
    // does a pair of equal names. Looking at neighbours is enough, since order carries over from
    // pair to pair, and equal names in a sorted table would stand next to each other.
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
// Stops the build when a row is put in the wrong place. Without it the mistake would show only at
// run time: the binary search could pass by a misplaced row and report its command as unknown, and
// of two rows with one name it would return only the first.
static_assert(sorted_and_unique(), "the command table must be sorted by name, each name once");

}  // namespace

// The span points at the constant table itself, without a copy, so it stays valid for the whole
// run. Its rows come in name order.
std::span<const CommandRow> command_table() { return kCommands; }

// Returns a pointer into the constant table, which the caller must not free and may keep for the
// whole run, or nullptr when no row has exactly this name. An empty name needs no case of its own:
// the search stops at the first row, whose name differs, and the answer is nullptr.
const CommandRow* find_command(std::string_view name) {
  // Finds the first row whose name is not less than the one asked for, halving the range at each
  // step. The comparison must be the same byte order that sorted_and_unique checks; folding case
  // here, for example, would break the condition the search rests on. The row is the first
  // parameter and the name the second because lower_bound calls it in that order.
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                             [](const CommandRow& row, std::string_view n) { return row.name < n; });
  // The search gives a position, not a match, so both tests are needed. A name such as "zzz" sorts
  // after the last row and yields the end, which must not be dereferenced, so that test comes
  // first. A near miss such as "bq_pin" lands on "bq_ping" and is turned away by the comparison of
  // the names.
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return it;
}

// The canvas window shows agents' content: it may call only what its viewer needs.
static bool canvas_window_may_call(const shell::Invocation& invocation) {
  // A list of what is permitted, so a command newly added to the table stays closed to the canvas
  // window until its name is put here too. The search below is linear, so the order of this list
  // does not matter. A name here also needs a row in kCommands, because invoke_handler looks there
  // first. canvas_api is left out because its answer depends on the arguments; adding it would
  // change nothing, as the branch below returns before the list is read.
  static constexpr std::string_view allowed[] = {"canvas_doc_publish",   "canvas_doc_release", "canvas_event_record",
                                                 "canvas_settings_read", "get_platform",       "log_frontend_error"};
  std::string_view name = invocation.name();
  // The one command judged by its arguments and not by its name alone. Each path in this branch
  // returns, so canvas_api never reaches the list.
  if (name == "canvas_api") {
    const auto& args = invocation.args();
    // Only an object can hold a "method" member. For other JSON, such as an array or null, the
    // iterator is set to the end, and the next line returns before it is dereferenced.
    auto method = args.is_object() ? args.find("method") : args.end();
    // The row in kCommands declares "method" as optional, so a call without it is a normal one and
    // is let through, as is an explicit null. Arguments that are no object pass as well, since
    // they name no method; reading them is left to the row's entry. The tests run from left to
    // right, so is_null is asked only of a member that was found. Whoever changes what
    // cmd_canvas_api does without a method has to reconsider this line as well.
    if (!args.is_object() || method == args.end() || method->is_null()) return true;
    // The match is exact and case-sensitive: "GET" passes, while "POST", "get" and the number 5
    // are refused. The type is tested first because get<std::string> throws on a value that is not
    // a string, and such a value has to end as a refusal instead.
    return method->is_string() && method->get<std::string>() == "GET";
  }
  // Whole names are compared, so a longer name that merely begins like a listed one is refused.
  return std::find(std::begin(allowed), std::end(allowed), name) != std::end(allowed);
}

// The result says whether the name is known, not whether the command succeeded. False means no row
// matched and the invocation was neither answered nor run here, so the caller still has to deal
// with it. True means it was either rejected by the canvas rule or handed to its entry, and the
// caller must not answer it again.
bool invoke_handler(shell::Invocation& invocation) {
  // The lookup comes before the canvas rule, so an unknown name gives false from every window, the
  // canvas one included, and not the refusal text.
  const CommandRow* row = find_command(invocation.name());
  if (!row) return false;
  // The rule applies to the window labelled exactly "canvas"; calls from windows with other labels
  // skip it and can reach each row of the table. The label is tested first, so the arguments of
  // other windows' calls are not looked at here. If the canvas window's label ever changes, this
  // text has to change with it, or the rule stops applying.
  if (invocation.window_label() == "canvas" && !canvas_window_may_call(invocation)) {
    // The refusal comes before the user-press permission and before the entry, so a refused call
    // gets neither. For write_file the page receives "Command write_file not allowed by ACL".
    invocation.reject(fmt::format("Command {} not allowed by ACL", invocation.name()));
    // True although the command did not run: the invocation has its answer already, and false
    // would tell the caller that the name is unknown.
    return true;
  }
  // Has to come before run_entry, because the command starts there and a permission given
  // afterwards could arrive too late. In the table the rows marked this way are
  // project_output_open, project_output_open_dir, work_poster_open_dir and
  // work_root_make_suggested. None of them is open to the canvas window, so a call from there
  // never gets this far with the mark. A new command that depends on a user's press needs
  // UserInput::Marked in its row.
  if (row->input == UserInput::Marked) invocation.allow_user_press();
  // The entry was built in the table by shell::sync, shell::blocking or shell::async, together
  // with the argument names and, for some rows, a function that words the faults. How a command
  // runs is therefore chosen in its row and not here. The choice matters: close_window waits for
  // the GTK main loop and get_gateway_diag may wait seconds for a binary's version, so both are
  // blocking rows and must not be run on the GTK thread.
  shell::run_entry(row->entry, invocation);
  return true;
}

}  // namespace ostrel::app
