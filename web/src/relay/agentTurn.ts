// Turn ownership per agent (one conversation speaks with an agent at a time, up to five
// wait), the sinks that handle a turn's frames, the watchdog that answers for a turn
// that ended without a closing frame, and the (invisible) tool-frame bookkeeping.
import type { Frame } from "./agentConnections";

export type TurnKind = "dm" | "group";
export interface TurnOwner {
  turnId: string;
  kind: TurnKind;
  channelId: string;
  botId: string;
  senderId: string;
}
export type AcquireResult =
  | { status: "running" }
  | { status: "queued"; position: number }
  | { status: "rejected"; reason: "queue_full"; limit: number };

export const QUEUE_LIMIT = 5;

interface Slot {
  owner: TurnOwner | null;
  queue: { owner: TurnOwner; run: () => Promise<unknown> | unknown }[];
  listener: (() => void) | null;
  attaching: boolean;
}

const slots = new Map<string, Slot>();
const sinks = new Map<string, (alias: string, owner: TurnOwner, frame: Frame) => void>();
let subscriber: ((alias: string) => Promise<() => void>) | null = null;
let counter = 0;

export function resetAgentTurnsForTests() {
  slots.clear();
  sinks.clear();
  subscriber = null;
  watchdog = null;
}

const slotOf = (alias: string): Slot => {
  let s = slots.get(alias);
  if (!s) {
    s = { owner: null, queue: [], listener: null, attaching: false };
    slots.set(alias, s);
  }
  return s;
};

export function newTurnId(kind: TurnKind, channelId: string): string {
  counter += 1;
  return [kind, channelId, Date.now().toString(36), String(counter)].join(":");
}

export function acquireTurn(alias: string, owner: TurnOwner, run: () => Promise<unknown> | unknown): AcquireResult {
  const slot = slotOf(alias);
  if (!slot.owner || slot.owner.turnId === owner.turnId) {
    slot.owner = owner;
    return { status: "running" };
  }
  if (slot.queue.length >= QUEUE_LIMIT) return { status: "rejected", reason: "queue_full", limit: QUEUE_LIMIT };
  slot.queue.push({ owner, run });
  return { status: "queued", position: slot.queue.length };
}

export function release(alias: string, owner?: Partial<TurnOwner> | null): TurnOwner | null {
  const slot = slots.get(alias);
  if (!slot?.owner) return null;
  if (owner && owner.turnId !== slot.owner.turnId) {
    const o = slot.owner;
    console.warn(
      `[agentTurn] ${alias} 的归属已经是 turn=${o.turnId} (${o.kind}:${o.channelId})，忽略来自 turn=${owner.turnId} (${owner.kind ?? "*"}:${owner.channelId ?? "*"}) 的 release`,
    );
    return slot.owner;
  }
  slot.owner = null;
  const next = slot.queue.shift();
  if (!next) return null;
  slot.owner = next.owner;
  void Promise.resolve()
    .then(next.run)
    .catch((e) => console.warn("[agentTurn] 队列里的下一轮执行失败:", e));
  return next.owner;
}

export const ownerOf = (alias: string): TurnOwner | null => slots.get(alias)?.owner ?? null;
export const ownedAliases = (): string[] => [...slots].filter(([, s]) => s.owner).map(([a]) => a);
// Whether a relay turn of this bot is running in this channel (its answer may come in parts).
export const botTurnRunningIn = (channelId: string, botId: string): boolean =>
  [...slots.values()].some((s) => s.owner?.channelId === channelId && s.owner?.botId === botId);
export const queueLengthOf = (alias: string): number => slots.get(alias)?.queue.length ?? 0;

// Drops the waiting turns of a channel (a stop there), keeping the others in order.
export function dropQueued(alias: string, keep: (owner: TurnOwner) => boolean): number {
  const slot = slots.get(alias);
  if (!slot) return 0;
  const before = slot.queue.length;
  slot.queue = slot.queue.filter((q) => keep(q.owner));
  return before - slot.queue.length;
}

export function setFrameSubscriber(factory: (alias: string) => Promise<() => void>) {
  if (subscriber) {
    console.warn("[agentTurn] 帧订阅工厂已注册，忽略重复注册（一个 agent 只能有一个订阅）");
    return;
  }
  subscriber = factory;
}

export async function ensureAgentListener(alias: string): Promise<boolean> {
  const slot = slotOf(alias);
  if (slot.listener || slot.attaching) return true;
  if (!subscriber) {
    console.warn("[agentTurn] 没有注册帧订阅工厂，收不到回复（应先 import dmHandler）");
    return false;
  }
  slot.attaching = true;
  try {
    slot.listener = await subscriber(alias);
    return true;
  } catch (e) {
    console.warn("[agentTurn] 挂帧订阅失败:", e);
    return false;
  } finally {
    slot.attaching = false;
  }
}

