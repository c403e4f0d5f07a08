// The messages of the current channel: a window of the last ones (grown at the top before
// any older page is asked for), scroll memory per channel, one message, the image viewer
// and the message menu.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { AvatarImg, BotGlyph } from "../widgets/AvatarImg";
import { FileText } from "lucide-react";
import { api } from "../api/client";
import { API_BASE } from "../api/base";
import { botAvatarSrc, DEFAULT_BOT_AVATAR } from "../bots/localBots";
import { useStore } from "../store/store";
import type { ChatMessage } from "../store/types";
import { setMessageCounter, stepViewSwitch } from "../timing/timing";
import { invoke } from "../shell/shell";
import { errorText } from "../lib/errorText";
import { Dialog } from "../widgets/Dialog";
import { Menu, MenuItem, MenuSeparator } from "../widgets/Menu";
import { toast } from "../widgets/toast";
import { MarkdownText, parseMessageContent, renderMessageContent, safeUrl, type MemberRef } from "./MessageContent";
import { useMessageSync, windowedMessages } from "./messageSync";
import { headedChannel } from "./navigation";
import { VoiceMessage } from "./VoiceMessage";
import "./chat.css";
import { Button } from "../widgets/Button";
import { PAGE_LOCALE } from "../lib/locale";

export const WINDOW_STEP = 40;
export const TOP_PX = 40;
export const TOP_REPEAT_MS = 300;
const SYSTEM_ID = "000000";
// The letter avatars' fills, named in the theme (`--avatar-1` … `--avatar-8`) with their inks.
export const AVATAR_FILLS = 8;

export const resolveUrl = (address: string) =>
  /^https?:\/\//i.test(address)
    ? address
    : API_BASE.replace(/\/+$/, "") + (address.startsWith("/") ? address : `/${address}`);

export function formatTime(ms: number): string {
  const d = new Date(ms);
  const time = d.toLocaleTimeString(PAGE_LOCALE, { hour: "2-digit", minute: "2-digit", hour12: false });
  return `${d.getMonth() + 1}/${d.getDate()} ${time}`;
}

export function AvatarInitial({ name }: { name: string }) {
  const ch = (name || "?")[0];
  return (
    <div className={`avatar avatar-initial avatar-fill-${(ch.charCodeAt(0) % AVATAR_FILLS) + 1}`}>
      {ch.toUpperCase()}
    </div>
  );
}

const isBotMessage = (m: ChatMessage) => Boolean(m.isBot) || m.senderType === "bot";

export function senderNameOf(m: ChatMessage, dmChannels: { friendId: string; friendName: string }[]): string {
  if (isBotMessage(m)) {
    if (m.senderName && m.senderName !== "Bot") return m.senderName;
    return dmChannels.find((d) => d.friendId === m.senderId)?.friendName || m.senderName || "Bot";
  }
  return m.senderName || "用户";
}

// What to draw as avatar: an address (resolved onto the companion base when a path), or
// null for the letter avatar. Only http(s) and companion paths ever become an image.
export function avatarOf(
  m: ChatMessage,
  ctx: { memberAvatar?: string; dm?: { avatar?: string } | null; selfId?: string | null; selfAvatar?: string },
): string | null {
  const pick = (): string | null => {
    if (m.senderAvatar) return m.senderAvatar;
    if (m.senderType === "system") return null;
    if (ctx.memberAvatar) return ctx.memberAvatar;
    if (ctx.dm) {
      if (isBotMessage(m)) return botAvatarSrc(ctx.dm.avatar, API_BASE);
      if (m.senderId === ctx.selfId) return ctx.selfAvatar ?? null;
      return ctx.dm.avatar ?? null;
    }
    return isBotMessage(m) ? DEFAULT_BOT_AVATAR : null;
  };
  const a = pick();
  if (!a) return null;
  if (a === DEFAULT_BOT_AVATAR) return a;
  return safeUrl(a, API_BASE);
}

