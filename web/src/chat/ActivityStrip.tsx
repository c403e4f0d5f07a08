// Above the composer: who is thinking or working, the event emoji, and the stop buttons;
// over the message list: the last model error with its one-click action.
import { useEffect, useId, useRef, useState, useSyncExternalStore } from "react";
import { AlertTriangle, Square } from "lucide-react";
import { invoke } from "../shell/shell";
import { useMadeFor } from "../lib/useMadeFor";
import { pollEvery } from "../lib/pollEvery";
import { getBotNames, resolveDmTitleForChannel, subscribeBotNames } from "./botNames";
import { useStore } from "../store/store";
import { toast } from "../widgets/toast";
import { abortAgent, agentOfSession } from "../relay/agentConnections";
import {
  collectWorkingChannels,
  globalStopConfirmText,
  globalStopScope,
  primaryActionFor,
  stopAllChannels,
  stopChannelWork,
  stopFailureMessage,
  thinkingNames,
} from "../relay/stopWork";
import {
  dismissModelError,
  foreignRunning,
  getModelErrorSnapshot,
  subscribeModelError,
  typingLabel,
  WorkLight,
} from "../relay/workLight";
import "./chat.css";
import { Button } from "../widgets/Button";
import { Dialog } from "../widgets/Dialog";

const LABELS: [string, string][] = [
  ["思考中", "💡"],
  ["工作中", "⚙️"],
  ["输入中", "⚡"],
];
const POOL = [
  ..."🔥✨⚡💡🚀🎯🧠🛠️📚🔍🧪🎨📝💬🌟🍀🎉🧩📈⏳🔧🧭🪄🌈🎲🏁📦🔔🧮🧱🪐🌊🍃🌻🍄🐝🦋🐙🦉🐢🦊🐳🌙☀️⭐🌍🎵🎸🥁🎺🎻📷🎬🖌️✏️📌📎🧲🔬🔭💎🪙🎁🏆🥇🎖️🧸🪁🎈🍩🍪🍎🍉🍇🍓🥝🥑🌶️🌽🥕🍿☕🍵🧃🍯🧂🥨🥐🍕🍔🌮🍣🍜🍰🧁🍫🍬",
].slice(0, 100);

const session = (v: unknown) =>
  typeof v === "string"
    ? v
    : v && typeof v === "object" && typeof (v as { sessionId?: unknown }).sessionId === "string"
      ? (v as { sessionId: string }).sessionId
      : null;
type Deps = {
  sessionOf(bot: string): string | null;
  agentOf(s: string): string | null;
  abort(agent: string): Promise<{ status?: string } | null>;
};
let depsOverride: Partial<Deps> | null = null;
// Browser tests stand in for the agent connections here (test builds only call it).
export const overrideStopDepsForTests = (d: Partial<Deps> | null) => void (depsOverride = d);
const productionDeps = (): Deps => ({
  sessionOf: (bot: string) => session(useStore.getState().botSessionMap[bot]),
  agentOf: (s: string) => agentOfSession(s),
  abort: (agent: string) => abortAgent(agent),
  ...depsOverride,
});

export function WaveDots() {
  return (
    <span className="wave-dots">
      {Array.from({ length: 8 }, (_, i) => (
        <span key={i} style={{ animationDelay: `${i * 0.15}s` }} />
      ))}
    </span>
  );
}

export function ThinkingStatus({ botName, label }: { botName: string; label?: string }) {
  const [turn, setTurn] = useState(0);
  useEffect(() => {
    if (label) return;
    const t = setInterval(() => setTurn((n) => (n + 1) % LABELS.length), 10_000);
    return () => clearInterval(t);
  }, [label]);
  const [text, icon] = label ? [label, "👀"] : LABELS[turn];
  return (
    <div className="thinking" data-testid="thinking">
      <span>{icon}</span>
      <span className="thinking-name">{botName}</span>
      <span className="muted">{text}</span>
      <WaveDots />
    </div>
  );
}

