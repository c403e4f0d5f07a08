// The shared steps of creating a bot: the alias rule, the agent's identity text, the local
// agent with its runtime restart, and undoing a half-created bot at the service.
import { type Invoke, invoke as shellInvoke } from "../shell/shell";
import { restartRuntimeAndReconnect } from "../runtime/restart";

export type { Invoke };
const defaultInvoke: Invoke = shellInvoke;

export const ALIAS_RULE = /^[a-z][a-z0-9_]{0,31}$/;
export const ROLLBACK_TRIES = 2;
export const ROLLBACK_GAP_MS = 2000;

export function aliasProblem(alias: string | null | undefined): string | undefined {
  const a = String(alias ?? "");
  if (!a) return "别名不能为空";
  if (!ALIAS_RULE.test(a)) return "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符";
  return undefined;
}

export function buildIdentityContent(text: string | null | undefined, name: string): string {
  const nameLine = `- **Name:** ${name}`;
  const t = String(text ?? "");
  if (!t.trim()) return `# IDENTITY.md - ${name}\n\n${nameLine}\n`;
  const lines = t.split("\n");
  const at = lines.findIndex((l) => l.startsWith("- **Name:**"));
  if (at >= 0) {
    lines[at] = nameLine;
    return lines.join("\n");
  }
  if (lines.length >= 2 && /^[ \t]*#/.test(lines[0]) && lines[1].trim() === "") {
    return [lines[0], "", nameLine, ...lines.slice(2)].join("\n");
  }
  return `${nameLine}\n\n${t}`;
}

// The error's text as the page shows errors (a text whole, else its message, else its
// kind), with "未知错误" when none of them says anything.
export const reasonOf = (e: unknown): string => {
  if (typeof e === "string") return e.trim() ? e : "未知错误";
  if (e && typeof e === "object") {
    const { message, kind } = e as { message?: unknown; kind?: unknown };
    if (typeof message === "string" && message.trim()) return message;
    if (typeof kind === "string" && kind.trim()) return kind;
  }
  return "未知错误";
};

// Says whether the local agent exists: the caller undoes the service bot only when not.
export class AgentCreateError extends Error {
  constructor(
    message: string,
    public created: boolean,
    public step: "create" | "restart" | "category" | "identity",
  ) {
    super(message);
    this.name = "AgentCreateError";
  }
}

export function agentWorkspacePath(home: string, alias: string): string {
  const h = home.replace(/[\\/]+$/, "");
  const sep = h.includes("\\") && !h.includes("/") ? "\\" : "/";
  return [h, ".ostrelai", "config", "agents", alias, "workspace"].join(sep);
}

export interface CreateAgentArgs {
  alias: string;
  invoke?: Invoke;
  displayName?: string;
  soul?: string;
  role?: "supervisor" | "worker";
  category?: string;
  modelProvider?: string | null;
  // The agent's workspace folder, and the writing of a category package into it (the
  // supervisor packages): two steps, so a folder that cannot be found is told as such.
  workspaceDir?: (alias: string) => Promise<string>;
  applyCategory?: (category: string, dir: string) => Promise<{ written: string[] }>;
}