export function ImageViewer({
  isOpen,
  imageUrl,
  imageName,
  onClose,
}: {
  isOpen: boolean;
  imageUrl: string;
  imageName?: string;
  onClose(): void;
}) {
  const [state, setState] = useState<"loading" | "loaded" | "error">("loading");
  const [download, setDownload] = useState<"idle" | "busy" | "done">("idle");
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!isOpen) return;
    setState("loading");
  }, [isOpen, imageUrl]);
  if (!isOpen) return null;
  const save = () => {
    setDownload("busy");
    const a = document.createElement("a");
    a.href = imageUrl;
    a.download = imageName || "image";
    a.click();
    setTimeout(() => setDownload("done"), 800);
    setTimeout(() => setDownload("idle"), 3000);
  };
  return (
    <Dialog
      onClose={onClose}
      lockScroll
      className="image-viewer"
      data-testid="image-viewer"
      label={imageName || "查看图片"}
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <Button kind="close" title="关闭 (ESC)" onClick={onClose}>
        ×
      </Button>
      {state === "loading" && <div className="muted">加载中...</div>}
      {state === "error" && (
        <div className="viewer-error">
          图片加载失败{" "}
          <Button kind="link" onClick={() => (setAttempt((n) => n + 1), setState("loading"))}>
            点击重试
          </Button>
        </div>
      )}
      <img
        key={attempt}
        src={imageUrl}
        alt={imageName ?? ""}
        style={{ display: state === "loaded" ? "block" : "none" }}
        onLoad={() => setState("loaded")}
        onError={() => setState("error")}
      />
      {state === "loaded" && (
        <Button
          shape="dialog"
          className="viewer-download"
          title="下载图片"
          disabled={download !== "idle"}
          onClick={save}
        >
          {download === "busy" ? "下载中..." : download === "done" ? "已触发下载" : "下载图片"}
        </Button>
      )}
    </Dialog>
  );
}

async function downloadFile(url: string, name: string) {
  try {
    const res = await fetch(url);
    if (!res.ok) throw new Error(String(res.status));
    const blob = await res.blob();
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
  } catch {
    window.open(url, "_blank", "noopener");
  }
}

export interface AskUser {
  questionRecordId: string;
  questions: {
    questionId: string;
    header?: string;
    question: string;
    options: { label: string; description?: string; recommended?: boolean }[];
  }[];
  answered?: Record<string, string[]>;
}

const randomId = () =>
  (typeof crypto?.randomUUID === "function" ? crypto.randomUUID() : `${Date.now()}${Math.random()}`).replace(/-/g, "");
// The agent's question goes back through the gateway request "question.resolve".
const resolveQuestion = (id: string, answers: Record<string, string[]>) =>
  invoke("gateway_rpc", {
    method: "question.resolve",
    params: { id, answers: { answers }, resolvedBy: "plain-text", resolutionId: randomId() },
  });

export function AskUserCardView({ message, channelId }: { message: ChatMessage; channelId: string }) {
  const card = message.askUser as AskUser;
  const [picks, setPicks] = useState<Record<string, string>>({});
  const [submitting, setSubmitting] = useState(false);
  const answered = card.answered;
  const pick = async (questionId: string, label: string) => {
    if (answered || submitting) return;
    const next = { ...picks, [questionId]: label };
    setPicks(next);
    if (!card.questions.every((q) => next[q.questionId])) return;
    setSubmitting(true);
    const answers = Object.fromEntries(Object.entries(next).map(([k, v]) => [k, [v]]));
    try {
      await resolveQuestion(card.questionRecordId, answers);
      useStore.getState().updateServerMessage(channelId, message.id, { askUser: { ...card, answered: answers } });
    } catch (e) {
      toast(`提交失败：${errorText(e)}`);
    } finally {
      setSubmitting(false);
    }
  };
  return (
    <div className="ask-card" data-testid="ask-card">
      {card.questions.map((q) => (
        <div key={q.questionId} className="ask-question">
          <div className="ask-header">{q.header || "请选择"}</div>
          <div className="ask-text">{q.question}</div>
          {q.options.length === 0 && <div className="muted">请直接回复文字答案</div>}
          <div className="ask-options">
            {q.options.map((o) => {
              const chosen = (answered?.[q.questionId] ?? []).includes(o.label) || picks[q.questionId] === o.label;
              return (
                <Button
                  kind="tab"
                  key={o.label}
                  className={`ask-option${chosen ? " ask-chosen" : ""}`}
                  disabled={Boolean(answered) || submitting}
                  onClick={() => void pick(q.questionId, o.label)}
                >
                  <span>{o.label}</span>
                  {o.recommended && <span className="picker-badge">推荐</span>}
                  {o.description && <span className="muted ask-desc">{o.description}</span>}
                </Button>
              );
            })}
          </div>
        </div>
      ))}
      {answered && <div className="field-ok">✓ 已选择</div>}
      {submitting && <div className="muted">提交中...</div>}
    </div>
  );
}

