// What the commands answer whose answer has a fixed shape, typed by hand for the commands
// whose native entry does not declare its answer yet; those that do are typed from the
// native side (answers.gen.ts). A command in neither answers `unknown`: the page checks
// it before reading a field.
import type { CommandName } from "./commands.gen";
import type { CommandAnswers } from "./answers.gen";

export type {
  DeviceIdentity,
  Dispatch,
  Ticket,
  TicketCheck,
  TicketDetail,
  TicketEvent,
  TicketListResult,
  TicketRun,
} from "./answers.gen";

export interface AgentSummary {
  alias: string;
  providerRef?: string | null;
  name?: string;
  model?: string;
  running?: boolean;
  enabled?: boolean;
  [extra: string]: unknown;
}

export interface ProviderSummary {
  reference: string;
  alias?: string;
  kind?: string;
  model?: string | null;
  baseUrl?: string | null;
  keyHint?: string;
  isDefault?: boolean;
  hasKey?: boolean;
  [extra: string]: unknown;
}

export interface UpdateInfo {
  has_update?: boolean;
  current_version?: string;
  latest_version?: string;
  changelog?: string[];
  download_url?: string;
  deb_url?: string;
  appimage_url?: string;
  rpm_url?: string;
  macos_dmg_url?: string;
  windows_update_url?: string;
  windows_exe_url?: string;
  windows_msi_url?: string;
  need_sudo?: unknown;
  package_type?: string;
  platform?: string;
}

export interface BridgeStatus {
  installed?: boolean;
  state?: string;
  pid?: number | null;
  port?: number | null;
  version?: string | null;
  extensionDir?: string | null;
}

export interface FirstRunStatus {
  state: string;
  needsKeyReason?: string;
  runtimeReason?: string;
  steps?: { label: string; detail: string }[];
  keyUrl?: string;
}

export interface IdentityFile {
  name: string;
  content: string;
  editable: boolean;
}

export interface IdentityAnswer {
  name?: string;
  files: IdentityFile[];
}

export interface ProxyAnswer {
  status: number;
  status_text: string;
  headers: [string, string][];
  body: number[];
}

export interface TranscriptionResult {
  text: string;
  engine?: string;
  mode?: string;
  fallbackFrom?: string | null;
  elapsedSecs?: number;
  audioSecs?: number;
}

export interface VoiceModelStatus {
  state?: string;
  sizeLabel?: string;
  [extra: string]: unknown;
}

// Records of many optional keys that the page reads defensively.
export type JsonRecord = Record<string, unknown>;

export interface CommandResults {
  agents_list: AgentSummary[];
  asr_transcribe: TranscriptionResult;
  asr_transcribe_url: { text?: string };
  bq_connect: { serverSessionId?: string; resumed?: boolean; messageCount?: number; state?: string };
  bq_history: { messages?: { role: string; content: string }[] };
  canvas_doc_publish: string;
  check_update: UpdateInfo;
  chrome_bridge_status: BridgeStatus;
  ensure_runtime_running: { port?: unknown; pid?: unknown };
  firstrun_provision: FirstRunStatus;
  firstrun_retry: FirstRunStatus;
  firstrun_status: FirstRunStatus;
  firstrun_submit_key: FirstRunStatus;
  get_first_run_state: { initialized?: boolean };
  get_gateway_diag: { runtime?: { pid?: unknown }; lastError?: string };
  identity_read: IdentityAnswer;
  identity_write: IdentityFile;
  mcp_tools_with_prefix: string[];
  mcp_unregister_chrome: boolean;
  pindle_fetch: ProxyAnswer;
  providers_list: ProviderSummary[];
  read_pindle_config: JsonRecord | null;
  run_support_fix: string | null;
  voice_model_status: VoiceModelStatus;

  // Answered as records the page reads key by key, defensively.
  email_account_test: JsonRecord;
  get_support_status: JsonRecord;
  get_sysperm_status: JsonRecord;
  get_video_config: JsonRecord;
  grant_sysperm: JsonRecord;
  keys_status: JsonRecord;
  mcp_chrome_status: JsonRecord;
  mcp_register_chrome: JsonRecord;
  monitor_get: JsonRecord;
  monitor_list: JsonRecord;
  monitor_notifications: JsonRecord;
  monitor_notifications_unread: JsonRecord;
  provider_create: JsonRecord;
  revoke_sysperm: JsonRecord;
  risk_profile_apply: JsonRecord;
  risk_profile_get: JsonRecord;
  risk_profile_save: JsonRecord;
  supervisor_register: JsonRecord;
  supervisor_set_label: JsonRecord;
  work_asset_check: JsonRecord;
  work_asset_text: JsonRecord;
  email_account_list: JsonRecord[];
  binding_list: JsonRecord[];
  get_sysperm_audit: JsonRecord[];
}

// Every key above is a command: a misspelt one fails here.
type Unknown<K> = Exclude<K, CommandName>;
export const resultsNameCommands: Unknown<keyof CommandResults> extends never ? true : never = true;
// A command typed from the native side is not typed here too.
type TypedTwice = keyof CommandResults & keyof CommandAnswers;
export const resultsTypedOnce: [TypedTwice] extends [never] ? true : never = true;
