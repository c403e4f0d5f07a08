// Delivering a hand-over into the agent's direct message as the signed-in user, and the
// job list that records each one and follows it.
import { api as companion } from "../../api/client";
import { resolveWorkbenchSupervisorDm } from "../../chat/DmList";
import { useStore } from "../../store/store";
import { readLocalBotAliasMap } from "../../bots/supervisors";
import type { WorkApi } from "../client";
import { errorText } from "../client";
import { deliveryErrorMessage, isBotReply, writeLastAssignee, type Job, type ReplyMessage } from "./rules";
import type { DmChannel } from "../../store/types";

export type Delivery =
  { ok: true; channelId: string; messageId: string | null } | { ok: false; channelId?: string; error: string };

export async function resolveDmFor(
  alias: string,
): Promise<{ ok: true; channelId: string } | { ok: false; error: string }> {
  const st = useStore.getState();
  const user = st.serverUser;
  const identity = (await readLocalBotAliasMap()) ?? {};
  const r = await resolveWorkbenchSupervisorDm({
    alias,
    identity,
    dmChannels: st.dmChannels,
    initiatorId: user ? String(user.id) : null,
    createDM: (a, b) => companion.createDM(a, b),
  });
  if (!r.ok) return { ok: false, error: r.message };
  if (r.created && !useStore.getState().dmChannels.some((d) => d.id === r.channelId)) {
    const entry: DmChannel = {
      id: r.channelId,
      friendId: r.botId,
      friendName: r.channel?.friendName || alias,
      avatar: r.channel?.avatar,
      unreadCount: 0,
      member_count: 2,
    };
    useStore.getState().setDmChannels([entry, ...useStore.getState().dmChannels]);
  }
  return { ok: true, channelId: r.channelId };
}

export async function deliverViaDm({ alias, content }: { alias: string; content: string }): Promise<Delivery> {
  const user = useStore.getState().serverUser;
  if (!user?.id) return { ok: false, error: "还没有登录（拿不到发送者 id）" };
  const dm = await resolveDmFor(alias);
  if (!dm.ok) return { ok: false, error: dm.error };
  try {
    const sent = (await companion.sendMessage(dm.channelId, {
      content,
      sender_id: String(user.id),
      sender_name: user.username ?? (user.name as string | undefined) ?? "",
      sender_type: "user",
    })) as { id?: unknown; data?: { id?: unknown } } | null;
    const id = sent?.id ?? sent?.data?.id ?? null;
    return { ok: true, channelId: dm.channelId, messageId: id === null ? null : String(id) };
  } catch (e) {
    return { ok: false, channelId: dm.channelId, error: deliveryErrorMessage(e) };
  }
}

export interface SendInput {
  jobId: string;
  alias: string;
  text: string;
  projectId: string;
  projectName: string;
  createdAt?: string;
}

// The page's list of work jobs for the selected project.
export class JobList {
  jobs: Job[] = [];
  private listeners = new Set<() => void>();
  constructor(
    private deps: {
      api: WorkApi;
      deliver: (a: { alias: string; content: string }) => Promise<Delivery>;
      toast: (text: string, type?: "error" | "success" | "info") => void;
      now?: () => number;
    },
  ) {}
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  getSnapshot = () => this.jobs;
  set(jobs: Job[]) {
    this.jobs = jobs;
    for (const l of this.listeners) l();
  }
  private now() {
    return this.deps.now ? this.deps.now() : Date.now();
  }
  replace(job: Job) {
    this.set([job, ...this.jobs.filter((j) => j.id !== job.id)]);
  }
  patch(id: string, job: Partial<Job>) {
    this.set(this.jobs.map((j) => (j.id === id ? { ...j, ...job } : j)));
  }

  async load(projectId: string | null) {
    try {
      const list = await this.deps.api.listJobs?.(projectId);
      if (Array.isArray(list)) this.set(list);
    } catch {
      // tried again when the selection changes
    }
  }

  async sendOne(input: SendInput): Promise<boolean> {
    const nowIso = new Date(this.now()).toISOString();
    const base: Job = {
      id: input.jobId,
      projectId: input.projectId,
      projectName: input.projectName,
      alias: input.alias,
      channelId: "",
      messageId: null,
      state: "sent",
      handoverText: input.text,
      ticketId: null,
      error: null,
      createdAt: input.createdAt ?? nowIso,
      updatedAt: nowIso,
    };
    this.replace(base);
    const d = await this.deps.deliver({ alias: input.alias, content: input.text });
    const record = {
      id: input.jobId,
      projectId: input.projectId,
      projectName: input.projectName,
      alias: input.alias,
      handoverText: input.text,
    };
    if (d.ok) {
      const local = { ...base, channelId: d.channelId, messageId: d.messageId };
      try {
        const stored = (await this.deps.api.addJob!({
          ...record,
          channelId: d.channelId,
          messageId: d.messageId,
        })) as Job | null;
        this.replace(stored && stored.id ? stored : local);
      } catch (e) {
        this.deps.toast(`派活已发出，但没记进库：${errorText(e)}`, "error");
        this.replace(local);
      }
      writeLastAssignee(input.alias);
      this.deps.toast(`已交给 ${input.alias}`, "success");
      return true;
    }
    const error = d.error || "发送失败";
    const channelId = d.channelId ?? "";
    try {
      await this.deps.api.addJob!({ ...record, channelId, messageId: null });
      const stored = (await this.deps.api.updateJob!(input.jobId, { state: "failed", error })) as Job | null;
      this.replace(
        stored && stored.id
          ? stored
          : { ...base, channelId, state: "failed", error, updatedAt: new Date(this.now()).toISOString() },
      );
    } catch {
      this.replace({ ...base, channelId, state: "failed", error, updatedAt: new Date(this.now()).toISOString() });
    }
    return false;
  }

  // A sent job whose channel holds the bot's reply is accepted, here and in the library.
  acceptFrom(messagesByChannel: Record<string, ReplyMessage[]>, botIdOf: (alias: string) => string | null) {
    for (const job of this.jobs) {
      if (job.state !== "sent" || job.error || !job.channelId) continue;
      const list = messagesByChannel[job.channelId] ?? [];
      const t = new Date(job.createdAt).getTime();
      if (!list.some((m) => isBotReply(m, botIdOf(job.alias), t))) continue;
      this.patch(job.id, { state: "accepted" });
      void this.deps.api.updateJob?.(job.id, { state: "accepted" })?.then(
        (stored) => {
          const row = stored as Partial<Job> | null;
          if (row?.id) this.patch(job.id, row);
        },
        () => {},
      );
    }
  }
}