export async function createAgentLocally({
  alias,
  invoke = defaultInvoke,
  displayName,
  soul,
  role = "worker",
  category,
  modelProvider,
  workspaceDir,
  applyCategory,
}: CreateAgentArgs): Promise<unknown> {
  const problem = aliasProblem(alias);
  if (problem) throw new AgentCreateError(problem, false, "create");
  let result: unknown;
  try {
    result = await invoke("agents_create_with_refresh", { alias, modelProvider: modelProvider ?? undefined, role });
  } catch (e) {
    throw new AgentCreateError(reasonOf(e), false, "create");
  }
  const label = displayName?.trim() || alias;
  try {
    await restartRuntimeAndReconnect(invoke);
  } catch (e) {
    throw new AgentCreateError(
      `机器人「${label}」已创建（已完成步骤：建 agent），但重启运行时失败：${reasonOf(e)}。请在【设置 → 运行时】重启后再用。`,
      true,
      "restart",
    );
  }
  let written: string[] = [];
  if (role === "supervisor" && category?.trim()) {
    const noFolder = (message: string) =>
      new AgentCreateError(
        `机器人「${label}」已创建（已完成步骤：建 agent → 重启运行时），但找不到它的目录：${message}。已写入的类别文件：（无）。可以稍后在【设置 → 机器人】里查看这位机器人，或删除后重建。`,
        true,
        "category",
      );
    if (!workspaceDir || !applyCategory) throw noFolder("没有可用的类别写入");
    let dir: string;
    try {
      dir = await workspaceDir(alias);
    } catch (e) {
      throw noFolder(reasonOf(e));
    }
    try {
      written = (await applyCategory(category.trim(), dir)).written ?? [];
    } catch (e) {
      throw new AgentCreateError(
        `机器人「${label}」已创建（已完成步骤：建 agent → 重启运行时），但写入总管类别设定失败：${reasonOf(e)}。已写入的类别文件：（无）（失败发生在写入途中时，可能有部分文件已经落盘，可在机器人目录核对）。可以稍后在【设置 → 机器人】里查看这位机器人，或删除后重建。`,
        true,
        "category",
      );
    }
  }
  const name = displayName?.trim();
  if (name) {
    try {
      await invoke("identity_write", { alias, file: "IDENTITY.md", content: buildIdentityContent(soul ?? "", name) });
    } catch (e) {
      throw new AgentCreateError(
        `机器人「${name}」已创建（已完成步骤：建 agent → 重启运行时 → 写入总管设定包），但设置显示名字失败：${reasonOf(e)}。已写入的类别文件：${written.length ? written.join("、") : "（无）"}。显示名现在是「${alias}」，可以稍后在【设置 → 机器人 → 重命名】改。`,
        true,
        "identity",
      );
    }
  }
  return result;
}

export type RollbackOutcome =
  { kind: "rolled-back"; attempts: number } | { kind: "not-rolled-back"; attempts: number; reason: string };

export async function rollbackServerBot({
  botId,
  deleteBot,
  wait = (ms: number) => new Promise((r) => setTimeout(r, ms)),
}: {
  botId: string | null | undefined;
  botName?: string;
  deleteBot: (id: string) => Promise<unknown>;
  wait?: (ms: number) => Promise<unknown>;
}): Promise<RollbackOutcome> {
  if (!botId) return { kind: "not-rolled-back", attempts: 0, reason: "服务器没有返回 bot id，无法自动删除" };
  let reason = "";
  for (let attempt = 1; attempt <= ROLLBACK_TRIES; attempt++) {
    try {
      await deleteBot(botId);
      return { kind: "rolled-back", attempts: attempt };
    } catch (e) {
      reason = reasonOf(e);
      if (attempt < ROLLBACK_TRIES) await wait(ROLLBACK_GAP_MS);
    }
  }
  return { kind: "not-rolled-back", attempts: ROLLBACK_TRIES, reason };
}

export function buildCreateFailureMessage({
  botName,
  botId,
  reason,
  rollback,
}: {
  botName: string;
  alias?: string;
  botId?: string | null;
  reason: string;
  rollback: RollbackOutcome;
}): string {
  const head = `服务器已创建机器人「${botName}」，但本地运行时未创建成功：${reason}`;
  if (rollback.kind === "rolled-back")
    return `${head}\n\n服务器上的机器人已自动删除（共尝试 ${rollback.attempts} 次），可以直接重试。`;
  return `${head}\n\n服务器上的机器人「${botName}」未清理成功（${botId ? `bot id ${botId}` : "bot id 未知"}，${rollback.reason}）。\n\n请到网页端手动删除「${botName}」后重试，或联系支持。`;
}
