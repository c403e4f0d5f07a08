// Sending what the composer holds: attachments uploaded (voice notes transcribed beside
// them), the message shown at once as pending, then delivered in order to the server (or
// the gateway when signed out) and confirmed or marked failed.
import { useRef, useState, type RefObject } from "react";
import { api, generateMessageId } from "../api/client";
import { API_BASE } from "../api/base";
import { nativeFetch, platformFetch } from "../shell/fetch";
import { invoke } from "../shell/shell";
import { errorText } from "../lib/errorText";
import { useStore } from "../store/store";
import type { ChatMessage, Mention } from "../store/types";
import type { SentMessage } from "../api/records";
import { toast } from "../widgets/toast";
import {
  buildMessageText,
  channelKindOf,
  dmBotTargets,
  uploadFailureToast,
  uploadFileToOss,
  type ComposerMember,
  type Uploaded,
} from "./composer";
import type { Chip } from "./ComposerChips";
import { handOffDmMessage, noteHandedOffServerId } from "../relay/dmRelay";
import { handleGroupMention } from "../relay/groupMentions";
import { extractMentionsFromEditor } from "./MessageContent";
import { sendChannel } from "./navigation";
import { transcribeVoiceFile } from "./voice";

type Sent = Uploaded & { id: string };

async function uploadChips(ch: string, chips: Chip[], token: string | null): Promise<Sent[]> {
  const voices = chips.filter((c) => c.kind === "voice");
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
          } as Sent)
        : null;
    }),
  );
  return results.filter(Boolean) as Sent[];
}

// The server's answer confirms the pending message (under the server's id when it gave
// one) and moves its chat to the top of the DM lists.
function confirmSent(ch: string, localId: string, text: string, answer: SentMessage | null): string {
  const s = useStore.getState();
  const serverId = answer?.id ? String(answer.id) : localId;
  if (serverId !== localId && (s.serverMessages[ch] ?? []).some((m) => m.id === localId))
    s.updateServerMessageId(ch, localId, serverId);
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
}

function failSent(ch: string, localId: string, e: unknown) {
  const msg = errorText(e);
  useStore.getState().updateServerMessageStatus(ch, localId, "failed", msg);
  if (msg.includes("违规")) toast("消息包含违规内容，请修改后重试");
}

interface Outgoing {
  ch: string;
  // Read when the message was sent, not when its turn to be delivered comes.
  kind: ReturnType<typeof channelKindOf>;
  dmFriendId: string | undefined;
  local: ChatMessage;
  text: string;
  content: string;
  userId: string;
  username: string | undefined;
  mentions: Mention[];
  mentionedIds: string[];
  memberIds: string[];
}

async function deliver(o: Outgoing) {
  const { ch, local, text, content, mentions, mentionedIds } = o;
  const body = {
    id: local.id,
    content,
    sender_id: o.userId,
    sender_name: o.username,
    sender_type: "user",
    quoted_id: local.quotedId,
  };
  if (o.kind === "dm") {
    const memberList = await api.getDmChannelMembers(ch).catch(() => null);
    const bots = dmBotTargets(memberList, mentionedIds, o.dmFriendId);
    void api.sendMessage(ch, { ...body, mentioned_ids: bots }).then(
      (answer) => noteHandedOffServerId(local.id, confirmSent(ch, local.id, text, answer)),
      (e) => failSent(ch, local.id, e),
    );
    void handOffDmMessage({
      localId: local.id,
      channelId: ch,
      content,
      botId: bots[0] ?? o.dmFriendId ?? null,
      senderId: o.userId,
    });
    return;
  }
  try {
    const answer = await api.sendMessage(ch, {
      ...body,
      mentioned_ids: mentionedIds,
      mentions: mentions.length
        ? mentions.map((m) => ({ user_id: m.userId, name: m.name, offset: m.offset, length: m.length }))
        : null,
    });
    const serverId = confirmSent(ch, local.id, text, answer);
    if (mentionedIds.length)
      void handleGroupMention(serverId, ch, text, mentionedIds, o.userId, mentionedIds, o.memberIds);
  } catch (e) {
    failSent(ch, local.id, e);
  }
}

// Busy only while attachments upload and the message is built: once it stands in the
// list as pending the next one may be typed and sent. Sends still reach the server in order.
export function useComposerSend({
  channelRef,
  editor,
  members,
  onSent,
}: {
  channelRef: RefObject<string | null>;
  editor: RefObject<HTMLDivElement | null>;
  members: ComposerMember[];
  onSent(): void;
}) {
  const [sending, setSending] = useState(false);
  const sendingNow = useRef(false);
  const deliveries = useRef<Promise<void>>(Promise.resolve());
  const setBusy = (busy: boolean) => {
    sendingNow.current = busy;
    setSending(busy);
  };

  const handleSend = async () => {
    const st = useStore.getState();
    const ch = sendChannel(channelRef.current, st);
    if (!ch) {
      if (channelRef.current) console.warn("[MessageInput] 未发送：输入框的会话已不是标题上的会话", channelRef.current);
      return;
    }
    if (sendingNow.current) return;
    const chips = ((st.pendingFiles[ch] ?? []) as Chip[]).filter((c) => c.status !== "failed");
    const draft = (st.drafts[ch] ?? "").trim();
    const fromEditor = editor.current ? extractMentionsFromEditor(editor.current) : null;
    const text = fromEditor?.content || draft;
    if (!text && chips.length === 0) return;
    setBusy(true);
    try {
      chips.forEach((c) => st.updatePendingFileStatus(ch, c.id, "uploading"));
      const uploaded = await uploadChips(ch, chips, st.serverToken);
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
      onSent();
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
      const outgoing: Outgoing = {
        ch,
        kind: channelKindOf(ch, s2),
        dmFriendId: s2.dmChannels.find((d) => d.id === ch)?.friendId,
        local,
        text,
        content,
        userId: String(user.id),
        username: user.username,
        mentions,
        mentionedIds,
        memberIds: members.map((m) => m.id),
      };
      deliveries.current = deliveries.current
        .then(() => deliver(outgoing))
        .catch((e) => console.warn("[MessageInput] 发送失败:", e));
    } finally {
      setBusy(false);
    }
  };

  return { sending, handleSend };
}
