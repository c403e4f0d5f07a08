// The page's colour theme: the stored 主题 choice (深色/浅色/系统) as data-theme on the
// document root, where theme.css keys its named colours. It is set from the stored record
// before the first screen draws, so a light choice never shows a dark frame first, and
// 系统 follows the engine's prefers-color-scheme, also when it changes while the program runs.
import { PERSIST_KEY } from "../store/persist";

export type ThemeName = "dark" | "light";

export const SYSTEM_THEME = "系统";
const DARK_QUERY = "(prefers-color-scheme: dark)";

// What a stored choice draws; anything unknown (an older record, a typo) stays dark.
export function themeFor(choice: unknown, systemDark: boolean): ThemeName {
  if (choice === "浅色") return "light";
  if (choice === SYSTEM_THEME) return systemDark ? "dark" : "light";
  return "dark";
}

// The stored choice, read straight from browser storage: the store may not be made yet.
export function storedThemeChoice(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): unknown {
  try {
    const raw = storage?.getItem(PERSIST_KEY);
    if (!raw) return undefined;
    return (JSON.parse(raw) as { state?: { appearance?: { theme?: unknown } } })?.state?.appearance?.theme;
  } catch {
    return undefined;
  }
}

interface ThemeTarget {
  root: HTMLElement;
  media: Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener"> | null;
}

// Keeps the root's data-theme in step with a choice; `set` takes a new choice, `stop` lets go
// of the desktop's preference.
export function themeKeeper({ root, media }: ThemeTarget, choice: unknown) {
  let current = choice;
  const apply = () => {
    root.dataset.theme = themeFor(current, media?.matches ?? true);
    // For the native side's record: a window that follows the desktop asks it at the next start.
    if (current === SYSTEM_THEME) root.dataset.themeFollows = "desktop";
    else delete root.dataset.themeFollows;
  };
  media?.addEventListener("change", apply);
  apply();
  return {
    set(next: unknown) {
      if (next === current) return;
      current = next;
      apply();
    },
    stop() {
      media?.removeEventListener("change", apply);
    },
  };
}

let keeper: ReturnType<typeof themeKeeper> | null = null;

// What the native side keeps of the drawn theme: the theme, and whether the choice follows
// the desktop (系统), in which case the next start's window wears what the desktop then asks for.
export interface WindowLook {
  theme: ThemeName;
  system: boolean;
}

// Hands each look drawn to `record`, once per change (the first at once): the native side
// reads the last one kept to give the next start's window its background before the page
// has drawn.
export function recordDrawnTheme(root: HTMLElement, record: (look: WindowLook) => void) {
  let last: string | undefined;
  const look = () => {
    const drawn: WindowLook = {
      theme: root.dataset.theme === "light" ? "light" : "dark",
      system: root.dataset.themeFollows === "desktop",
    };
    const key = `${drawn.theme} ${drawn.system}`;
    if (key === last) return;
    last = key;
    record(drawn);
  };
  look();
  const watch = new MutationObserver(look);
  watch.observe(root, { attributes: true, attributeFilter: ["data-theme", "data-theme-follows"] });
  return () => watch.disconnect();
}

// Called once by the entry module before anything renders.
export function startTheme() {
  if (keeper || typeof document === "undefined") return;
  const media = typeof matchMedia === "function" ? matchMedia(DARK_QUERY) : null;
  keeper = themeKeeper({ root: document.documentElement, media }, storedThemeChoice());
  // Another window of the program (the canvas window, or the main one) changed the choice.
  addEventListener("storage", (e) => {
    if (e.key === PERSIST_KEY || e.key === null) keeper?.set(storedThemeChoice());
  });
}

// A choice made in this window takes effect at once.
export function followThemeChoice(choice: unknown) {
  keeper?.set(choice);
}
