// Which operation-bar button is lit, where a switch lands and where a hover tip goes.
import { isCategory, type Channel, type DmChannel, type Server } from "../store/types";
import { channelName } from "../store/channelTree";

export type BarKey = "supervisor" | "groups" | "messages" | "work" | "user";
export interface BarButton {
  key: BarKey;
  title: string;
  active: boolean;
  disabled: boolean;
}

export function isOnMessagesPage(s: {
  dmMode: boolean;
  workbenchOpen: boolean;
  workOpen: boolean;
  settingsOpen: boolean;
}): boolean {
  return s.dmMode && !s.workbenchOpen && !s.workOpen && !s.settingsOpen;
}

export function operationBarButtons(s: {
  hasSupervisor: boolean;
  dmMode: boolean;
  settingsOpen: boolean;
  workbenchOpen: boolean;
  workOpen: boolean;
}): BarButton[] {
  return [
    {
      key: "supervisor",
      title: s.hasSupervisor ? "总管" : "未找到本机总管",
      active: s.workbenchOpen && !s.settingsOpen,
      disabled: !s.hasSupervisor,
    },
    {
      key: "groups",
      title: "群组",
      active: !s.dmMode && !s.settingsOpen && !s.workbenchOpen && !s.workOpen,
      disabled: false,
    },
    { key: "messages", title: "消息", active: isOnMessagesPage(s), disabled: false },
    { key: "work", title: "工作", active: s.workOpen && !s.settingsOpen && !s.workbenchOpen, disabled: false },
    { key: "user", title: "设置", active: s.settingsOpen, disabled: false },
  ];
}

export function flattenChannels(server: Server | null | undefined): Channel[] {
  if (!server) return [];
  const out: Channel[] = [];
  for (const c of server.channels ?? []) {
    if (Array.isArray(c.channels)) out.push(...c.channels.filter((x) => !isCategory(x)));
    else if (!isCategory(c)) out.push(c);
  }
  return out;
}

export interface NavInput {
  currentServerId: string | null;
  lastCommunityChannelId: string | null;
  lastDMChannelId: string | null;
  servers: Server[];
  dmChannels: DmChannel[];
  groupChannels: DmChannel[];
}

export function navTarget(place: "groups" | "messages", s: NavInput): { dmMode: boolean; channelId: string | null } {
  if (place === "groups") {
    const server = s.servers.find((x) => x.id === s.currentServerId) ?? s.servers[0];
    const list = flattenChannels(server);
    const kept = list.find((c) => c.id === s.lastCommunityChannelId);
    return { dmMode: false, channelId: kept?.id ?? list[0]?.id ?? null };
  }
  const list = [...s.dmChannels, ...s.groupChannels].sort((a, b) => (b.lastMessageAt ?? 0) - (a.lastMessageAt ?? 0));
  const kept = list.find((c) => c.id === s.lastDMChannelId);
  return { dmMode: true, channelId: kept?.id ?? list[0]?.id ?? null };
}

// What a press of 群组 or 消息 does to the chat column: the mode, the channel shown (none
// when the place has none, so the header and the composer never name different channels)
// and what is remembered of the place left; null when the press changes nothing. 消息 on
// the messages page stays there: switching the mode alone would leave its channel behind.
export interface ChatPlaceInput extends NavInput {
  dmMode: boolean;
  currentChannelId: string | null;
  workbenchOpen: boolean;
  workOpen: boolean;
  settingsOpen: boolean;
}
export interface ChatPlaceChange {
  dmMode: boolean;
  channelId: string | null;
  remember: { lastDMChannelId?: string | null; lastCommunityChannelId?: string | null };
}

export function chatPlaceChange(place: "groups" | "messages", s: ChatPlaceInput): ChatPlaceChange | null {
  if (place === "messages" && isOnMessagesPage(s)) return null;
  const remember =
    place === "groups"
      ? s.dmMode
        ? { lastDMChannelId: s.currentChannelId }
        : {}
      : s.dmMode
        ? {}
        : { lastCommunityChannelId: s.currentChannelId };
  return { ...navTarget(place, s), remember };
}

// The channel the chat column's heading names, which alone its messages and composer may
// be of: on the workbench and on 消息 a listed conversation, on 群组 a community's channel.
// None when the current channel belongs to another place, or to no list of this account.
export interface HeadedInput {
  workbenchOpen: boolean;
  dmMode: boolean;
  currentChannelId: string | null;
  servers: Server[];
  dmChannels: DmChannel[];
  groupChannels: DmChannel[];
}

export function headedChannel(s: HeadedInput): string | null {
  const id = s.currentChannelId;
  if (!id) return null;
  if (s.workbenchOpen) return s.dmChannels.some((d) => d.id === id) ? id : null;
  if (s.dmMode) return [...s.dmChannels, ...s.groupChannels].some((c) => c.id === id) ? id : null;
  return channelName(s.servers, id) === null ? null : id;
}

// The channel a send from the composer goes to: the composer's own, and only while the
// heading names it; none otherwise, so nothing goes where the screen does not show.
export function sendChannel(composer: string | null, s: HeadedInput): string | null {
  return composer !== null && composer === headedChannel(s) ? composer : null;
}

// Where a place with no current channel lands once its lists are in: the target a press of
// its button would pick. None on the workbench or the work page, or with a channel current.
export function placeLanding(
  s: NavInput & { dmMode: boolean; currentChannelId: string | null; workbenchOpen: boolean; workOpen: boolean },
): string | null {
  if (s.currentChannelId || s.workbenchOpen || s.workOpen) return null;
  return navTarget(s.dmMode ? "messages" : "groups", s).channelId;
}

export interface Rect {
  left: number;
  top: number;
  bottom: number;
  width: number;
}

export function computeTipPosition(
  anchor: Rect,
  tip: { width: number; height: number },
  viewport: { width: number; height: number },
  gap = 8,
  margin = 8,
) {
  const low = margin + tip.width / 2;
  const high = Math.max(low, viewport.width - margin - tip.width / 2);
  const left = Math.min(Math.max(anchor.left + anchor.width / 2, low), high);
  const above = anchor.top - tip.height - gap;
  const placement = above >= margin ? "top" : "bottom";
  let top = placement === "top" ? above : anchor.bottom + gap;
  top = Math.min(Math.max(top, margin), Math.max(margin, viewport.height - tip.height - margin));
  return { left, top, placement };
}

export function rectOf(el: Element): Rect {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, bottom: r.bottom, width: r.width };
}

export function isOffscreen(r: Rect, width: number, height: number): boolean {
  return r.bottom < 0 || r.top > height || r.left + r.width < 0 || r.left > width;
}
