// The composer under the message list: a rich-text editor with a draft per channel,
// mentions, emoji, attachments (picked, pasted, dropped), voice notes, and sending.
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { FileText, Mic, Paperclip, Send, Smile, Square, X } from "lucide-react";
import { api, generateMessageId } from "../api/client";
import { API_BASE } from "../api/base";
import { readImage, readText } from "../bridge/bindings";
import { nativeFetch, platformFetch } from "../bridge/fetch";
import { fromBase64 } from "../bridge/http";
import { inShell, invoke, listen } from "../bridge/shell";
import { useStore, MAX_PENDING_FILES } from "../store/store";
import type { ChatMessage, PendingFile } from "../store/types";
import { Menu, MenuItem } from "../widgets/Menu";
import { showConfirm } from "../widgets/confirm";
import { toast } from "../widgets/toast";
import { ActivityStrip } from "./ActivityStrip";
import {
  baseName,
  buildMessageText,
  channelKindOf,
  composerMember,
  DROP_REPEAT_MS,
  dmBotTargets,
  EMOJI_GROUPS,
  formatSize,
  guessMime,
  MAX_FILE_BYTES,
  mentionCandidates,
  mentionQuery,
  MIX_FILES_FIRST,
  planAddFiles,
  planDrop,
  repairName,
  shortName,
  uploadFailureToast,
  uploadFileToOss,
  voiceProblem,
  type ComposerMember,
  type Uploaded,
} from "./composer";
import { handOffDmMessage, noteHandedOffServerId } from "./dmRelay";
import { handleGroupMention } from "./groupMentions";
import { extractMentionsFromEditor, MarkdownText } from "./MessageContent";
import { errorText } from "../lib/errorText";
import { useVoiceRecorder } from "./useVoiceRecorder";
import { formatVoiceDuration, transcribeVoiceFile, voiceModelStatus, type RecordingResult } from "./voice";
import "./chat.css";

