// What the DM and group relays do alike for a turn: reach the bot's agent, send it the turn
// under the interrupt watch, post back as the bot, and give the turn back when it ends.
import { api } from "../api/client";
import { invoke as shellInvoke } from "../shell/shell";
import { agentSessionOf, connectAgent, sendTo, sendWithConnectionRetry } from "./agentConnections";
import { getInterruptWatchdog, ownerOf, release, type TurnKind, type TurnOwner } from "./agentTurn";

// The agent's session, connecting first when there is none.
export async function agentSession(alias: string): Promise<string | null> {
  const r = agentSessionOf(alias);
  if (r?.connected && r.sessionId) return r.sessionId;
  return (await connectAgent(alias)).sessionId;
}

// The watch begins before the send: a quick agent's done can arrive before the send's answer,
// and a turn begun after its end would be reported interrupted at the next link end. A send
// that fails ends the watch before its error goes on.
export async function sendTurn(alias: string, owner: TurnOwner, input: string): Promise<void> {
  const watch = getInterruptWatchdog();
  watch.begin(alias, owner.channelId, owner.botId, owner.turnId, owner.kind);
  try {
    await sendWithConnectionRetry(alias, (id) => sendTo(alias, input, id));
  } catch (e) {
    watch.clear(alias);
    throw e;
  }
}

// The token the bot posts with, from this device's bot identities; `keys` says which bots it has.
export async function botToken(alias: string): Promise<{ token: string | null; keys: string[] }> {
  try {
    const v: unknown = await shellInvoke("read_pindle_config", { key: "bot-identity" });
    const identity: Record<string, { token?: unknown } | null> =
      v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, { token?: unknown } | null>) : {};
    const token = identity?.[alias]?.token;
    return { token: typeof token === "string" && token ? token : null, keys: Object.keys(identity) };
  } catch {
    return { token: null, keys: [] };
  }
}

export const missingTokenText = (alias: string, channelId: string, keys: string[]) =>
  `bot-identity.json 里没有 ${alias} 的 token（频道 ${channelId}），现有 key: ${keys.length ? keys.join(", ") : "(空)"}`;

// Posts the reply under the bot's own token; false, with the reason logged under `tag`, when
// the bot has no token here or the post fails. The mentions are read only once there is a token.
export async function postAsBot(
  tag: string,
  what: string,
  alias: string,
  channelId: string,
  text: string,
  kind: TurnKind,
  mentions: () => string[] = () => [],
): Promise<boolean> {
  const { token, keys } = await botToken(alias);
  if (!token) {
    console.warn(`[${tag}] ${missingTokenText(alias, channelId, keys)}`);
    return false;
  }
  try {
    await api.sendBotMessage(token, channelId, text, kind, mentions());
    return true;
  } catch (e) {
    console.warn(`[${tag}] ${what} failed:`, e);
    return false;
  }
}

// Gives the turn back: the one named, or else the channel's own turn of that kind; false when
// there was none to give back.
export function releaseTurn(alias: string, kind: TurnKind, channelId: string, turnId?: string | null): boolean {
  const owner = ownerOf(alias);
  if (turnId) release(alias, { turnId, kind, channelId });
  else if (owner && owner.kind === kind && owner.channelId === channelId) release(alias, owner);
  else return false;
  return true;
}
