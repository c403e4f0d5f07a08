// The page's layer over the chat bridge: one connection record per agent alias, connect
// with a wait while a handshake is busy, sends inside a retry window, frames by agent.
import {
  type ArgsOf,
  type CommandName,
  type Invoke,
  type ResultOf,
  invoke as shellInvoke,
  listen,
} from "../shell/shell";
import { testSeam } from "./testSeams";
import { afterRuntimeRestart } from "../runtime/restart";

export type Frame = Record<string, unknown>;

// The chat link's state as the "bq:state" event carries it.
export interface ChatStatePayload {
  state?: string;
  attempt?: number;
  agent?: string;
  serverSessionId?: string | null;
  error?: { kind?: string; message?: string; hint?: string };
  clientMsgId?: string;
  content?: string;
}

export interface ConnectionRecord {
  agent: string;
  sessionId: string | null;
  connected: boolean;
}

export const CONNECT_BUSY_WINDOW_MS = 8000;
export const CONNECT_BUSY_STEP_MS = 120;
export const SEND_RETRY_WINDOW_MS = 8000;
export const SEND_RETRY_STEP_MS = 150;
const RETRYABLE = new Set(["not-ready", "busy", "closed", "connect"]);

const records = new Map<string, ConnectionRecord>();
const aliasOfSession = new Map<string, string>();
const inFlight = new Map<string, Promise<ConnectionRecord>>();

