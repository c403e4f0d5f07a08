// One creation run shared by the template and the hand-made dialogs: service bot, local
// agent, knowledge, binding and supervisor slot, undoing what a failed step leaves behind.
import { api } from "../api/client";
import { heldListeners, type InvokeWithPlugins, invokeWithPlugins, listen as shellListen } from "../shell/shell";
import { getDeviceIdentity } from "../device/identity";
import {
  AgentCreateError,
  createAgentLocally,
  reasonOf,
  rollbackServerBot,
  buildCreateFailureMessage,
  type RollbackOutcome,
} from "./botCreation";
import {
  resolveAgentWorkspaceDir,
  supervisorApplyForCategory,
  supervisorLabelFromCategory,
  type CategoryMeta,
} from "./categoryPackages";
import { registerSupervisor, supervisorRegisterFailureMessage } from "./supervisors";
import type { BotRecord, CreatedBot, KnowledgeDoc, NewBot } from "../api/records";

interface CreateEvent {
  alias?: unknown;
  phase?: string;
}
type Invoke = InvokeWithPlugins;
const defaultInvoke: Invoke = invokeWithPlugins;

export const LOCK_MS = 180_000;
export const WAIT_NOTICE_MS = 60_000;
export const SKILL_NAME = /^[A-Za-z0-9_-]{1,64}$/;
export const STEP_LABELS = ["在服务器创建机器人", "在本地创建机器人", "绑定机器人", "刷新机器人列表"];
export const LIST_DELAY_NOTICE = "机器人已创建，列表可能稍有延迟，稍后刷新即可看到。";

const locks = new Map<string, number>();

export function acquireCreateLock(key: string, now = Date.now(), table = locks): string | undefined {
  const held = table.get(key);
  if (held !== undefined) {
    const age = now - held;
    if (age < LOCK_MS) {
      const alias = key.slice(key.indexOf(":") + 1);
      return `「${alias}」正在创建中（已 ${Math.floor(age / 1000)} 秒），请等待完成，或稍后在机器人列表确认结果。`;
    }
    console.log(`[CreateBot] 创建锁已过期，接管：${key}`);
  }
  table.set(key, now);
  return undefined;
}

export function releaseCreateLock(key: string, table = locks) {
  table.delete(key);
}

const ADVICE: Record<string, string> = {
  stop: "请重启应用后重试。",
  create: "请检查机器人别名后重试，或查看日志。",
  start: "请在【设置 → 运行时】重试启动运行时。",
  health: "请稍等片刻再试，或查看日志。",
};
export const phaseAdvice = (phase: string | null | undefined) => ADVICE[phase ?? ""] ?? "请重试。";

export function buildBindFailureMessage({
  botName,
  reason,
  rollback,
  agentCleanup,
}: {
  botName: string;
  reason: string;
  rollback: RollbackOutcome;
  agentCleanup?: string;
}) {
  const head = `机器人「${botName}」已创建，但绑定本地 agent 失败：${reason}`;
  const tail = agentCleanup ? `\n\n${agentCleanup}` : "";
  if (rollback.kind === "rolled-back")
    return `${head}\n\n已自动删除服务器上的该机器人（共尝试 ${rollback.attempts} 次），请重试创建。${tail}`;
  return `${head}\n\n服务器上的机器人「${botName}」未清理成功（${rollback.reason}）。\n\n请到网页端手动删除「${botName}」后重试，或联系支持。${tail}`;
}

type Listen = (event: string, handler: (e: { payload: unknown }) => void) => Promise<() => void>;

export function subscribeCreateEvents(
  alias: string,
  handlers: { onCreating?: () => void; onCreated?: () => void; onFailed?: (phase: string | undefined) => void },
  listen: Listen = shellListen as unknown as Listen,
): () => void {
  const held = heldListeners();
  const on = (event: string, fn: (p: CreateEvent) => void) =>
    held.keep(
      listen(event, (e) => {
        const p = e?.payload as CreateEvent | null | undefined;
        if (p?.alias === alias) fn(p);
      }),
    );
  void on("agent:creating", () => handlers.onCreating?.());
  void on("agent:created", () => handlers.onCreated?.());
  void on("agent:create-failed", (p) => handlers.onFailed?.(p.phase));
  return held.end;
}

