// How the kept 紧凑模式, 消息缩放 and 聊天缩放 reach the chat views: a class and two
// custom properties on the document root, which the chat style sheet reads. Set from the
// store before the first screen draws, and again whenever the choice changes.
import { DEFAULT_APPEARANCE, type Appearance, useStore } from "../../store/store";

export const SCALE_MIN = 80;
export const SCALE_MAX = 120;
export const COMPACT_CLASS = "chat-compact";

export interface ChatSizing {
  compact: boolean;
  // CSS custom property → value
  vars: Record<"--message-font-scale" | "--chat-font-scale", string>;
}

// A stored record from an older build, or one edited by hand, may hold anything: what is
// not a number in range falls back to or is held at the nearest allowed value.
const percent = (value: unknown, fallback: number): number => {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(SCALE_MAX, Math.max(SCALE_MIN, Math.round(n)));
};

export function chatSizing(stored: Partial<Appearance> | null | undefined): ChatSizing {
  const a = { ...DEFAULT_APPEARANCE, ...(stored && typeof stored === "object" ? stored : {}) };
  return {
    compact: a.compact === true,
    vars: {
      "--message-font-scale": String(percent(a.messageScale, DEFAULT_APPEARANCE.messageScale) / 100),
      "--chat-font-scale": String(percent(a.chatScale, DEFAULT_APPEARANCE.chatScale) / 100),
    },
  };
}

export function applyChatSizing(root: HTMLElement, stored: Partial<Appearance> | null | undefined) {
  const s = chatSizing(stored);
  root.classList.toggle(COMPACT_CLASS, s.compact);
  for (const [name, value] of Object.entries(s.vars)) root.style.setProperty(name, value);
}

// The store is read from browser storage when it is made, so the first call already has
// the kept choice.
export function installChatSizing(root: HTMLElement = document.documentElement): () => void {
  applyChatSizing(root, useStore.getState().appearance);
  return useStore.subscribe((state, previous) => {
    if (state.appearance !== previous.appearance) applyChatSizing(root, state.appearance);
  });
}