export function resetAgentConnectionsForTests() {
  records.clear();
  aliasOfSession.clear();
  inFlight.clear();
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export const invoke: Invoke = <K extends CommandName>(command: K, ...args: ArgsOf<K>): Promise<ResultOf<K>> => {
  const seam = testSeam<(cmd: string, args: unknown) => Promise<ResultOf<K>>>("__BQ_INVOKE__");
  if (typeof seam === "function") return Promise.resolve(seam(command, args[0] ?? {}));
  return shellInvoke(command, ...args);
};

export const errorKind = (e: unknown): string | undefined =>
  e && typeof e === "object" && "kind" in e && typeof e.kind === "string" ? e.kind : undefined;
export const isRetryable = (e: unknown) => RETRYABLE.has(errorKind(e) ?? "");

export async function invokeConnect(alias: string, sessionId: string | null = null): Promise<ResultOf<"bq_connect">> {
  const started = Date.now();
  for (;;) {
    try {
      return await invoke("bq_connect", { agent: alias, sessionId: sessionId ?? null });
    } catch (e) {
      if (errorKind(e) !== "busy" || Date.now() - started >= CONNECT_BUSY_WINDOW_MS) throw e;
      console.log(`[bqAgents] ${alias} 握手还在进行（busy），等待后重试`);
      await sleep(CONNECT_BUSY_STEP_MS);
    }
  }
}

function remember(alias: string, sessionId: string | null): ConnectionRecord {
  const record = { agent: alias, sessionId, connected: true };
  records.set(alias, record);
  if (sessionId) {
    const first = aliasOfSession.get(sessionId);
    if (first && first !== alias)
      console.warn(`[bqAgents] sessionId ${sessionId} 同时出现在 ${first} 和 ${alias}，以先来的为准`);
    else aliasOfSession.set(sessionId, alias);
  }
  return record;
}

export async function connectOnce(alias: string, sessionId: string | null = null): Promise<ConnectionRecord> {
  const answer = await invokeConnect(alias, sessionId);
  const sid = typeof answer?.serverSessionId === "string" && answer.serverSessionId ? answer.serverSessionId : null;
  if (!sid) console.warn(`[bqAgents] connectAgent(${alias}) 没拿到 serverSessionId，该 agent 的帧暂时无法分流`);
  return remember(alias, sid);
}

export function connectAgent(alias: string, sessionId: string | null = null): Promise<ConnectionRecord> {
  const running = inFlight.get(alias);
  if (running) return running;
  const attempt = connectOnce(alias, sessionId).finally(() => inFlight.delete(alias));
  inFlight.set(alias, attempt);
  return attempt;
}

// The bridge's own state changes keep the records honest: a new session id on
// "connected", not connected on "disconnected"/"failed" (so the next turn reconnects and
// a stop never aborts a dead session).
export function applyBridgeState(payload: { agent?: string; state?: string; serverSessionId?: string | null }) {
  const alias = typeof payload?.agent === "string" ? payload.agent : "";
  if (!alias) return;
  if (payload.state === "connected") {
    const sid = typeof payload.serverSessionId === "string" && payload.serverSessionId ? payload.serverSessionId : null;
    const old = records.get(alias);
    if (old?.sessionId && old.sessionId !== sid && aliasOfSession.get(old.sessionId) === alias)
      aliasOfSession.delete(old.sessionId);
    if (sid && aliasOfSession.get(sid) && aliasOfSession.get(sid) !== alias) aliasOfSession.delete(sid);
    remember(alias, sid ?? old?.sessionId ?? null);
  } else if (payload.state === "disconnected" || payload.state === "failed") {
    const old = records.get(alias);
    if (old) records.set(alias, { ...old, connected: false });
  }
}

// A queued message that the native side gave up on after a failed write: it is never sent
// again by itself (it may have reached the agent), so the user is told to resend it.
export function droppedMessageNotice(
  payload: { state?: string; agent?: string; content?: string } | null | undefined,
): string | null {
  if (payload?.state !== "dropped") return null;
  const agent = typeof payload.agent === "string" && payload.agent ? payload.agent : "智能体";
  const text = typeof payload.content === "string" ? payload.content.trim().replace(/\s+/g, " ") : "";
  const preview = text ? `「${[...text].length > 30 ? [...text].slice(0, 30).join("") + "…" : text}」` : "";
  return `发给 ${agent} 的消息${preview}没有发出：连接中断，不会自动重发，请重新发送`;
}

// After a runtime restart no session of before is alive.
export function markAllDisconnected() {
  for (const [alias, r] of records) records.set(alias, { ...r, connected: false });
}
afterRuntimeRestart("drop", markAllDisconnected);

export const agentSessionOf = (alias: string): ConnectionRecord | null => records.get(alias) ?? null;
export const agentOfSession = (sessionId: string): string | null => aliasOfSession.get(sessionId) ?? null;

export function newClientMsgId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}-${tail}`;
}

export function sendTo(alias: string, content: string, clientMsgId?: string): Promise<ResultOf<"bq_send">> {
  if (!records.has(alias)) {
    return Promise.reject({
      kind: "not-ready",
      message: `还没有连接 ${alias}`,
      hint: `先调用 connectAgent('${alias}')。`,
    });
  }
  return invoke("bq_send", { agent: alias, content, clientMsgId: clientMsgId ?? newClientMsgId() });
}

function retryWindow(): number {
  const v = testSeam<number>("__BQ_SEND_RETRY_WINDOW_MS__");
  return typeof v === "number" && v > 0 ? v : SEND_RETRY_WINDOW_MS;
}

export async function sendWithConnectionRetry<T>(
  alias: string,
  send: (clientMsgId: string) => Promise<T>,
  clientMsgId: string = newClientMsgId(),
): Promise<T> {
  const started = Date.now();
  const window = retryWindow();
  for (;;) {
    try {
      return await send(clientMsgId);
    } catch (e) {
      if (!isRetryable(e) || Date.now() - started >= window) throw e;
      await sleep(SEND_RETRY_STEP_MS);
      if (!records.get(alias)?.connected) {
        try {
          await connectAgent(alias);
        } catch (err) {
          console.warn("[bqAgents] 补发前的重连失败，继续等窗口:", err);
        }
      }
      console.log("[bqAgents] 连接未就绪，消息留在重试队列:", errorKind(e));
    }
  }
}

// The daemon's answer to an abort: {status, unknownStatus}.
export interface AbortAnswer {
  status?: string;
  unknownStatus?: boolean;
}

export async function abortAgent(alias: string): Promise<AbortAnswer | null> {
  const record = records.get(alias);
  if (!record?.sessionId || !record.connected) return null;
  return (await invoke("bq_abort", { agent: alias, serverSessionId: record.sessionId })) as AbortAnswer | null;
}

type FrameListener = (frame: Frame) => void;
const frameListeners = new Set<FrameListener>();
let frameSource: Promise<void> | null = null;

function dispatchFrame(frame: Frame) {
  for (const l of [...frameListeners]) l(frame);
}

function ensureFrameSource(): Promise<void> {
  if (frameSource) return frameSource;
  const seam = testSeam<(event: string, cb: (payload: Frame) => void) => unknown>("__BQ_LISTEN__");
  if (typeof seam === "function") {
    seam("bq:frame", (payload) => dispatchFrame(payload));
    frameSource = Promise.resolve();
  } else {
    frameSource = listen<Frame>("bq:frame", (e) => dispatchFrame(e.payload)).then(
      () => undefined,
      (e) => {
        frameSource = null;
        throw e;
      },
    );
  }
  return frameSource;
}

export async function onFrameFor(alias: string, handler: (frame: Frame) => void): Promise<() => void> {
  const listener: FrameListener = (frame) => {
    if (!frame || typeof frame.agent !== "string" || !frame.agent) {
      console.warn("[bqAgents] 收到无 agent 字段的帧，已丢弃");
      return;
    }
    if (frame.agent !== alias) return;
    handler(frame);
  };
  frameListeners.add(listener);
  try {
    await ensureFrameSource();
  } catch (e) {
    frameListeners.delete(listener);
    throw e;
  }
  return () => frameListeners.delete(listener);
}

export function resetFrameSourceForTests() {
  frameListeners.clear();
  frameSource = null;
}

export const isAbortedFrame = (frame: Frame) => frame?.type === "aborted";
export const doneTextOf = (frame: Frame): string | null =>
  frame?.type === "done" && typeof frame.full_response === "string" ? frame.full_response : null;

// Every relayed turn names its sender, so the agent never takes a stranger for its owner.
export function senderPrefixFor(senderId: string, senderType?: string): string {
  if (senderType === "bot") return `[发送者：机器人 ${senderId}（不是人类用户）]\n`;
  return "";
}

export function extractMentionIds(text: string): string[] {
  const out: string[] = [];
  for (const m of String(text ?? "").matchAll(/(?<![A-Za-z0-9@])@(\d{6}|\d{9})(?!\d)/g))
    if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

export function mergeMentionIds(text: string, senderId: string, selfBotId: string): string[] {
  const out: string[] = [];
  for (const id of [senderId, ...extractMentionIds(text)]) {
    if (!id || id === selfBotId || out.includes(id)) continue;
    out.push(id);
  }
  return out;
}
