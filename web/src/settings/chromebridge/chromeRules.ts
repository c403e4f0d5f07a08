// The browser-control bridge and the per-bot browser tools, as views and read-backs.
import { invoke } from "../../shell/shell";
import type { BridgeStatus } from "../../shell/command-results";
export type { BridgeStatus };

export interface BridgeView {
  state: "not-installed" | "installed-not-running" | "port-conflict" | "running";
  title: string;
  action: string;
  detail: string;
  installHowTo: string;
  pid?: number | null;
  port?: number | null;
  version: string;
  tabs?: number;
}

export interface ReadBack {
  state: "enabled" | "config-only" | "written-needs-restart" | "error" | "gone" | "still-visible";
  message: string;
  needsRestart: boolean;
  chrome: string[];
  enabled: boolean;
  configOnly: boolean;
}

export function extInstallSteps(folder?: string | null): string {
  const head =
    "Edge 打开 edge://extensions ；Chrome 打开 chrome://extensions → 打开「开发者模式/开发人员模式」→「加载已解压的扩展程序 / 加载解压缩的扩展」";
  return folder ? `${head}→ 选 ${folder}` : `${head}（安装目录未知，请查看安装包）`;
}

export function bridgeView(s: BridgeStatus | null | undefined, tabs?: number): BridgeView {
  const version = s?.version || "未知";
  const installHowTo = extInstallSteps(s?.extensionDir);
  const base = { installHowTo, pid: s?.pid, port: s?.port, version, tabs };
  if (!s?.installed)
    return {
      ...base,
      state: "not-installed",
      title: "浏览器控件安装方法",
      action: installHowTo,
      detail: "桥的代码不在本地目录。",
    };
  if (s.state === "bridge-port-conflict")
    return {
      ...base,
      state: "port-conflict",
      title: `端口 ${s.port} 被别的进程占用（pid ${s.pid ?? "未知"}）`,
      action: `先查清是谁占用这个端口（ss -lptn 'sport = :${s.port}'），再决定是否结束它`,
      detail: "桥不会自己占用别人的端口，也不会静默退让。",
    };
  if (s.state === "already-running")
    return {
      ...base,
      state: "running",
      title: `桥运行中（v${version}）`,
      action: tabs === undefined ? "刷新以读取已连接的标签页数" : `已连接 ${tabs} 个标签页`,
      detail: `pid ${s.pid}，端口 ${s.port}。`,
    };
  return {
    ...base,
    state: "installed-not-running",
    title: "已安装，但桥没有在运行",
    action: "运行 doctor 拉起桥（或重启应用），不需要重新安装扩展",
    detail: s.pid ? `上次记录 pid ${s.pid}（已退出）。` : "",
  };
}

export const chromeTools = (names: unknown) =>
  Array.isArray(names) ? names.filter((n): n is string => typeof n === "string" && n.startsWith("chrome__")) : [];
export const isVisible = (tools: string[]) => chromeTools(tools).length > 0;

const rb = (state: ReadBack["state"], message: string, chrome: string[], extra: Partial<ReadBack> = {}): ReadBack => ({
  state,
  message,
  chrome,
  needsRestart: state === "written-needs-restart" || state === "still-visible",
  enabled: state === "enabled" || state === "config-only",
  configOnly: state === "config-only",
  ...extra,
});

// What a bot's browser tool grant reads as, and what registering it answers.
export interface AgentToolStatus {
  granted?: boolean;
  serverPresent?: boolean;
  // A browser server was registered on this machine at some time (it may be gone since).
  everRegistered?: boolean;
}
export interface RegisterAnswer {
  configOnly?: unknown;
}
// A bot's binding as the native side lists it.
export interface BindingRow {
  botName?: unknown;
  botId?: unknown;
  agentId?: unknown;
}

export function evaluateRegister(result: RegisterAnswer | null | undefined, toolNames: string[]): ReadBack {
  const chrome = chromeTools(toolNames);
  if (result === null || result === undefined) return rb("error", "注册没有返回结果，无法判断状态。", chrome);
  if (result.configOnly)
    return rb(
      "config-only",
      "配置里已授权（回读通过）。工具在该机器人自己的回合里生效；本页无法从默认机器人视角验证它是否真的加载。",
      chrome,
    );
  if (chrome.length > 0) return rb("enabled", `已启用：${chrome.length} 个浏览器工具可见。`, chrome);
  return rb(
    "written-needs-restart",
    "配置已写入，但运行时还没加载它（/api/tools 里没有 chrome__*）。重启运行时才生效 —— 现在还不算启用。",
    chrome,
  );
}

export function evaluateUnregister(removed: unknown, toolNames: string[]): ReadBack {
  const chrome = chromeTools(toolNames);
  if (chrome.length === 0)
    return rb("gone", removed ? "已从配置移除，回读确认不可见。" : "配置里本来就没有，回读确认不可见。", chrome);
  return rb(
    "still-visible",
    `配置已移除，但运行时仍能看到 ${chrome.length} 个 chrome__* 工具 —— 重启后才会消失。`,
    chrome,
  );
}