export interface CreateRunInput {
  userId: string;
  name: string;
  alias: string;
  soul: string;
  avatar?: string;
  role: "supervisor" | "worker";
  category: string | null;
  categoryItems?: CategoryMeta[];
  knowledgeKey?: string;
  machineHash?: string;
  deviceName?: string;
}

export interface CreateRunDeps {
  invoke?: Invoke;
  createBot?: (body: Record<string, unknown>) => Promise<CreatedBot | null | undefined>;
  deleteBot?: (id: string) => Promise<unknown>;
  bindHarrowenAgent?: (body: Record<string, unknown>) => Promise<unknown>;
  getKnowledgeDocs?: (key: string) => Promise<unknown>;
  deviceIdentity?: () => Promise<{ id?: string; name?: string }>;
  wait?: (ms: number) => Promise<unknown>;
  onPhase?: (phase: number) => void;
  onNoKnowledge?: () => void;
  notify?: (message: string, type: "success" | "error" | "info" | "warning") => void;
  onSuccess: (bot: NewBot | null | undefined) => Promise<unknown>;
}

export type CreateRunResult = { ok: true; bot: NewBot | null | undefined } | { ok: false; message: string };

function pathOf(avatar: string | undefined): string | undefined {
  if (!avatar) return undefined;
  if (/^https?:\/\//i.test(avatar)) {
    try {
      return new URL(avatar).pathname;
    } catch {
      return avatar;
    }
  }
  return avatar;
}