export function registerTurnSink(kind: TurnKind, handler: (alias: string, owner: TurnOwner, frame: Frame) => void) {
  sinks.set(kind, handler);
}

export function dispatchTurnFrame(alias: string, frame: Frame, owner?: TurnOwner | null) {
  const o = owner ?? ownerOf(alias);
  if (!o) {
    console.warn(`[agentTurn] ${alias} 收到没有回合归属的帧，已丢弃（不会写进任何频道）`);
    return;
  }
  const sink = sinks.get(o.kind);
  if (!sink) {
    console.warn(`[agentTurn] ${o.kind} 没有注册帧处理器，帧已丢弃（alias=${alias}）`);
    return;
  }
  sink(alias, o, frame);
}

export interface PendingTurn {
  channelId: string;
  botId: string;
  turnId: string;
  kind: TurnKind;
}
export interface InterruptSink {
  send(alias: string, channelId: string, text: string): Promise<unknown> | unknown;
  finish(alias: string, channelId: string, botId: string, turnId: string): void;
  warn(text: string): void;
}
export const INTERRUPT_TEXT =
  "任务执行中断，没有完成。可能是一次性要做的步骤太多，超出了单次上限。请让我继续，或者把任务拆成两步。";

export function createInterruptWatchdog(defaultSink: () => InterruptSink | undefined) {
  const pending = new Map<string, PendingTurn>();
  const kindSinks = new Map<string, InterruptSink>();
  return {
    begin(alias: string, channelId: string, botId: string, turnId: string, kind: TurnKind = "dm") {
      if (!pending.has(alias)) pending.set(alias, { channelId, botId, turnId, kind });
    },
    feed(alias: string, frame: Frame): boolean {
      if (frame?.type === "done" || frame?.type === "error" || frame?.type === "aborted") return pending.delete(alias);
      return false;
    },
    // `turnId` names the turn that was out when the link ended: a turn sent after that, on
    // the new link, is not the one that lost its closing frame.
    async settle(alias: string, turnId?: string): Promise<boolean> {
      const turn = pending.get(alias);
      if (!turn || (turnId !== undefined && turn.turnId !== turnId)) return false;
      pending.delete(alias);
      const sink = kindSinks.get(turn.kind) ?? defaultSink();
      sink?.warn(
        `[turnInterrupt] 回合中断：进过 streaming 但没有收到任何终止帧（agent=${alias}, kind=${turn.kind}, channel=${turn.channelId}）`,
      );
      try {
        await sink?.send(alias, turn.channelId, INTERRUPT_TEXT);
      } catch (e) {
        console.warn("[turnInterrupt] 兜底消息发送失败:", e);
      }
      sink?.finish(alias, turn.channelId, turn.botId, turn.turnId);
      return true;
    },
    clear: (alias: string) => void pending.delete(alias),
    isPending: (alias: string) => pending.has(alias),
    pendingAliases: () => [...pending.keys()],
    peek: (alias: string): PendingTurn | null => (pending.has(alias) ? { ...pending.get(alias)! } : null),
    registerInterruptSink: (kind: string, sink: InterruptSink) => void kindSinks.set(kind, sink),
    sinkOf: (kind: string) => kindSinks.get(kind),
  };
}
export type InterruptWatchdog = ReturnType<typeof createInterruptWatchdog>;

let watchdog: InterruptWatchdog | null = null;
export function getInterruptWatchdog(): InterruptWatchdog {
  if (!watchdog) {
    const made: InterruptWatchdog = createInterruptWatchdog(() => made.sinkOf("dm"));
    watchdog = made;
  }
  return watchdog;
}
export const registerInterruptSink = (kind: TurnKind, sink: InterruptSink) =>
  getInterruptWatchdog().registerInterruptSink(kind, sink);

// Tool frames are consumed here and show nothing; the counts of tool calls live with the
// work light.
export const isToolFrame = (frame: Frame) => frame?.type === "tool_call" || frame?.type === "tool_result";
const toolFrames = new Map<string, number>();
export function ingestToolFrame(channelId: string, _frame: Frame) {
  toolFrames.set(channelId, (toolFrames.get(channelId) ?? 0) + 1);
}
export function beginTurn(channelId: string) {
  toolFrames.delete(channelId);
}
export function clearToolCards(channelId: string) {
  toolFrames.delete(channelId);
}
