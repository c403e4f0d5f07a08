import { useEffect, useState } from "react";
import { contract, invoke } from "../shell/shell";
import { closeWindow, minimize, toggleMaximize } from "../shell/window";
import { api } from "../api/client";
import type { UserXp } from "../api/records";
import { getLevelInfo, titleMark } from "../lib/level";
import { useStore } from "../store/store";
import { useAppStore } from "../store/app";
import { Button } from "../widgets/Button";

const dragRegion = { [contract.dragRegionAttribute]: "" };

// Each five levels' colours, from start to end.
export const LEVEL_GRADIENTS: [string, string][] = [
  ["hsl(142, 70%, 45%)", "hsl(142, 70%, 35%)"],
  ["hsl(171, 70%, 45%)", "hsl(171, 70%, 35%)"],
  ["hsl(195, 70%, 50%)", "hsl(195, 70%, 40%)"],
  ["hsl(217, 91%, 60%)", "hsl(217, 91%, 45%)"],
  ["hsl(242, 60%, 60%)", "hsl(242, 60%, 45%)"],
  ["hsl(340, 75%, 60%)", "hsl(340, 75%, 50%)"],
  ["hsl(300, 60%, 55%)", "hsl(300, 60%, 40%)"],
  ["hsl(270, 70%, 60%)", "hsl(270, 70%, 45%)"],
  ["hsl(25, 90%, 55%)", "hsl(25, 90%, 45%)"],
  ["hsl(45, 90%, 55%)", "hsl(45, 90%, 45%)"],
  ["hsl(0, 80%, 60%)", "hsl(0, 80%, 45%)"],
];

export interface TitleLevel {
  level: number;
  title: string;
  exp: number;
  nextExp: number;
  progress: number;
}

// The service's experience record comes bare or wrapped in `data`.
export function levelFromXp(answer: UserXp | null | undefined): TitleLevel {
  const a: Partial<UserXp> = answer?.data ?? answer ?? {};
  const computed = getLevelInfo(Number(a.exp) || 0);
  const level = typeof a.level === "number" ? a.level : computed.level;
  const title = typeof a.title === "string" && a.title ? a.title : computed.title;
  const forLevel = Number(a.xp_for_level);
  const inLevel = Number(a.xp_in_level);
  return {
    level,
    title,
    exp: Number.isFinite(inLevel) ? inLevel : computed.currentExp,
    nextExp: Number.isFinite(forLevel) ? forLevel : computed.nextExp,
    progress: forLevel > 0 ? Math.round((inLevel / forLevel) * 100) : 100,
  };
}

export function titleBarBackground(
  level: TitleLevel | null,
  custom: { start: string; end: string } | null,
): string | undefined {
  if (!level) return undefined;
  const grand = level.title === "大宗师";
  const [start, end] =
    grand && custom ? [custom.start, custom.end] : LEVEL_GRADIENTS[Math.min(Math.floor(level.level / 5), 10)];
  const p = grand ? 100 : Math.max(0, Math.min(100, level.progress));
  // A short blend into the bar's own colour instead of a hard edge at the progress mark.
  return `linear-gradient(90deg, ${start} 0%, ${end} ${p}%, var(--surface) ${Math.min(100, p + 12)}%)`;
}

async function closeMain() {
  try {
    await invoke("close_window");
  } catch {
    await closeWindow().catch(() => undefined);
  }
}

// The window has no system title bar: this one is the drag area, with the three buttons.
export function TitleBar() {
  const user = useStore((s) => s.serverUser);
  const totalExp = useStore((s) => s.totalExp);
  const custom = useStore((s) => s.titleBarColor);
  const version = useAppStore((s) => s.version);
  const [level, setLevel] = useState<TitleLevel | null>(null);
  const userId = user ? String(user.id) : null;
  // Earned experience reads the level again.
  const earned = totalExp > 0 ? totalExp : 0;
  useEffect(() => {
    if (userId === null) {
      setLevel(null);
      return;
    }
    let live = true;
    void api.getUserXP(userId).then(
      (a) => live && setLevel(levelFromXp(a)),
      (e) => console.warn("[TitleBar] getUserXP failed:", e),
    );
    return () => {
      live = false;
    };
  }, [userId, earned]);
  return (
    <header
      className="titlebar"
      {...dragRegion}
      style={{ background: titleBarBackground(level, custom) }}
      data-testid="titlebar"
      data-window-frame
    >
      <img className="titlebar-avatar" src="./ostrel_avatar.png" alt="" draggable={false} />
      <span className="titlebar-spacer" />
      {/* The level's words and the window's buttons sit on plates of the bar's own colour, so
          they read over any stop of the gradient, a grand master's own colours included. */}
      <span className="titlebar-level">
        {level ? (
          <>
            <span className="titlebar-title" data-testid="titlebar-level">
              Ostrel · LV{level.level} · {level.title} {titleMark(level.title)}
            </span>
            <span className="titlebar-chip">
              {level.exp}/{level.nextExp}
            </span>
          </>
        ) : (
          <span className="titlebar-title">Ostrel</span>
        )}
      </span>
      <span className="titlebar-spacer" />
      {version && (
        <span className="titlebar-version" data-testid="app-version">
          {version}
        </span>
      )}
      <span className="titlebar-controls">
        <Button kind="window" title="最小化" onClick={() => void minimize().catch(() => undefined)}>
          ─
        </Button>
        <Button kind="window" title="最大化" onClick={() => void toggleMaximize().catch(() => undefined)}>
          ☐
        </Button>
        <Button kind="window" className="titlebar-close" title="关闭" onClick={() => void closeMain()}>
          ✕
        </Button>
      </span>
    </header>
  );
}