export function FeedbackEmojis({ count }: { count: number }) {
  const list = useRef<string[]>([]);
  if (count === 0) list.current = [];
  while (list.current.length < count) list.current.push(POOL[Math.floor(Math.random() * POOL.length)]);
  if (count <= 0) return null;
  const shown = list.current.slice(0, count).slice(-10);
  return (
    <span className="feedback" data-testid="feedback">
      {shown.map((e, i) => (
        <span key={count - shown.length + i} className="feedback-emoji" style={{ animationDelay: `${i * 0.05}s` }}>
          {e}
        </span>
      ))}
      {count > 10 && <span className="feedback-count">x{count}</span>}
    </span>
  );
}

export function StopAllButton({ channelId }: { channelId: string }) {
  const [busy, setBusy] = useState(false);
  return (
    <Button
      kind="plain"
      className="stop-button"
      data-testid="stop-round"
      disabled={busy}
      onClick={async () => {
        const bots = useStore.getState().botThinkingBots[channelId] ?? [];
        if (!bots.length) return;
        setBusy(true);
        try {
          const r = await stopChannelWork(channelId, { bots, ...productionDeps() }, useStore.getState());
          if (r.failed.length) toast(stopFailureMessage(r.failed.length), "error");
        } finally {
          setBusy(false);
        }
      }}
    >
      {busy ? <span className="spinner-sm" /> : <Square size={11} fill="currentColor" />} 停止本轮
    </Button>
  );
}

export function StopEverywhereButton() {
  const thinking = useStore((s) => s.botThinkingBots);
  const working = collectWorkingChannels(thinking);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const titleId = useId();
  if (!working.length) return null;
  return (
    <>
      <Button
        kind="plain"
        className="stop-more"
        title="更多停止选项"
        data-testid="stop-more"
        onClick={() => setOpen(true)}
      >
        ···
      </Button>
      {open && (
        <Dialog
          onClose={() => setOpen(false)}
          busy={busy}
          labelledBy={titleId}
          backdropClassName="modal-backdrop"
          className="modal modal-sm"
          data-testid="stop-everywhere"
        >
          <div className="modal-title" id={titleId}>
            全部停下
          </div>
          <p>{globalStopConfirmText(globalStopScope(working))}</p>
          <p className="muted">只停止正在进行中的回复，不影响其它功能。</p>
          <div className="dialog-buttons">
            <Button shape="dialog" disabled={busy} onClick={() => setOpen(false)}>
              取消
            </Button>
            <Button
              kind="danger"
              shape="dialog"
              disabled={busy}
              onClick={async () => {
                setBusy(true);
                try {
                  const r = await stopAllChannels(
                    collectWorkingChannels(useStore.getState().botThinkingBots),
                    productionDeps(),
                    useStore.getState(),
                  );
                  if (r.failed.length) toast(stopFailureMessage(r.failed.length), "error");
                } finally {
                  setBusy(false);
                  setOpen(false);
                }
              }}
            >
              {busy ? "停止中…" : "全部停下"}
            </Button>
          </div>
        </Dialog>
      )}
    </>
  );
}

// The channel's work light: local thinking from the store, agents elsewhere from a 3 s poll.
export function useWorkLight(channelId: string | null, localThinking: boolean, botIds: string[]) {
  const light = useMadeFor([channelId], () => new WorkLight());
  const [, redraw] = useState(0);
  // The poll restarts when the set of bots changes, not when the list is a new array.
  const key = JSON.stringify(botIds);
  useEffect(() => {
    if (localThinking) {
      light.onLocalStart(Date.now());
      const t = setTimeout(() => redraw((n) => n + 1), 20);
      return () => {
        clearTimeout(t);
        light.onLocalEnd(Date.now());
      };
    }
    const ids: string[] = JSON.parse(key);
    if (!ids.length) return;
    return pollEvery(
      3000,
      () => invoke("agents_list"),
      (agents) => {
        light.onPoll(foreignRunning(Array.isArray(agents) ? agents : [], ids), true);
        redraw((n) => n + 1);
      },
      () => {
        light.onPoll(false, false);
        redraw((n) => n + 1);
      },
    );
  }, [light, localThinking, key]);
  return { kind: light.kind(Date.now()), label: light.label(Date.now()) };
}