export async function runCreate(input: CreateRunInput, deps: CreateRunDeps): Promise<CreateRunResult> {
  const invoke = deps.invoke ?? defaultInvoke;
  const notify = deps.notify ?? (() => {});
  const phase = deps.onPhase ?? (() => {});
  const deleteBot = deps.deleteBot ?? api.deleteBot;
  const lockKey = `${input.userId}:${input.alias}`;
  const held = acquireCreateLock(lockKey);
  if (held) return { ok: false, message: held };
  try {
    phase(1);
    let machineHash = input.machineHash ?? "";
    let deviceName = input.deviceName;
    if (!machineHash || deviceName === undefined) {
      try {
        const id = await (deps.deviceIdentity ?? getDeviceIdentity)();
        machineHash ||= id?.id ?? "";
        deviceName ??= id?.name;
      } catch {
        /* the service takes the bot without them */
      }
    }
    const body: Record<string, unknown> = { user_id: input.userId, name: input.name.trim() };
    const avatar = pathOf(input.avatar);
    if (avatar) body.avatar_url = avatar;
    if (input.soul.trim()) body.soul = input.soul.trim();
    if (machineHash) body.machine_hash = machineHash;
    if (deviceName) body.device_name = deviceName;
    if (input.knowledgeKey) body.knowledge_category = input.knowledgeKey;
    const created = await (deps.createBot ?? api.createBot)(body);
    const bot = created?.data && !created?.bot_id ? created.data : created;
    const botId = bot?.bot_id ? String(bot.bot_id) : "";
    phase(2);

    const warnings: string[] = [];
    try {
      await createAgentLocally({
        alias: input.alias,
        invoke,
        displayName: input.name,
        soul: input.soul,
        role: input.role,
        category: input.category ?? undefined,
        workspaceDir: (alias) => resolveAgentWorkspaceDir(alias, invoke),
        applyCategory: (category, dir) => supervisorApplyForCategory(category, dir, { invoke }),
      });
    } catch (e) {
      const exists = e instanceof AgentCreateError && e.created;
      if (!exists) {
        const rollback = await rollbackServerBot({ botId, botName: input.name, deleteBot, wait: deps.wait });
        console.log("[CreateBot] 本地创建失败");
        return {
          ok: false,
          message: buildCreateFailureMessage({
            botName: input.name,
            alias: input.alias,
            botId,
            reason: reasonOf(e),
            rollback,
          }),
        };
      }
      warnings.push(reasonOf(e));
    }

    if (input.knowledgeKey) await installKnowledge(input.alias, input.knowledgeKey, deps, invoke, notify);
    phase(3);

    try {
      await (deps.bindHarrowenAgent ?? api.bindHarrowenAgent)({
        agent_id: `harrowen/${input.alias}`,
        bot_id: botId,
        uid: input.userId,
        machine_hash: machineHash || "",
        device_name: deviceName,
      });
    } catch (e) {
      const rollback = await rollbackServerBot({ botId, botName: input.name, deleteBot, wait: deps.wait });
      let agentCleanup: string | undefined;
      try {
        await invoke("agents_delete_with_refresh", {
          alias: input.alias,
          keepWorkspace: false,
          purgeQuarantine: false,
        });
      } catch (d) {
        agentCleanup = `本地 agent「${input.alias}」删除失败：${reasonOf(d)}。请在【设置 → 机器人】里手动删除后重试。`;
      }
      console.log("[CreateBot] 绑定失败");
      return {
        ok: false,
        message: buildBindFailureMessage({ botName: input.name, reason: reasonOf(e), rollback, agentCleanup }),
      };
    }

    const reg = await registerSupervisor({
      alias: input.alias,
      name: input.name,
      botId,
      role: input.role,
      label: supervisorLabelFromCategory(input.categoryItems, input.category) ?? undefined,
      category: input.category ?? undefined,
      invoke,
    });
    if (!reg.ok && reg.skip === "backend-error") {
      console.log("[CreateBot] 总管登记失败");
      notify(supervisorRegisterFailureMessage(input.name, reg.reason), "error");
    }
    phase(4);

    const list = await deps.onSuccess(bot);
    phase(5);
    const listed = Array.isArray(list) && list.some((b: BotRecord | null | undefined) => String(b?.bot_id) === botId);
    if (!listed) {
      console.warn("[CreateBot] 新机器人不在刷新后的列表里");
      notify(LIST_DELAY_NOTICE, "success");
    }
    for (const w of warnings) notify(w, "warning");
    return { ok: true, bot };
  } catch (e) {
    const message = e && typeof e === "object" ? (e as { message?: unknown }).message : undefined;
    const m = typeof message === "string" && message;
    return { ok: false, message: m || "创建失败，请重试" };
  } finally {
    releaseCreateLock(lockKey);
  }
}

async function installKnowledge(
  alias: string,
  key: string,
  deps: CreateRunDeps,
  invoke: Invoke,
  notify: NonNullable<CreateRunDeps["notify"]>,
) {
  let docs: (KnowledgeDoc | null | undefined)[];
  try {
    const answer = await (deps.getKnowledgeDocs ?? api.getKnowledgeDocs)(key);
    docs = Array.isArray(answer) ? answer : [];
  } catch (e) {
    console.log(`[CreateBot] 知识库读取失败：${reasonOf(e)}`);
    return;
  }
  if (docs.length === 0) {
    deps.onNoKnowledge?.();
    return;
  }
  let written = 0;
  let skipped = 0;
  for (const d of docs) {
    if (!d?.code || !d?.content) continue;
    const code = String(d.code);
    if (!SKILL_NAME.test(code)) {
      // The code would become a path under the agent's skills folder: never sent.
      console.log("[CreateBot] 跳过名字不合规的知识文档");
      skipped++;
      continue;
    }
    try {
      await invoke("write_harrowen_agent_skill", { agentId: alias, skillName: code, content: String(d.content) });
      written++;
    } catch (e) {
      console.log(`[CreateBot] 知识文档未写入：${reasonOf(e)}`);
      skipped++;
    }
  }
  if (written === 0 && skipped > 0) notify(`知识库暂未安装：本机还不支持写入技能（跳过 ${skipped} 篇）`, "info");
}
