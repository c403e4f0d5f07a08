// What the sidebar loads once per sign-in: the direct and group chats with their first
// history, and the communities with their channels and unread counts.
import { api } from "../api/client";
import { useStore } from "../store/store";
import type { Channel, ChatMessage, Server } from "../store/types";
import type { BotRecord, CommunityWithPermission, UserProfile } from "../api/records";
import { once, onceKey, peekOnce, stepViewSwitch, timingLog } from "../timing/timing";

const senderNames = new Map<string, string>();

// The direct messages and the group chats load each on its own: a failed DM list must not
// keep the group chats away until the sidebar mounts again.
export async function loadDirectMessages(userId: string) {
  await loadDmChannels(userId);
  await loadGroupChats(userId);
  stepViewSwitch("t4", { view: "sidebar.dms" });
}

async function loadDmChannels(userId: string) {
  const started = performance.now();
  let ipc = 0;
  try {
    const listed = await once(onceKey.dmList(userId), async () => {
      ipc++;
      const list = await api.getDMs(userId);
      const held = new Map(useStore.getState().dmChannels.map((d) => [d.id, d.avatar]));
      let bots: BotRecord[] | null = null;
      for (const d of list) {
        if (!d.avatar && held.get(d.id)) d.avatar = held.get(d.id);
        if (d.avatar) continue;
        try {
          if (String(d.friendId).length === 9) {
            bots ??= await api.getAllBots(userId).catch(() => []);
            d.avatar = bots!.find((b) => String(b.bot_id) === d.friendId)?.avatar_url || undefined;
          } else {
            const key = onceKey.profile(d.friendId);
            const cached = peekOnce<UserProfile>(key);
            const profile =
              cached ??
              (await once(key, () => api.getUserProfile(d.friendId)).then((r) =>
                r.skipped ? peekOnce<UserProfile>(key) : r.value,
              ));
            d.avatar = profile?.avatar || undefined;
          }
        } catch {
          /* the avatar stays empty */
        }
      }
      return list;
    });
    if (!listed.skipped) {
      useStore.getState().setDmChannels(listed.value);
      void timingLog("sidebar.dmEnrich", {
        dms: listed.value.length,
        ipc,
        ms: Math.round(performance.now() - started),
      });
    }
    const histStart = performance.now();
    let skipped = 0;
    let msgs = 0;
    let writes = 0;
    for (const d of useStore.getState().dmChannels) {
      if ((useStore.getState().serverMessages[d.id] ?? []).length) {
        skipped++;
        continue;
      }
      const r = await once(onceKey.dmHistory(userId, d.id), () => api.syncMessages(d.id)).catch(
        () => ({ skipped: true }) as const,
      );
      if (r.skipped) {
        skipped++;
        continue;
      }
      const list: ChatMessage[] = r.value.messages.map((m) => {
        const id = String(m.senderId ?? "");
        let name = m.senderName;
        if (name) senderNames.set(id, name);
        else name = senderNames.get(id) ?? (m.senderType === "bot" ? d.friendName : undefined) ?? "User";
        if (!senderNames.has(id)) senderNames.set(id, name);
        return {
          id: String(m.id),
          senderId: id,
          senderName: name,
          senderAvatar: m.senderAvatar,
          content: String(m.content ?? ""),
          timestamp:
            Number(m.timestamp) < 1e12
              ? Number(m.timestamp) * 1000
              : Number(m.timestamp) || Date.parse(String(m.timestamp)) || 0,
          senderType: m.senderType,
          quotedId: m.quotedId,
        };
      });
      msgs += list.length;
      if (list.length) {
        useStore.getState().batchAddServerMessages(d.id, list);
        writes++;
      }
    }
    void timingLog("sidebar.dmHistory", {
      dms: useStore.getState().dmChannels.length,
      skipped,
      ipc,
      msgs,
      writes,
      ms: Math.round(performance.now() - histStart),
    });
  } catch (e) {
    console.warn("[Sidebar] 私聊加载失败:", e);
  }
}

// The group chats, newest first, once per sign-in: whether they are in (false when they
// could not be read).
export async function loadGroupChats(userId: string): Promise<boolean> {
  try {
    const groups = await once(onceKey.groups(userId), () => api.getGroups(userId));
    if (!groups.skipped && groups.value.length)
      useStore
        .getState()
        .setGroupChannels([...groups.value].sort((a, b) => (b.lastMessageAt ?? 0) - (a.lastMessageAt ?? 0)));
    return true;
  } catch (e) {
    console.warn("[Sidebar] 群聊加载失败:", e);
    return false;
  }
}

// A community as the sidebar holds it, with the channels read for it.
export function communityServer(c: CommunityWithPermission, channels: Channel[]): Server {
  return {
    id: String(c.id),
    name: c.name,
    icon: c.avatar,
    owner_id: c.owner_id,
    role: c.role,
    permission_level: c.permission_level,
    channels,
  };
}

export async function rebuildCommunities(userId: string) {
  const communities = await api.getCommunitiesWithPermission(userId);
  const servers: Server[] = await Promise.all(
    communities.map(async (c) => {
      const channels = (await api.getChannels(String(c.id))).map(function shape(ch: Channel): Channel {
        const nested = Array.isArray(ch.channels) ? ch.channels.map(shape) : undefined;
        const type = ch.type ?? ch.channel_type ?? (nested ? "category" : "group");
        if (ch.allow_bot_at_members !== undefined)
          useStore.getState().setChannelBotRule(String(ch.id), { allowBotAtMembers: Boolean(ch.allow_bot_at_members) });
        return { ...ch, id: String(ch.id), type, ...(nested ? { channels: nested } : {}) };
      });
      return communityServer(c, channels);
    }),
  );
  const ids: string[] = [];
  const walk = (list: Channel[]) =>
    list.forEach((ch) => (ch.channels ? walk(ch.channels) : ch.type === "group" && ids.push(ch.id)));
  servers.forEach((s) => walk(s.channels));
  try {
    useStore.getState().setChannelUnreadCounts(await api.getChannelUnreadBatch(ids));
  } catch (e) {
    console.warn("[Sidebar] 未读数加载失败:", e);
  }
  useStore.getState().setServers(servers);
}