const VOICE_MODEL = "sensevoice-small-int8";
const NO_CHIPS: never[] = [];
type Chip = PendingFile & {
  file: File;
  isImage?: boolean;
  displayName?: string;
  kind?: string;
  durationMs?: number;
  error?: string;
};
const newId = () =>
  typeof globalThis.crypto?.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now()}-${Math.random().toString(36).slice(2)}`;

function placeCaretAtEnd(el: HTMLElement) {
  const range = document.createRange();
  range.selectNodeContents(el);
  range.collapse(false);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

function insertAtCaret(editor: HTMLElement, node: Node) {
  const sel = window.getSelection();
  if (sel && sel.rangeCount && editor.contains(sel.anchorNode)) {
    const range = sel.getRangeAt(0);
    range.deleteContents();
    range.insertNode(node);
    range.setStartAfter(node);
    range.collapse(true);
    sel.removeAllRanges();
    sel.addRange(range);
  } else {
    editor.appendChild(node);
    placeCaretAtEnd(editor);
  }
}

export function addFiles(channelId: string | null, files: File[]) {
  if (!channelId || files.length === 0) return;
  const st = useStore.getState();
  const pending = (st.pendingFiles[channelId] ?? []) as Chip[];
  const { accept, toasts } = planAddFiles(files, pending);
  toasts.forEach((t) => toast(t));
  for (const file of accept) {
    st.addPendingFile(channelId, {
      id: newId(),
      file,
      previewUrl: URL.createObjectURL(file),
      isImage: file.type.startsWith("image/"),
      status: "pending",
      displayName: repairName(file.name),
    } as Chip);
  }
}

function VoiceChip({
  chip,
  onRemove,
  onRerecord,
  onTranscribe,
  transcribing,
}: {
  chip: Chip;
  onRemove(): void;
  onRerecord(): void;
  onTranscribe(): void;
  transcribing: boolean;
}) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const busy = chip.status === "uploading" || transcribing;
  const duration = formatVoiceDuration(chip.durationMs ?? 0);
  return (
    <div
      className={`voice-chip${chip.status === "failed" ? " chip-failed" : ""}`}
      data-testid="voice-chip"
      title={chip.status === "failed" ? `上传失败：${chip.error || "未知错误"}` : `${chip.displayName}（${duration}）`}
    >
      <div className="voice-chip-label">语音 {duration}</div>
      <audio ref={audio} src={chip.previewUrl} onEnded={() => setPlaying(false)} />
      <div className="voice-chip-buttons">
        <button
          disabled={busy}
          onClick={() => {
            const a = audio.current;
            if (!a) return;
            if (playing) {
              a.pause();
              setPlaying(false);
            } else {
              a.currentTime = 0;
              void a.play().then(
                () => setPlaying(true),
                () => setPlaying(false),
              );
            }
          }}
        >
          {playing ? "暂停" : "试听"}
        </button>
        <button disabled={busy} onClick={onRerecord}>
          重录
        </button>
        <button disabled={busy} title="转成文字" onMouseDown={(e) => e.preventDefault()} onClick={onTranscribe}>
          文
        </button>
        <button disabled={busy} title="移除" onClick={onRemove}>
          <X size={12} />
        </button>
      </div>
    </div>
  );
}

export function MessageInput() {
  const channelId = useStore((s) => s.currentChannelId);
  const dmMode = useStore((s) => s.dmMode);
  const membersVersion = useStore((s) => s.membersVersion);
  const pending =
    useStore((s) => (s.currentChannelId ? (s.pendingFiles[s.currentChannelId] as Chip[] | undefined) : undefined)) ??
    NO_CHIPS;
  const quoted = useStore((s) => s.quotedMessage);
  const editor = useRef<HTMLDivElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const [members, setMembers] = useState<ComposerMember[]>([]);
  const [popup, setPopup] = useState<{ query: string; index: number } | null>(null);
  // Busy only while attachments upload and the message is built: once it stands in the
  // list as pending the next one may be typed and sent. Sends still reach the server in order.
  const [sending, setSending] = useState(false);
  const sendingNow = useRef(false);
  const deliveries = useRef<Promise<void>>(Promise.resolve());
  const setBusy = (busy: boolean) => {
    sendingNow.current = busy;
    setSending(busy);
  };
  const [emoji, setEmoji] = useState<number | null>(null);
  const [dropping, setDropping] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; selection: string } | null>(null);
  const [transcribing, setTranscribing] = useState<string | null>(null);
  const lastDrop = useRef<{ key: string; at: number }>({ key: "", at: 0 });
  const firstRecording = useRef(true);
  const channelRef = useRef(channelId);
  channelRef.current = channelId;

  const onCapture = (r: RecordingResult) => {
    const ch = channelRef.current;
    if (!ch) return;
    const problem = voiceProblem((useStore.getState().pendingFiles[ch] ?? []) as Chip[], r.durationMs);
    if (problem) return toast(problem);
    const ext =
      r.ext ||
      (r.mime.includes("ogg") ? "ogg" : r.mime.includes("wav") ? "wav" : r.mime.includes("mp4") ? "m4a" : "webm");
    const duration = formatVoiceDuration(r.durationMs);
    const file = new File([r.blob], `语音-${duration.replace(":", "")}.${ext}`, { type: r.mime });
    useStore.getState().addPendingFile(ch, {
      id: newId(),
      file,
      previewUrl: URL.createObjectURL(file),
      status: "pending",
      kind: "voice",
      durationMs: r.durationMs,
      displayName: `语音 ${duration}`,
    } as Chip);
  };
  const recorder = useVoiceRecorder({ onCapture });

  // Draft of the new channel into the editor, caret at its end.
  useEffect(() => {
    const el = editor.current;
    if (!el) return;
    el.textContent = channelId ? (useStore.getState().drafts[channelId] ?? "") : "";
    if (document.activeElement === el) placeCaretAtEnd(el);
    setPopup(null);
  }, [channelId]);

  useEffect(() => {
    if (!channelId || dmMode) {
      setMembers([]);
      return;
    }
    let live = true;
    api.getChannelMembers(channelId).then(
      (list: any[]) => {
        if (!live) return;
        const rows = Array.isArray(list) ? list : [];
        setMembers(rows.map(composerMember));
        useStore.getState().setMemberAvatars(channelId, rows);
        useStore.getState().setMembers(rows);
      },
      () => live && setMembers([]),
    );
    return () => {
      live = false;
    };
  }, [channelId, dmMode, membersVersion]);

  // "insert-mention" from other views appends a mention at the end.
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent).detail as { id?: string; name?: string };
      const el = editor.current;
      if (!el || !d?.name) return;
      el.appendChild(mentionNode(d.id, d.name));
      el.appendChild(document.createTextNode(" "));
      saveDraft();
    };
    window.addEventListener("insert-mention", on);
    return () => window.removeEventListener("insert-mention", on);
  }, []);

  // Drops from the shell: a path above 10 MiB (by the event's size) is never read.
  useEffect(() => {
    const un: (() => void)[] = [];
    let live = true;
    const track = (p: Promise<() => void>) =>
      p.then(
        (u) => (live ? un.push(u) : u()),
        () => undefined,
      );
    track(listen("shell://drag-enter", () => setDropping(true)));
    track(listen("shell://drag-leave", () => setDropping(false)));
    track(
      listen<{ paths?: string[]; sizes?: number[] }>("shell://drag-drop", (e) => {
        setDropping(false);
        const paths = e.payload?.paths ?? [];
        const key = paths.join("\n");
        const now = Date.now();
        if (key === lastDrop.current.key && now - lastDrop.current.at < DROP_REPEAT_MS) return;
        lastDrop.current = { key, at: now };
        void takeDroppedPaths(paths, e.payload?.sizes);
      }),
    );
    // Without the shell's drop events the window's own drag and drop does the same.
    if (!inShell()) {
      const wanted = (e: DragEvent) =>
        [...(e.dataTransfer?.types ?? [])].some((t) => t === "Files" || t === "text/uri-list");
      const over = (e: DragEvent) => {
        if (!wanted(e)) return;
        e.preventDefault();
        setDropping(true);
      };
      const drop = (e: DragEvent) => {
        if (!wanted(e)) return;
        e.preventDefault();
        setDropping(false);
        addFiles(channelRef.current, [...(e.dataTransfer?.files ?? [])]);
      };
      const leave = () => setDropping(false);
      window.addEventListener("dragover", over);
      window.addEventListener("drop", drop);
      window.addEventListener("dragleave", leave);
      un.push(() => {
        window.removeEventListener("dragover", over);
        window.removeEventListener("drop", drop);
        window.removeEventListener("dragleave", leave);
      });
    }
    return () => {
      live = false;
      un.forEach((u) => u());
    };
  }, []);

  const takeDroppedPaths = async (paths: string[], sizes: number[] | undefined) => {
    const ch = channelRef.current;
    if (!ch) return;
    const { read, skipped } = planDrop(paths, sizes);
    const files: File[] = [];
    const waiting = (useStore.getState().pendingFiles[ch] ?? []) as Chip[];
    // Refused as a whole (a voice note waits, or no place is free): nothing is read.
    const refusal = planAddFiles([{ name: "", size: 0 }], waiting).toasts;
    if (refusal.length) return refusal.forEach((t) => toast(t));
    const held = waiting.length;
    // Only as many reads as there are free places (the rest would be refused anyway).
    const free = Math.max(0, MAX_PENDING_FILES - held);
    for (const p of read.slice(0, free)) {
      try {
        const b64 = await invoke("read_file_base64", { path: p });
        const name = baseName(p);
        files.push(new File([fromBase64(b64) as BlobPart], name, { type: guessMime(name) }));
      } catch (e) {
        console.warn("[MessageInput] 读取拖入文件失败:", p, e);
      }
    }
    const big = skipped.map((name) => ({ name, size: MAX_FILE_BYTES + 1 }) as unknown as File);
    const extra = read.slice(free).map((p) => ({ name: baseName(p), size: 0 }) as unknown as File);
    const plan = planAddFiles([...files, ...big, ...extra], (useStore.getState().pendingFiles[ch] ?? []) as Chip[]);
    plan.toasts.forEach((t) => toast(t));
    addFiles(
      ch,
      plan.accept.filter((f) => files.includes(f)),
    );
  };

  const saveDraft = () => {
    const ch = channelRef.current;
    if (ch && editor.current) useStore.getState().setDraft(ch, editor.current.innerText);
  };

  const mentionNode = (id: string | undefined, name: string) => {
    const span = document.createElement("span");
    span.className = "mention";
    if (id && id !== "undefined") span.setAttribute("data-user-id", id);
    span.setAttribute("data-user-name", name);
    span.contentEditable = "false";
    span.textContent = `@${name}`;
    return span;
  };

  const onInput = () => {
    const el = editor.current;
    if (!el) return;
    el.querySelectorAll("img").forEach((img) => {
      const src = img.getAttribute("src") ?? "";
      img.remove();
      void fetch(src)
        .then((r) => r.blob())
        .then(
          (b) =>
            addFiles(channelRef.current, [
              new File([b], `粘贴图片-${Date.now()}.png`, { type: b.type || "image/png" }),
            ]),
          () => undefined,
        );
    });
    saveDraft();
    const sel = window.getSelection();
    const node = sel?.anchorNode;
    if (!node || node.nodeType !== 3 || !el.contains(node)) return setPopup(null);
    const q = mentionQuery((node.textContent ?? "").slice(0, sel!.anchorOffset));
    setPopup(q === null ? null : { query: q, index: 0 });
  };

  const takeMention = (m: ComposerMember) => {
    const el = editor.current;
    const sel = window.getSelection();
    const node = sel?.anchorNode;
    if (!el || !node || node.nodeType !== 3) return;
    const text = node.textContent ?? "";
    const caret = sel!.anchorOffset;
    const at = text.slice(0, caret).lastIndexOf("@");
    const after = (node as Text).splitText(at);
    after.textContent = (after.textContent ?? "").slice(caret - at);
    const span = mentionNode(m.id, m.name);
    const space = document.createTextNode(" ");
    after.parentNode!.insertBefore(span, after);
    after.parentNode!.insertBefore(space, after);
    const range = document.createRange();
    range.setStart(space, 1);
    range.collapse(true);
    sel!.removeAllRanges();
    sel!.addRange(range);
    saveDraft();
    setPopup(null);
  };

  const candidates = popup ? mentionCandidates(members, popup.query) : [];
  const onKeyDown = (e: KeyboardEvent) => {
    if (popup) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = candidates.length || 1;
        setPopup({ ...popup, index: (popup.index + (e.key === "ArrowDown" ? 1 : n - 1)) % n });
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && candidates.length) {
        e.preventDefault();
        takeMention(candidates[Math.min(popup.index, candidates.length - 1)].member);
        return;
      }
      if (e.key === "Escape") return setPopup(null);
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void handleSend();
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length) {
      e.preventDefault();
      addFiles(channelId, files);
      return;
    }
    e.preventDefault();
    const text = e.clipboardData.getData("text/plain");
    if (text && editor.current) insertAtCaret(editor.current, document.createTextNode(text));
    saveDraft();
  };

  const startRecording = () => {
    if (!channelId) return;
    const problem = voiceProblem(pending);
    if (problem) return toast(problem);
    if (firstRecording.current) {
      firstRecording.current = false;
      voiceModelStatus(VOICE_MODEL).then(
        (s) =>
          s?.state !== "installed" &&
          toast("录音可以正常用；想把它转成文字，需要先在设置里安装语音识别模型", "info", {
            durationMs: 8000,
            action: { label: "去设置", onClick: () => useStore.getState().setUserSettingsOpen(true, "voice") },
          }),
        () => undefined,
      );
    }
    recorder.start().catch((e) => toast(`无法录音：${errorText(e)}`));
  };

  const transcribeChip = async (chip: Chip) => {
    if (transcribing || !channelId) return;
    let status: { state?: string; sizeLabel?: string };
    try {
      status = await voiceModelStatus(VOICE_MODEL);
    } catch (e) {
      return toast(errorText(e) ? `无法检查语音识别模型：${errorText(e)}` : "当前环境不支持本机转写");
    }
    if (status?.state !== "installed") {
      const go = await showConfirm({
        title: "需要语音识别模型",
        message: `转文字需要下载语音识别模型（${status?.sizeLabel || "约 239MB"}），现在去安装？\n录音和发送都不受影响，不装也能照常发语音。装好后再点一次「文」即可。`,
        confirmText: "去设置",
      });
      if (go) useStore.getState().setUserSettingsOpen(true, "voice");
      return;
    }
    setTranscribing(chip.id);
    let reason = "";
    const result = await transcribeVoiceFile(chip.file, {
      label: chip.displayName,
      durationMs: chip.durationMs,
      onError: (e) => (reason = errorText(e)),
    });
    setTranscribing(null);
    const ch = channelRef.current;
    if (!ch || !((useStore.getState().pendingFiles[ch] ?? []) as Chip[]).some((c) => c.id === chip.id)) return;
    const text = result?.text?.trim();
    if (!text) return toast(result === null && reason ? `识别失败：${reason || "未知原因"}` : "没有识别到语音内容");
    if (!editor.current) return toast("输入框不可用，文字没插进去（语音已保留）");
    const node = document.createTextNode(text);
    insertAtCaret(editor.current, node);
    saveDraft();
    useStore.getState().removePendingFile(ch, chip.id);
    toast("已转成文字", "success", {
      durationMs: 8000,
      action: {
        label: "撤销",
        onClick: () => {
          const held = (useStore.getState().pendingFiles[ch] ?? []) as Chip[];
          if (held.length >= MAX_PENDING_FILES || held.some((c) => c.kind !== "voice"))
            return toast("语音没能恢复（附件已满或已发出），文字请手动删除");
          const gone = !node.isConnected;
          node.remove();
          saveDraft();
          useStore.getState().addPendingFile(ch, { ...chip, previewUrl: URL.createObjectURL(chip.file) });
          if (gone) toast("语音已恢复；插入的文字请自行删除", "info");
        },
      },
    });
  };

  const handleSend = async () => {
    const ch = channelRef.current;
    const st = useStore.getState();
    if (!ch || sendingNow.current) return;
    const chips = ((st.pendingFiles[ch] ?? []) as Chip[]).filter((c) => c.status !== "failed");
    const draft = (st.drafts[ch] ?? "").trim();
    const fromEditor = editor.current ? extractMentionsFromEditor(editor.current) : null;
    const text = fromEditor?.content || draft;
    if (!text && chips.length === 0) return;
    setBusy(true);
    try {
      chips.forEach((c) => st.updatePendingFileStatus(ch, c.id, "uploading"));
      const voices = chips.filter((c) => c.kind === "voice");
      const token = st.serverToken;
      const deps = {
        base: API_BASE,
        fetch: (u: string, i: RequestInit) => platformFetch(u, i),
        nativeFetch: (u: string, i: RequestInit) => nativeFetch(u, i),
      };
      const results = await Promise.all(
        chips.map(async (c) => {
          const k = voices.indexOf(c) + 1;
          const [url, transcript] = await Promise.all([
            uploadFileToOss(c.file, token, c.kind === "voice" ? { kind: "voice" } : {}, deps),
            c.kind === "voice"
              ? transcribeVoiceFile(c.file, { label: `语音 ${k}/${voices.length}`, durationMs: c.durationMs }).then(
                  (r) => r?.text ?? null,
                )
              : Promise.resolve(null),
          ]);
          if (!url) useStore.getState().updatePendingFileStatus(ch, c.id, "failed", { error: "上传失败" });
          return url
            ? ({
                kind: c.kind === "voice" ? "voice" : "file",
                name: c.displayName ?? c.file.name,
                url,
                transcript,
                id: c.id,
              } as Uploaded & { id: string })
            : null;
        }),
      );
      const uploaded = results.filter(Boolean) as (Uploaded & { id: string })[];
      const failedToast = uploadFailureToast(chips.length - uploaded.length, chips.length);
      if (chips.length && !uploaded.length) {
        if (failedToast) toast(failedToast);
        return;
      }
      if (failedToast) toast(failedToast);
      const content = buildMessageText(text, uploaded);
      if (!content) return;
      if (editor.current) editor.current.textContent = "";
      st.setDraft(ch, "");
      uploaded.forEach((u) => useStore.getState().removePendingFile(ch, u.id));
      setPopup(null);
      const user = st.serverUser;
      const mentions = fromEditor?.mentions ?? [];
      const mentionedIds = fromEditor?.mentionedIds ?? [];
      const local: ChatMessage = {
        id: generateMessageId(),
        channelId: ch,
        senderId: user ? String(user.id) : "user",
        senderName: user?.username || "User",
        content,
        timestamp: Date.now(),
        isBot: false,
        senderType: "user",
        quotedId: st.quotedMessage?.id,
        status: "pending",
        mentionedIds,
        ...(mentions.length ? { mentions } : {}),
      };
      const s2 = useStore.getState();
      s2.addServerMessage(ch, local);
      s2.resetChannelEventFeedback(ch);
      setTimeout(() => {
        const m = (useStore.getState().serverMessages[ch] ?? []).find(
          (x) => x.id === local.id || (x.content === content && x.senderId === local.senderId),
        );
        if (m?.status === "pending") console.log("[MessageInput] 3 秒内没有确认:", local.id);
      }, 3000);
      s2.clearQuotedMessage();
      setBusy(false);
      if (!user) {
        invoke("gateway_rpc", { method: "chat.send", params: { channelId: ch, content } }).catch((e) => {
          console.warn("[MessageInput] 网关发送失败:", e);
          useStore.getState().updateServerMessageStatus(ch, local.id, "failed", errorText(e));
        });
        return;
      }
      const kind = channelKindOf(ch, s2);
      const confirm = (answer: any) => {
        const s = useStore.getState();
        const serverId = answer?.id ? String(answer.id) : local.id;
        if (serverId !== local.id && (s.serverMessages[ch] ?? []).some((m) => m.id === local.id))
          s.updateServerMessageId(ch, local.id, serverId);
        useStore.getState().updateServerMessageStatus(ch, serverId, "confirmed");
        const lists = useStore.getState();
        const move = (list: typeof lists.dmChannels) => {
          const e = list.find((c) => c.id === ch);
          return e ? [{ ...e, lastMessage: text, lastMessageAt: Date.now() }, ...list.filter((c) => c !== e)] : null;
        };
        const dms = move(lists.dmChannels);
        if (dms) lists.setDmChannels(dms);
        const groups = move(lists.groupChannels);
        if (groups) lists.setGroupChannels(groups);
        if (answer?.sender_xp !== undefined && answer?.sender_xp !== null) lists.setTotalExp(Number(answer.sender_xp));
        return serverId;
      };
      const failed = (e: unknown) => {
        const msg = errorText(e);
        useStore.getState().updateServerMessageStatus(ch, local.id, "failed", msg);
        if (msg.includes("违规")) toast("消息包含违规内容，请修改后重试");
      };
      const body = {
        id: local.id,
        content,
        sender_id: String(user.id),
        sender_name: user.username,
        sender_type: "user",
        quoted_id: local.quotedId,
      };
      const deliver = async () => {
        if (kind === "dm") {
          const dm = s2.dmChannels.find((d) => d.id === ch);
          const memberList = await api.getDmChannelMembers(ch).catch(() => null);
          const bots = dmBotTargets(memberList, mentionedIds, dm?.friendId);
          void api
            .sendMessage(ch, { ...body, mentioned_ids: bots })
            .then((answer) => noteHandedOffServerId(local.id, confirm(answer)), failed);
          void handOffDmMessage({
            localId: local.id,
            channelId: ch,
            content,
            botId: bots[0] ?? dm?.friendId ?? null,
            senderId: String(user.id),
          });
        } else {
          try {
            const answer = await api.sendMessage(ch, {
              ...body,
              mentioned_ids: mentionedIds,
              mentions: mentions.length
                ? mentions.map((m) => ({ user_id: m.userId, name: m.name, offset: m.offset, length: m.length }))
                : null,
            });
            const serverId = confirm(answer);
            if (mentionedIds.length)
              void handleGroupMention(
                serverId,
                ch,
                text,
                mentionedIds,
                String(user.id),
                mentionedIds,
                members.map((m) => m.id),
              );
          } catch (e) {
            failed(e);
          }
        }
      };
      deliveries.current = deliveries.current.then(deliver).catch((e) => console.warn("[MessageInput] 发送失败:", e));
    } finally {
      setBusy(false);
    }
  };

  const pasteFromMenu = async () => {
    setMenu(null);
    try {
      try {
        const img = await readImage();
        const { width, height } = await img.size();
        const rgba = await img.rgba();
        void img.close();
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        canvas.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
        const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
        if (blob) return addFiles(channelId, [new File([blob], `粘贴图片-${Date.now()}.png`, { type: "image/png" })]);
      } catch {
        /* no image on the clipboard: text */
      }
      const text = await readText();
      if (text && editor.current) insertAtCaret(editor.current, document.createTextNode(text));
      saveDraft();
    } catch {
      toast("读取剪贴板失败，请试 Ctrl+V");
    }
  };

  const hasVoice = pending.some((c) => c.kind === "voice");
  const hasFiles = pending.some((c) => c.kind !== "voice");
  const uploading = pending.some((c) => c.status === "uploading");
  if (!channelId) return null;
  return (
    <div className={`composer${dropping ? " composer-drop" : ""}`} data-testid="composer">
      <ActivityStrip />
      {dropping && <div className="drop-hint">释放以添加 {pending.length}/6 个文件</div>}
      {quoted && (
        <div className="quote-bar">
          <span className="quote-name">{quoted.senderName}</span>
          <span className="quote-text">
            <MarkdownText text={quoted.content.slice(0, 120)} />
          </span>
          <button className="icon-button" onClick={() => useStore.getState().clearQuotedMessage()}>
            <X size={14} />
          </button>
        </div>
      )}
      {pending.length > 0 && (
        <div className="chips" data-testid="chips">
          {pending.map((c) =>
            c.kind === "voice" ? (
              <VoiceChip
                key={c.id}
                chip={c}
                transcribing={transcribing === c.id}
                onRemove={() => useStore.getState().removePendingFile(channelId, c.id)}
                onRerecord={() => {
                  useStore.getState().removePendingFile(channelId, c.id);
                  setTimeout(startRecording, 0);
                }}
                onTranscribe={() => void transcribeChip(c)}
              />
            ) : (
              <div
                key={c.id}
                className={`attach-chip${c.status === "failed" ? " chip-failed" : ""}`}
                data-testid="file-chip"
                title={
                  c.status === "failed"
                    ? `上传失败：${c.error || "未知错误"}`
                    : `${c.displayName} (${formatSize(c.file.size)})`
                }
              >
                {c.isImage ? (
                  <img src={c.previewUrl} alt="" />
                ) : (
                  <div className="chip-file">
                    <FileText size={22} />
                    <span>{shortName(c.displayName ?? c.file.name)}</span>
                  </div>
                )}
                {c.status === "uploading" && <div className="chip-spinner" />}
                {c.status === "failed" && <div className="chip-error">上传失败</div>}
                <button
                  className="chip-remove"
                  title="移除"
                  onClick={() => useStore.getState().removePendingFile(channelId, c.id)}
                >
                  <X size={12} />
                </button>
              </div>
            ),
          )}
        </div>
      )}
      <div className="composer-row">
        <button className="icon-button" title="添加附件" disabled={hasVoice} onClick={() => fileInput.current?.click()}>
          <Paperclip size={18} />
        </button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="file-input"
          onChange={(e) => {
            addFiles(channelId, [...(e.target.files ?? [])]);
            e.target.value = "";
          }}
        />
        <div className="editor-wrap">
          <div
            ref={editor}
            className="editor"
            data-testid="editor"
            contentEditable
            suppressContentEditableWarning
            data-placeholder="图片文件可拖放.SHIFT+ENTER换行"
            onInput={onInput}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            onBlur={() => setTimeout(() => setPopup(null), 150)}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              setMenu({ x: e.clientX, y: e.clientY, selection: window.getSelection()?.toString() ?? "" });
            }}
          />
          {popup && (
            <div className="mention-popup" data-testid="mention-popup">
              {candidates.length === 0 && <div className="muted mention-empty">无匹配成员</div>}
              {candidates.map((c, i) => (
                <button
                  key={c.member.id}
                  className={`mention-item${i === popup.index ? " mention-item-active" : ""}`}
                  onMouseDown={(e) => (e.preventDefault(), takeMention(c.member))}
                >
                  {c.member.memberType === "bot" ? "🤖 " : ""}
                  {c.label}
                </button>
              ))}
            </div>
          )}
        </div>
        <div className="emoji-wrap">
          <button className="icon-button" title="表情" onClick={() => setEmoji(emoji === null ? 0 : null)}>
            <Smile size={18} />
          </button>
          {emoji !== null && (
            <div className="emoji-panel" data-testid="emoji-panel">
              <div className="emoji-tabs">
                {EMOJI_GROUPS.map(([g], i) => (
                  <button
                    key={g}
                    className={`emoji-tab${i === emoji ? " emoji-tab-active" : ""}`}
                    onClick={() => setEmoji(i)}
                  >
                    {g}
                  </button>
                ))}
              </div>
              <div className="emoji-grid">
                {EMOJI_GROUPS[emoji][1].map((e, i) => (
                  <button
                    key={i}
                    onMouseDown={(ev) => ev.preventDefault()}
                    onClick={() => {
                      if (!editor.current) return;
                      insertAtCaret(editor.current, document.createTextNode(e));
                      useStore.getState().setDraft(channelId, (useStore.getState().drafts[channelId] ?? "") + e);
                    }}
                  >
                    {e}
                  </button>
                ))}
              </div>
            </div>
          )}
        </div>
        {recorder.recording ? (
          <div className="recording" data-testid="recording">
            <span className="rec-dot" /> 录音中 {formatVoiceDuration(recorder.elapsedMs)}
            <button className="icon-button" title="停止录音" onClick={recorder.stop}>
              <Square size={14} />
            </button>
            <button className="icon-button" title="取消录音（不留文件、不发送）" onClick={() => recorder.cancel()}>
              <X size={14} />
            </button>
          </div>
        ) : (
          <button
            className="icon-button"
            data-testid="voice-button"
            title={hasFiles ? MIX_FILES_FIRST : "语音（点一下开始，再点一下结束）"}
            disabled={hasFiles}
            onClick={startRecording}
          >
            <Mic size={18} />
          </button>
        )}
        <button
          className="send-button"
          data-testid="send"
          title={recorder.recording ? "录音中：先停止或取消录音" : "发送"}
          disabled={sending || uploading || recorder.recording}
          onClick={() => void handleSend()}
        >
          <Send size={18} />
        </button>
      </div>
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <MenuItem onClick={() => void pasteFromMenu()}>粘贴</MenuItem>
          {menu.selection.trim() && (
            <MenuItem
              onClick={() => (
                void navigator.clipboard?.writeText(menu.selection).catch(() => undefined),
                setMenu(null)
              )}
            >
              复制选中内容
            </MenuItem>
          )}
        </Menu>
      )}
    </div>
  );
}