const STATUS_WORD: Record<string, string> = {
  pending: "发送中...",
  failed: "❌ 发送失败",
  cancelled: "已取消（随本轮停止丢弃）",
};

export function MessageItem2({
  message,
  channelId,
  senderName,
  avatarUrl,
  members,
  onContextMenu,
  onImageClick,
}: {
  message: ChatMessage;
  senderName: string;
  avatarUrl: string | null;
  channelId: string;
  members: MemberRef[];
  onContextMenu(e: React.MouseEvent, m: ChatMessage): void;
  onImageClick(url: string, name: string): void;
}) {
  const parsed = useMemo(() => parseMessageContent(message.content), [message.content]);
  if (message.senderId === SYSTEM_ID)
    return (
      <div className="message-notice" data-testid="message">
        💬 <MarkdownText text={parsed.text} />
      </div>
    );
  const bot = isBotMessage(message);
  return (
    <div
      className={`message message-${message.status ?? "confirmed"}${message.isPinned ? " message-pinned" : ""}`}
      data-testid="message"
      data-message-id={message.id}
      data-status={message.status ?? "confirmed"}
      onContextMenu={(e) => onContextMenu(e, message)}
    >
      <AvatarImg
        className="avatar"
        src={avatarUrl}
        fallback={
          message.senderType === "bot" ? (
            <div className="avatar avatar-initial avatar-bot">
              <BotGlyph size={20} />
            </div>
          ) : (
            <AvatarInitial name={senderName || message.senderId} />
          )
        }
      />
      <div className="message-main">
        {message.quotedId && <div className="message-quote">回复的消息内容...</div>}
        <div className="message-head">
          {message.isPinned && <span>📌</span>}
          <span className={`message-sender${bot ? " message-bot" : ""}`}>{senderName}</span>
          <span className="message-time">{formatTime(message.timestamp)}</span>
          {STATUS_WORD[message.status ?? ""] && <span className="message-status">{STATUS_WORD[message.status!]}</span>}
          <Button
            kind="plain"
            className="message-reply"
            title="回复"
            onClick={() => useStore.getState().setQuotedMessage(message)}
          >
            ↩
          </Button>
        </div>
        {parsed.text && (
          <div className="message-body">
            {renderMessageContent(parsed.text, members, message.mentionedIds, message.mentions)}
          </div>
        )}
        {parsed.files.map((f, i) => {
          const url = safeUrl(f.url, API_BASE)!;
          return f.isImage ? (
            <Button kind="tile" key={i} className="message-image" onClick={() => onImageClick(url, f.name)}>
              <img src={url} alt={f.name} />
              <span className="muted">点击查看大图</span>
            </Button>
          ) : (
            <Button kind="row" key={i} className="message-file" onClick={() => void downloadFile(url, f.name)}>
              <FileText size={22} />
              <span className="message-file-name">{f.name}</span>
              <span className="muted">点击下载</span>
            </Button>
          );
        })}
        {parsed.voices.map((v, i) => (
          <VoiceMessage key={i} src={safeUrl(v.url, API_BASE)!} index={v.index} total={v.total} />
        ))}
        {Boolean(message.askUser) && <AskUserCardView message={message} channelId={channelId} />}
      </div>
    </div>
  );
}