export function useDmPeerName(channelId: string | null): string | null {
  const dmChannels = useStore((s) => s.dmChannels);
  const groupChannels = useStore((s) => s.groupChannels);
  const botNameById = useSyncExternalStore(subscribeBotNames, getBotNames);
  return resolveDmTitleForChannel({ channelId, dmChannels, groupChannels, botNameById });
}

export function ActivityStrip() {
  const channelId = useStore((s) => s.currentChannelId);
  const dm = useStore((s) => s.dmChannels.find((d) => d.id === s.currentChannelId));
  const thinkingFlag = useStore((s) =>
    s.currentChannelId ? Boolean(s.botThinkingChannels[s.currentChannelId]) : false,
  );
  const bots = useStore((s) => (s.currentChannelId ? s.botThinkingBots[s.currentChannelId] : undefined));
  const allThinking = useStore((s) => s.botThinkingBots);
  const events = useStore((s) => (s.currentChannelId ? (s.channelEventFeedbacks[s.currentChannelId] ?? 0) : 0));
  const members = useStore((s) => s.members);
  const peerIsBot = Boolean(dm && String(dm.friendId).length === 9);
  const dmThinking = peerIsBot && thinkingFlag;
  const groupBots = (bots ?? []).filter((b) => b.length === 9);
  const groupThinking = !dmThinking && groupBots.length > 0;
  const memberBotIds = members
    .map((m) => String(m?.user_id ?? m?.member_id ?? m?.id ?? ""))
    .filter((id) => id.length === 9);
  const lightBots = peerIsBot ? [dm!.friendId] : memberBotIds;
  const light = useWorkLight(channelId, dmThinking || groupThinking, lightBots);
  const elsewhere = Object.entries(allThinking).some(([c, l]) => c !== channelId && l?.length);
  if (!channelId) return null;
  const busyLight = light.kind !== "idle";
  if (!dmThinking && !groupThinking && !busyLight && !elsewhere && events <= 0) return null;
  const nameOf = (id: string) => {
    const m = members.find((x) => String(x?.user_id ?? x?.member_id ?? x?.id) === id);
    return String(m?.name || m?.username || id);
  };
  const name =
    light.kind === "foreign" ? dm?.friendName || "机器人" : dm ? dm.friendName : thinkingNames(groupBots.map(nameOf));
  return (
    <div className="activity-strip" data-testid="activity-strip">
      {(dmThinking || groupThinking || busyLight) && (
        <ThinkingStatus botName={name} label={light.kind === "foreign" ? typingLabel("foreign") : undefined} />
      )}
      <FeedbackEmojis count={events} />
      <span className="strip-gap" />
      {(dmThinking || groupThinking) && <StopAllButton channelId={channelId} />}
      <StopEverywhereButton />
    </div>
  );
}

export function ModelErrorBanner() {
  const notice = useSyncExternalStore(subscribeModelError, getModelErrorSnapshot);
  if (!notice.kind || notice.dismissed) return null;
  const action = primaryActionFor(notice.kind);
  return (
    <div className="model-banner" data-testid="model-banner" title={notice.hint}>
      <AlertTriangle size={16} />
      <span className="model-banner-hint">{notice.hint}</span>
      <Button
        kind="primary"
        shape="dialog"
        className="banner-button"
        onClick={() =>
          action.target === "dismiss"
            ? dismissModelError()
            : useStore.getState().setUserSettingsOpen(true, "modelconfig")
        }
      >
        {action.label}
      </Button>
      <Button
        kind="icon"
        shape="field"
        title="关闭提示（问题不会因此消失，下次失败还会再出现）"
        aria-label="关闭提示"
        onClick={dismissModelError}
      >
        ×
      </Button>
    </div>
  );
}