export type ToolState = "registered" | "service-removed" | "not-authorized" | "unknown";

// A grant alone is no registration: the program's own tool servers grant the browser
// bundle to the main agent on every home. Removed means a server was there and is gone.
export function agentToolState(s: AgentToolStatus | null | undefined): ToolState {
  if (!s) return "unknown";
  if (s.granted && s.serverPresent) return "registered";
  if (s.granted && s.everRegistered) return "service-removed";
  return "not-authorized";
}

export function agentToolView(s: AgentToolStatus | null | undefined): {
  state: ToolState;
  label: string;
  hint: string;
  canRegister: boolean;
  // 撤销 is offered for what a registration gave, never for a grant nobody made here.
  canRevoke: boolean;
} {
  const state = agentToolState(s);
  if (state === "registered")
    return { state, label: "已注册", hint: "这台机器人已经能用浏览器工具。", canRegister: false, canRevoke: true };
  if (state === "service-removed")
    return {
      state,
      label: "已授权，但服务已被移除（需重新注册）",
      hint: "重新注册可恢复；授权本身还在，收不回来 —— 要真正收回授权请告诉我。",
      canRegister: true,
      canRevoke: true,
    };
  if (state === "not-authorized")
    return {
      state,
      label: "未注册",
      hint: s?.serverPresent
        ? "服务已装，这台机器人还没授权。点「注册」给它开通。"
        : "这台机器人还没授权，本机也还没注册过浏览器工具服务。",
      canRegister: true,
      canRevoke: false,
    };
  return { state, label: "状态未读到", hint: "配置读取失败，请刷新。", canRegister: false, canRevoke: false };
}

export function botChoices(
  bindings: (BindingRow | null | undefined)[],
): { label: string; agent: string; botId: string }[] {
  const named = (Array.isArray(bindings) ? bindings : []).filter(
    (b): b is BindingRow & { botName: string } => typeof b?.botName === "string" && Boolean(b.botName.trim()),
  );
  const count = new Map<string, number>();
  for (const b of named) count.set(b.botName.trim(), (count.get(b.botName.trim()) ?? 0) + 1);
  return named.map((b) => {
    const name = b.botName.trim();
    const id = String(b.botId ?? "");
    const tail = id.match(/\d{4}$/)?.[0] ?? id.slice(-4);
    return {
      label: (count.get(name) ?? 0) > 1 ? `${name}（${tail}）` : name,
      agent: String(b.agentId ?? "").replace(/^(ostrelai|harrowen)\//, ""),
      botId: id,
    };
  });
}

export function createChromeController(deps: {
  bridgeStatus: () => Promise<BridgeStatus>;
  toolNames: () => Promise<string[]>;
  tabs?: () => Promise<number>;
  register: () => Promise<RegisterAnswer | null | undefined>;
  unregister: () => Promise<unknown>;
  restartRuntime: () => Promise<unknown>;
}) {
  const calls = { register: 0, unregister: 0, restart: 0 };
  const refresh = async () => {
    const [status, names] = await Promise.all([deps.bridgeStatus(), deps.toolNames()]);
    const tabs = deps.tabs ? await deps.tabs().catch(() => undefined) : undefined;
    const chrome = chromeTools(names);
    const readBack =
      chrome.length > 0
        ? rb("enabled", `已启用：${chrome.length} 个浏览器工具可见。`, chrome)
        : rb("gone", "运行时里看不到 chrome__* 工具（未注册，或还没重启加载）。", chrome);
    return { view: bridgeView(status, tabs), readBack };
  };
  return {
    calls,
    mount: refresh,
    refresh,
    async register() {
      calls.register++;
      const r = await deps.register();
      return evaluateRegister(r, await deps.toolNames());
    },
    async unregister() {
      calls.unregister++;
      const removed = await deps.unregister();
      return evaluateUnregister(removed, await deps.toolNames());
    },
    async restart() {
      calls.restart++;
      return deps.restartRuntime();
    },
  };
}

export const chromeBridgeStatus = () => invoke("chrome_bridge_status");
export const mcpToolNames = async () => chromeTools(await invoke("mcp_tools_with_prefix"));
export const mcpRegisterChrome = (agent: string) => invoke("mcp_register_chrome", { agent });
export const mcpUnregisterChrome = () => invoke("mcp_unregister_chrome");
export const mcpChromeStatus = (agent: string) => invoke("mcp_chrome_status", { agent });
export const mcpRevokeChrome = (agent: string) => invoke("mcp_revoke_chrome", { agent });
export const bindingList = () => invoke("binding_list");

export const createShellChromeController = (agent: string) =>
  createChromeController({
    bridgeStatus: chromeBridgeStatus,
    toolNames: mcpToolNames,
    register: () => mcpRegisterChrome(agent),
    unregister: mcpUnregisterChrome,
    restartRuntime: () => mcpRegisterChrome(agent),
  });