export function MessageList() {
  // The messages of the channel the heading names, and no other's.
  const channelId = useStore((s) => headedChannel(s));
  const stored = useStore((s) => (channelId ? s.serverMessages[channelId] : undefined));
  const dmChannels = useStore((s) => s.dmChannels);
  const memberAvatars = useStore((s) => (channelId ? s.memberAvatars[channelId] : undefined));
  const rawMembers = useStore((s) => s.members);
  const user = useStore((s) => s.serverUser);
  const { loadOlderMessages, hasMoreOld, loadingMore } = useMessageSync();
  const [count, setCount] = useState(WINDOW_STEP);
  const [menu, setMenu] = useState<{ x: number; y: number; m: ChatMessage } | null>(null);
  const [viewer, setViewer] = useState<{ url: string; name: string } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const lastTop = useRef(0);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const lastRender = useRef<{ n: number; lastId?: string }>({ n: 0 });

  const sorted = useMemo(() => [...(stored ?? [])].sort((a, b) => a.timestamp - b.timestamp), [stored]);
  const shown = windowedMessages(sorted, count);
  const hidden = sorted.length - shown.length;
  const members: MemberRef[] = useMemo(
    () =>
      rawMembers
        .map((m) => ({
          id: String(m?.id ?? m?.user_id ?? m?.member_id ?? ""),
          name: String(m?.name ?? m?.username ?? ""),
        }))
        .filter((m) => m.id),
    [rawMembers],
  );
  const dm = dmChannels.find((d) => d.id === channelId) ?? null;

  useEffect(() => {
    setMessageCounter(() => {
      const s = useStore.getState();
      return s.currentChannelId ? (s.serverMessages[s.currentChannelId] ?? []).length : 0;
    });
    return () => setMessageCounter(null);
  }, []);

  // Whether the list keeps to its newest message: it does when a channel opens with no
  // remembered place, and for as long as the user has not scrolled up from the bottom, so
  // that what arrives or grows late (the latest page, pictures, a list shown after being
  // hidden or resized) does not leave it mid-history.
  const stick = useRef(true);
  // The last position the list was put at or scrolled to: on leaving, the DOM already
  // holds the next channel's messages, so its own scroll position says nothing any more.
  const seenTop = useRef(0);
  const toBottom = (el: HTMLDivElement) => {
    el.scrollTop = el.scrollHeight;
    seenTop.current = el.scrollTop;
  };
  const toSaved = (el: HTMLDivElement, id: string) => {
    const saved = useStore.getState().channelScrollTop[id];
    if (typeof saved === "number") el.scrollTop = saved;
    seenTop.current = el.scrollTop;
  };

  // Opening a channel: window back to 40, quote cleared, its scroll position back (the
  // bottom when none). Leaving one remembers where it was, or that it was at the bottom.
  useLayoutEffect(() => {
    setCount(WINDOW_STEP);
    anchor.current = null;
    lastRender.current = { n: 0 };
    if (!channelId) return;
    useStore.getState().clearQuotedMessage();
    stick.current = typeof useStore.getState().channelScrollTop[channelId] !== "number";
    const el = ref.current;
    if (el) {
      if (stick.current) toBottom(el);
      else toSaved(el, channelId);
    }
    stepViewSwitch("t3", { view: "message-list", n: (useStore.getState().serverMessages[channelId] ?? []).length });
    return () => {
      // A list that showed nothing yet has no place to come back to.
      if (lastRender.current.n === 0) return;
      const st = useStore.getState();
      if (stick.current) st.forgetChannelScroll(channelId);
      else if (seenTop.current >= 0) st.rememberChannelScroll(channelId, seenTop.current);
    };
  }, [channelId]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const lastId = shown[shown.length - 1]?.id;
    if (anchor.current) {
      el.scrollTop = anchor.current.top + (el.scrollHeight - anchor.current.height);
      seenTop.current = el.scrollTop;
      anchor.current = null;
    } else if (lastRender.current.n === 0 && shown.length > 0) {
      // The channel's first messages on screen: its place now that there is room for it.
      if (stick.current) toBottom(el);
      else toSaved(el, channelId ?? "");
    } else if (shown.length > lastRender.current.n || lastId !== lastRender.current.lastId) {
      stick.current = true;
      toBottom(el);
    }
    lastRender.current = { n: shown.length, lastId };
  });

  // Late growth while the list keeps to the bottom: the list's own size, and each message's
  // (a picture or a voice player that arrives after the message was drawn).
  useEffect(() => {
    const el = ref.current;
    if (!el || !channelId || typeof ResizeObserver === "undefined") return;
    const follow = () => {
      if (stick.current && lastRender.current.n > 0) toBottom(el);
    };
    const sizes = new ResizeObserver(follow);
    const watch = () => {
      sizes.disconnect();
      sizes.observe(el);
      for (const child of el.children) sizes.observe(child);
    };
    watch();
    const children = new MutationObserver(watch);
    children.observe(el, { childList: true });
    return () => {
      children.disconnect();
      sizes.disconnect();
    };
  }, [channelId]);

  const top = () => {
    const el = ref.current;
    if (!el || !channelId || loadingMore) return;
    const now = Date.now();
    if (now - lastTop.current < TOP_REPEAT_MS) return;
    lastTop.current = now;
    if (hidden > 0) {
      anchor.current = { height: el.scrollHeight, top: el.scrollTop };
      setCount((c) => c + WINDOW_STEP);
    } else if (hasMoreOld) {
      anchor.current = { height: el.scrollHeight, top: el.scrollTop };
      void loadOlderMessages(channelId);
    }
  };
  const onScroll = () => {
    const el = ref.current;
    if (!el || !channelId) return;
    // Only the user moves the list up: growth below leaves its position where it was.
    if (el.scrollTop < seenTop.current - 1) stick.current = false;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 2) stick.current = true;
    seenTop.current = el.scrollTop;
    if (loadingMore) return;
    if (lastRender.current.n > 0) {
      if (stick.current) useStore.getState().forgetChannelScroll(channelId);
      else useStore.getState().rememberChannelScroll(channelId, el.scrollTop);
    }
    if (el.scrollTop > TOP_PX) return;
    top();
  };

  if (!channelId)
    return (
      <div className="message-empty" data-testid="message-list">
        选择一个频道开始聊天
      </div>
    );
  return (
    <div
      className="message-list"
      data-testid="message-list"
      ref={ref}
      onScroll={onScroll}
      onDragOver={(e) => {
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
      }}
      onDrop={(e) => e.preventDefault()}
    >
      {(hidden > 0 || hasMoreOld) && (
        <Button
          kind="row"
          className="load-more"
          data-testid="load-more"
          aria-label="加载更早的消息"
          title={hidden > 0 ? `加载更早的消息（还有 ${hidden} 条）` : "加载更多消息"}
          disabled={loadingMore}
          onClick={() => {
            lastTop.current = 0;
            top();
          }}
        >
          {loadingMore ? "加载中..." : "加载更早的消息"}
        </Button>
      )}
      {sorted.length === 0 && <div className="message-empty">还没有消息，开始聊天吧！</div>}
      {shown.map((m) => (
        <MessageItem2
          key={m.id}
          message={m}
          channelId={channelId}
          members={members}
          senderName={senderNameOf(m, dmChannels)}
          avatarUrl={avatarOf(m, {
            memberAvatar: memberAvatars?.[m.senderId],
            dm,
            selfId: user ? String(user.id) : null,
            selfAvatar: user?.avatar,
          })}
          onContextMenu={(e, msg) => {
            e.preventDefault();
            setMenu({ x: e.clientX, y: e.clientY, m: msg });
          }}
          onImageClick={(url, name) => setViewer({ url, name })}
        />
      ))}
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {(() => {
            const sel = window.getSelection()?.toString() ?? "";
            const m = menu.m;
            const close = () => setMenu(null);
            return (
              <>
                <MenuItem
                  disabled={!sel.trim()}
                  onClick={() => (void navigator.clipboard?.writeText(sel).catch(() => undefined), close())}
                >
                  复制选中内容
                </MenuItem>
                <MenuItem
                  onClick={() => (void navigator.clipboard?.writeText(m.content).catch(() => undefined), close())}
                >
                  复制消息
                </MenuItem>
                <MenuItem onClick={() => (useStore.getState().setQuotedMessage(m), close())}>回复消息</MenuItem>
                <MenuItem
                  onClick={() => {
                    close();
                    api.togglePinMessage(channelId, m.id).then(
                      () => useStore.getState().updateServerMessage(channelId, m.id, { isPinned: !m.isPinned }),
                      (e) => console.warn("[MessageList] 标记失败:", e),
                    );
                  }}
                >
                  {m.isPinned ? "取消标记" : "标记消息"}
                </MenuItem>
                <MenuSeparator />
                <MenuItem
                  danger
                  onClick={() => {
                    close();
                    api.deleteMessage(channelId, m.id).then(
                      () => useStore.getState().removeServerMessage(channelId, m.id),
                      (e) => (console.warn("[MessageList] 删除失败:", e), toast("删除失败")),
                    );
                  }}
                >
                  删除消息
                </MenuItem>
              </>
            );
          })()}
        </Menu>
      )}
      <ImageViewer
        isOpen={Boolean(viewer)}
        imageUrl={viewer?.url ?? ""}
        imageName={viewer?.name}
        onClose={() => setViewer(null)}
      />
    </div>
  );
}
