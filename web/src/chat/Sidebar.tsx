// The left side of the channel view: the community rail, the channel column of the
// current community (or the DM list in DM mode), their menus and dialogs, and the
// once-per-load loading of DMs and group chats.
import { useEffect, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { Hash, Plus, Settings, ChevronDown, ChevronRight } from "lucide-react";
import { api } from "../api/client";
import { API_BASE } from "../api/base";
import { useStore } from "../store/store";
import { isCategory, type Channel, type ChatMessage, type Server } from "../store/types";
import { once, onceKey, peekOnce, stepViewSwitch, timingLog } from "../timing/timing";
import { AddFriendModal } from "./AddFriendModal";
import { AvatarSelectorModal } from "./AvatarSelectorModal";
import { showConfirm } from "../widgets/confirm";
import { Menu, MenuItem, MenuSeparator } from "../widgets/Menu";
import { RAIL_BOTTOM_SPACE } from "../widgets/layout";
import { Modal } from "../widgets/Modal";
import { toast } from "../widgets/toast";
import { ChannelSetting } from "./ChannelSettings";
import { ServerSetting } from "./CommunitySettings";
import { canDissolveOrTransfer, canManageChannels, communityLevel, hasManagementPower } from "./communityPermissions";
import { DMChannelList, ExportChatModal, unreadBadge } from "./DmList";
import { safeUrl } from "./MessageContent";
import { errorText } from "../lib/errorText";
import "./chat.css";
import { Button } from "../widgets/Button";

type Json = any;

export interface Row {
  type: "group" | "category";
  channel: Channel;
  parentCategory?: string;
}

export function channelRows(server: Server | undefined): Row[] {
  const list = server?.channels ?? [];
  const rows: Row[] = list.filter((c) => !isCategory(c)).map((c) => ({ type: "group" as const, channel: c }));
  for (const cat of list.filter(isCategory)) {
    rows.push({ type: "category", channel: cat });
    for (const c of cat.channels ?? []) rows.push({ type: "group", channel: c, parentCategory: cat.id });
  }
  return rows;
}

// Moves the dragged channel to the drop target's index among channel rows, then regroups:
// each channel keeps its category, top-level channels stay on top, categories keep order.
export function reorderChannels(server: Server, draggedId: string, targetId: string): Channel[] | null {
  if (draggedId === targetId) return null;
  const rows = channelRows(server).filter((r) => r.type === "group");
  const from = rows.findIndex((r) => r.channel.id === draggedId);
  const to = rows.findIndex((r) => r.channel.id === targetId);
  if (from < 0 || to < 0) return null;
  const moved = [...rows];
  const [row] = moved.splice(from, 1);
  moved.splice(to, 0, row);
  const list = server.channels ?? [];
  const top = moved.filter((r) => !r.parentCategory).map((r) => r.channel);
  const cats = list
    .filter(isCategory)
    .map((cat) => ({ ...cat, channels: moved.filter((r) => r.parentCategory === cat.id).map((r) => r.channel) }));
  return [...top, ...cats];
}

export function moveToCategory(channels: Channel[], channelId: string, categoryId: string | null): Channel[] {
  let taken: Channel | null = null;
  const strip = (list: Channel[]): Channel[] =>
    list.flatMap((c) => {
      if (c.id === channelId && !isCategory(c)) {
        taken = c;
        return [];
      }
      return c.channels ? [{ ...c, channels: strip(c.channels) }] : [c];
    });
  const rest = strip(channels);
  if (!taken) return channels;
  const moved = { ...(taken as Channel), category_id: categoryId };
  const target = categoryId ? rest.find((c) => c.id === categoryId && isCategory(c)) : undefined;
  if (!target) return [...rest, moved];
  return rest.map((c) => (c === target ? { ...c, channels: [...(c.channels ?? []), moved] } : c));
}

export const teamAvatarPath = (r1 = Math.random(), r2 = Math.random()) =>
  `/avatars/team_avatars/${String(1 + Math.floor(r1 * 8)).padStart(2, "0")}${String(1 + Math.floor(r2 * 10)).padStart(2, "0")}.jpg`;

const senderNames = new Map<string, string>();

async function loadDirectMessages(userId: string) {
  const started = performance.now();
  let ipc = 0;
  try {
    const listed = await once(onceKey.dmList(userId), async () => {
      ipc++;
      const list = await api.getDMs(userId);
      const held = new Map(useStore.getState().dmChannels.map((d) => [d.id, d.avatar]));
      let bots: Json[] | null = null;
      for (const d of list) {
        if (!d.avatar && held.get(d.id)) d.avatar = held.get(d.id);
        if (d.avatar) continue;
        try {
          if (String(d.friendId).length === 9) {
            bots ??= await api.getAllBots(userId).catch(() => []);
            d.avatar = bots!.find((b) => String(b.bot_id) === d.friendId)?.avatar_url || undefined;
          } else {
            const key = onceKey.profile(d.friendId);
            const cached = peekOnce<Json>(key);
            const profile =
              cached ??
              (await once(key, () => api.getUserProfile(d.friendId)).then((r) =>
                r.skipped ? peekOnce<Json>(key) : r.value,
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
      const list: ChatMessage[] = r.value.messages.map((m: Json) => {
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
              : Number(m.timestamp) || Date.parse(m.timestamp) || 0,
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
    const groups = await once(onceKey.groups(userId), () => api.getGroups(userId));
    if (!groups.skipped && groups.value.length)
      useStore
        .getState()
        .setGroupChannels([...groups.value].sort((a, b) => (b.lastMessageAt ?? 0) - (a.lastMessageAt ?? 0)));
    stepViewSwitch("t4", { view: "sidebar.dms" });
  } catch (e) {
    console.warn("[Sidebar] 私聊加载失败:", e);
  }
}

export async function rebuildCommunities(userId: string) {
  const communities = await api.getCommunitiesWithPermission(userId);
  const servers: Server[] = await Promise.all(
    communities.map(async (c: Json) => {
      const channels = (await api.getChannels(String(c.id))).map(function shape(ch: Json): Channel {
        const nested = Array.isArray(ch.channels) ? ch.channels.map(shape) : undefined;
        const type = ch.type ?? ch.channel_type ?? (nested ? "category" : "group");
        if (ch.allow_bot_at_members !== undefined)
          useStore.getState().setChannelBotRule(String(ch.id), { allowBotAtMembers: Boolean(ch.allow_bot_at_members) });
        return { ...ch, id: String(ch.id), type, ...(nested ? { channels: nested } : {}) };
      });
      return {
        id: String(c.id),
        name: c.name,
        icon: c.avatar,
        owner_id: c.owner_id,
        role: c.role,
        permission_level: c.permission_level,
        channels,
      };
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

export function ChannelButton(props: {
  channel: Channel;
  isActive: boolean;
  isDragOver: boolean;
  unreadCount?: number;
  onClick(): void;
  onContextMenu(e: ReactMouseEvent): void;
  onSettings(): void;
  onDragStart(e: DragEvent): void;
  onDragOver(e: DragEvent): void;
  onDragLeave(e: DragEvent): void;
  onDrop(e: DragEvent): void;
}) {
  const count = props.unreadCount ?? (props.channel.unreadCount as number | undefined) ?? 0;
  return (
    <div
      className={`channel-row${props.isActive ? " channel-active" : ""}${props.isDragOver ? " channel-dragover" : ""}`}
      data-testid="channel-row"
      data-channel-id={props.channel.id}
      draggable
      onClick={props.onClick}
      onContextMenu={props.onContextMenu}
      onDragStart={props.onDragStart}
      onDragOver={props.onDragOver}
      onDragLeave={props.onDragLeave}
      onDrop={props.onDrop}
    >
      <Hash size={16} className="channel-hash" />
      <span className="channel-name">{props.channel.name}</span>
      {count > 0 && <span className="badge">{unreadBadge(count)}</span>}
      <button
        className="channel-settings"
        title="频道设置"
        onClick={(e) => {
          e.stopPropagation();
          props.onSettings();
        }}
      >
        <Settings size={14} />
      </button>
    </div>
  );
}

type Dialog =
  | { kind: "addCommunity" }
  | { kind: "addChannel"; categoryId?: string }
  | { kind: "addCategory" }
  | { kind: "changeCategory"; channelId: string; categoryId?: string | null }
  | { kind: "rename"; id: string; type: "category" | "channel" }
  | { kind: "serverSettings" }
  | { kind: "channelSettings"; channelId: string }
  | { kind: "addFriend" }
  | { kind: "export"; channelId: string; name: string }
  | null;

const iconSrc = (icon: string | undefined) => (icon ? safeUrl(icon, API_BASE) : null);

function findChannel(list: Channel[], id: string): Channel | undefined {
  for (const c of list) {
    if (c.id === id) return c;
    const inner = c.channels && findChannel(c.channels, id);
    if (inner) return inner;
  }
}

export function Sidebar() {
  const servers = useStore((s) => s.servers);
  const currentServerId = useStore((s) => s.currentServerId);
  const currentChannelId = useStore((s) => s.currentChannelId);
  const dmMode = useStore((s) => s.dmMode);
  const collapsed = useStore((s) => s.collapsedCategories);
  const unread = useStore((s) => s.channelUnreadCounts);
  const user = useStore((s) => s.serverUser);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [menu, setMenu] = useState<{
    x: number;
    y: number;
    id: string;
    type: "server" | "category" | "channel";
  } | null>(null);
  const [name, setName] = useState("");
  const [categoryChoice, setCategoryChoice] = useState("");
  const [categories, setCategories] = useState<Json[]>([]);
  const [mode, setMode] = useState<"choice" | "create" | "join">("choice");
  const [avatar, setAvatar] = useState<string | null>(null);
  const [pickAvatar, setPickAvatar] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [dragOver, setDragOver] = useState<string | null>(null);
  const [dragging, setDragging] = useState<string | null>(null);
  const [railOver, setRailOver] = useState<string | null>(null);
  const server = servers.find((s) => s.id === currentServerId) ?? undefined;
  const level = communityLevel(server);
  const manage = canManageChannels(level);

  useEffect(() => stepViewSwitch("t2", { view: "sidebar" }), []);
  useEffect(() => {
    if (user) void loadDirectMessages(String(user.id));
  }, [user?.id]);
  useEffect(() => {
    if (!currentServerId) return;
    const key = onceKey.categories(currentServerId);
    const cached = peekOnce<Json[]>(key);
    if (cached) setCategories(cached);
    void once(key, () => api.getCategories(currentServerId)).then(
      (r) => !r.skipped && setCategories(r.value),
      () => setCategories([]),
    );
  }, [currentServerId]);

  const close = () => {
    setDialog(null);
    setName("");
    setError("");
    setBusy(false);
    setMode("choice");
    setAvatar(null);
  };

  const openWithCategories = async (d: Dialog & { kind: "addChannel" | "changeCategory" }) => {
    setDialog(d);
    setCategoryChoice(d.categoryId ?? "");
    if (!currentServerId) return;
    try {
      setCategories(await api.getCategories(currentServerId));
    } catch {
      setCategories([]);
    }
  };

  const openChannel = (c: Channel) => {
    const st = useStore.getState();
    st.setCurrentChannel(c.id);
    st.clearChannelUnread(c.id);
    const stored = st.serverMessages[c.id] ?? [];
    const mark = (id: string) =>
      void api.updateChannelReadStatus(c.id, id).catch((e) => console.warn("[Sidebar] 标记已读失败:", e));
    if (stored.length) mark(stored[stored.length - 1].id);
    else
      void api.syncMessages(c.id).then(
        (r) => r.messages.length && mark(String(r.messages[r.messages.length - 1].id)),
        (e) => console.warn("[Sidebar] 同步失败:", e),
      );
  };

  const submit = async () => {
    const st = useStore.getState();
    const n = name.trim();
    if (!dialog) return;
    try {
      setBusy(true);
      setError("");
      if (dialog.kind === "addCommunity") {
        if (!n) return;
        if (!user) return setError("请先登录");
        await api.createCommunity({ name: n, ...(avatar ? { avatar } : {}), owner_id: String(user.id) });
        await rebuildCommunities(String(user.id));
        close();
      } else if (dialog.kind === "addChannel") {
        if (!currentServerId || !n) return;
        if (!categoryChoice) return toast("请先创建分类");
        let answer: Json;
        try {
          answer = await api.createChannel({
            name: n,
            community_id: currentServerId,
            type: "group",
            category_id: categoryChoice,
          });
        } catch (e) {
          return toast(`创建频道失败：${errorText(e) || "请重试"}`);
        }
        if (!answer?.id) return toast("创建频道失败：服务器返回数据异常");
        st.addChannel(currentServerId, { id: String(answer.id), name: n, type: "group", category_id: categoryChoice });
        close();
      } else if (dialog.kind === "addCategory") {
        if (!currentServerId || !n) return;
        let answer: Json;
        try {
          answer = await api.createCategory(currentServerId, n);
        } catch (e) {
          return toast(`创建分类失败：${errorText(e) || "请重试"}`);
        }
        if (!answer?.id) return toast("创建分类失败：服务器返回数据异常");
        const cat = { id: String(answer.id), name: n, channels: [], type: "category", category_id: null };
        setCategories((list) => [...list, cat]);
        st.addCategory(currentServerId, cat);
        close();
      } else if (dialog.kind === "changeCategory") {
        if (!currentServerId) return toast("修改分类失败：未选择社团");
        if (!dialog.channelId) return toast("修改分类失败：频道ID丢失");
        try {
          await api.updateChannel(dialog.channelId, { category_id: categoryChoice || null });
        } catch (e) {
          return toast(`修改分类失败：${errorText(e) || "未知错误"}`);
        }
        const s = st.servers.find((x) => x.id === currentServerId);
        if (s)
          st.setServersOnly(
            st.servers.map((x) =>
              x === s ? { ...s, channels: moveToCategory(s.channels, dialog.channelId, categoryChoice || null) } : x,
            ),
          );
        close();
      } else if (dialog.kind === "rename") {
        if (!currentServerId || !n) return;
        try {
          if (dialog.type === "category") {
            await api.updateCategory(dialog.id, n);
            st.renameCategory(currentServerId, dialog.id, n);
          } else {
            await api.updateChannel(dialog.id, { name: n });
            st.renameChannel(currentServerId, dialog.id, n);
          }
          close();
        } catch (e) {
          toast(errorText(e) || "重命名失败");
        }
      }
    } catch (e) {
      setError(errorText(e) || "创建失败");
    } finally {
      setBusy(false);
    }
  };

  const removeServer = (id: string) => {
    const st = useStore.getState();
    const rest = st.servers.filter((s) => s.id !== id);
    st.setServersOnly(rest);
    if (st.currentServerId === id) st.setCurrentServer(rest[0]?.id ?? null);
  };

  const menuItems = () => {
    if (!menu) return null;
    const hide = () => setMenu(null);
    const copy = (id: string) => (void navigator.clipboard?.writeText(id).catch(() => undefined), hide());
    if (menu.type === "server") {
      const s = servers.find((x) => x.id === menu.id);
      const lvl = communityLevel(s);
      const src = iconSrc(s?.icon);
      return (
        <>
          <div className="menu-header menu-user">
            {src ? (
              <img className="menu-avatar" src={src} alt="" />
            ) : (
              <span className="menu-avatar menu-initial">{(s?.name?.[0] ?? "社").toUpperCase()}</span>
            )}
            <div>
              <div className="menu-header-name">{s?.name || "社团"}</div>
              <div className="menu-header-id">{menu.id}</div>
            </div>
          </div>
          <MenuItem disabled={!canManageChannels(lvl)} onClick={() => (setDialog({ kind: "serverSettings" }), hide())}>
            社团设置
          </MenuItem>
          <MenuItem disabled={lvl < 2} onClick={() => (toast("邀请好友功能开发中", "info"), hide())}>
            邀请好友
          </MenuItem>
          <MenuItem disabled={!canManageChannels(lvl)} onClick={() => (setDialog({ kind: "addCategory" }), hide())}>
            添加分类
          </MenuItem>
          <MenuItem
            disabled={!canManageChannels(lvl)}
            onClick={() => (void openWithCategories({ kind: "addChannel" }), hide())}
          >
            添加频道
          </MenuItem>
          <MenuItem onClick={() => copy(menu.id)}>复制社团ID</MenuItem>
          <MenuSeparator />
          {canDissolveOrTransfer(lvl) && s?.role === "owner" ? (
            <MenuItem
              danger
              onClick={async () => {
                hide();
                if (
                  !(await showConfirm({
                    title: "确认解散社团",
                    message: `确定要解散 "${s?.name}" 吗？此操作不可逆！`,
                    confirmText: "解散",
                    danger: true,
                  }))
                )
                  return;
                try {
                  await api.deleteCommunity(menu.id);
                  removeServer(menu.id);
                } catch (e) {
                  toast(`解散失败：${errorText(e)}`);
                }
              }}
            >
              解散社团
            </MenuItem>
          ) : (
            <MenuItem
              danger
              onClick={async () => {
                hide();
                if (
                  !(await showConfirm({
                    title: "确认退出社团",
                    message: `确定要退出 "${s?.name}" 吗？`,
                    confirmText: "退出",
                    danger: true,
                  }))
                )
                  return;
                try {
                  await api.leaveCommunity(menu.id, String(user?.id ?? ""));
                  removeServer(menu.id);
                } catch {
                  toast("退出失败，请重试");
                }
              }}
            >
              退出社团
            </MenuItem>
          )}
        </>
      );
    }
    const node = server ? findChannel(server.channels, menu.id) : undefined;
    const del = async () => {
      hide();
      if (!currentServerId) return;
      const label = node?.name ?? "此频道";
      const isCat = menu.type === "category";
      const ok = await showConfirm(
        isCat
          ? {
              title: "确认删除分类",
              message: `确定要删除分类 "${label}" 吗？分类下的频道不会被删除。`,
              confirmText: "删除",
              danger: true,
            }
          : {
              title: "确认删除频道",
              message: `确定要删除频道 "${label}" 吗？此操作不可逆！`,
              confirmText: "删除",
              danger: true,
            },
      );
      if (!ok) return;
      try {
        if (isCat) {
          await api.deleteCategory(menu.id);
          useStore.getState().deleteCategory(currentServerId, menu.id);
          setCategories((l) => l.filter((c) => String(c.id) !== menu.id));
        } else {
          await api.deleteChannel(menu.id);
          useStore.getState().deleteChannel(currentServerId, menu.id);
        }
      } catch {
        toast("删除失败，请重试");
      }
    };
    if (menu.type === "category")
      return (
        <>
          <div className="menu-header">
            <div className="menu-header-name">{node?.name || "分类"}</div>
            <div className="menu-header-id">{menu.id}</div>
          </div>
          <MenuItem onClick={() => copy(menu.id)}>复制分类ID</MenuItem>
          <MenuItem
            disabled={!manage}
            onClick={() => (
              setName(node?.name ?? ""),
              setDialog({ kind: "rename", id: menu.id, type: "category" }),
              hide()
            )}
          >
            重命名
          </MenuItem>
          <MenuItem disabled={!manage} onClick={() => (setDialog({ kind: "addCategory" }), hide())}>
            添加分类
          </MenuItem>
          <MenuItem
            disabled={!manage}
            onClick={() => (void openWithCategories({ kind: "addChannel", categoryId: menu.id }), hide())}
          >
            添加频道
          </MenuItem>
          <MenuSeparator />
          <MenuItem danger disabled={!manage} onClick={() => void del()}>
            删除
          </MenuItem>
        </>
      );
    const power = hasManagementPower(level);
    return (
      <>
        <div className="menu-header">
          <div className="menu-header-name">{node?.name || "频道"}</div>
          <div className="menu-header-id">{menu.id}</div>
        </div>
        <MenuItem onClick={() => copy(menu.id)}>复制频道ID</MenuItem>
        <MenuItem
          disabled={!manage}
          onClick={() => (
            setName(node?.name ?? ""),
            setDialog({ kind: "rename", id: menu.id, type: "channel" }),
            hide()
          )}
        >
          重命名
        </MenuItem>
        <MenuItem
          disabled={!power}
          onClick={() => (setDialog({ kind: "channelSettings", channelId: menu.id }), hide())}
        >
          频道设置
        </MenuItem>
        <MenuItem
          disabled={!power}
          onClick={() => (
            useStore.getState().setAddMembersModal({ open: true, channelId: menu.id, channelName: node?.name }),
            hide()
          )}
        >
          添加成员
        </MenuItem>
        <MenuItem disabled={!manage} onClick={() => (void openWithCategories({ kind: "addChannel" }), hide())}>
          添加频道
        </MenuItem>
        <MenuItem
          disabled={!manage}
          onClick={() => (
            void openWithCategories({
              kind: "changeCategory",
              channelId: menu.id,
              categoryId: (node?.category_id as string) ?? "",
            }),
            hide()
          )}
        >
          关联分类
        </MenuItem>
        <MenuItem
          disabled={!power}
          onClick={() => (setDialog({ kind: "export", channelId: menu.id, name: node?.name || "聊天记录" }), hide())}
        >
          导出聊天记录
        </MenuItem>
        <MenuSeparator />
        <MenuItem danger disabled={!manage} onClick={() => void del()}>
          删除
        </MenuItem>
      </>
    );
  };

  const onChannelDrop = (targetId: string) => {
    setDragOver(null);
    if (!dragging || !server) return;
    const next = reorderChannels(server, dragging, targetId);
    setDragging(null);
    if (!next) return;
    const st = useStore.getState();
    st.setServersOnly(st.servers.map((s) => (s.id === server.id ? { ...s, channels: next } : s)));
  };

  const onRailDrop = (targetId: string | null) => {
    const dragged = dragging;
    setDragging(null);
    setRailOver(null);
    if (!dragged || !targetId || dragged === targetId) return;
    const list = [...useStore.getState().servers];
    const from = list.findIndex((s) => s.id === dragged);
    const to = list.findIndex((s) => s.id === targetId);
    if (from < 0 || to < 0) return;
    const [s] = list.splice(from, 1);
    list.splice(to, 0, s);
    useStore.getState().setServersOnly(list);
    void api
      .reorderCommunities(list.map((x, i) => ({ id: x.id, sort_order: i })))
      .catch((e) => console.warn("[Sidebar] 社团排序失败:", e));
  };

  const rows = channelRows(server);
  const currentChannelName =
    dialog?.kind === "changeCategory" && server ? findChannel(server.channels, dialog.channelId)?.name : undefined;
  const dialogTitle: Record<string, [string, string]> = {
    addChannel: ["创建频道", "建立一个新的聊天频道，开始团队协作"],
    addCategory: ["创建分类", "将频道分组管理，提高组织效率"],
    changeCategory: ["关联分类", `为「${currentChannelName ?? "此频道"}」选择归属分类`],
    rename: ["重命名", "输入新的名称"],
    addCommunity: ["创建或者加入", "开始吧~"],
  };

  return (
    <aside className="sidebar" data-testid="sidebar">
      {!dmMode && (
        <nav className="rail" data-testid="rail">
          {servers.map((s) => {
            const src = iconSrc(s.icon);
            return (
              <button
                key={s.id}
                className={`rail-icon${s.id === currentServerId ? " rail-active" : ""}${railOver === s.id ? " rail-over" : ""}`}
                title={s.name}
                data-testid="rail-community"
                draggable
                onClick={() => useStore.getState().setCurrentServer(s.id)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  useStore.getState().setCurrentServer(s.id);
                  setMenu({
                    x: Math.min(e.clientX, window.innerWidth - 230),
                    y: Math.min(e.clientY, window.innerHeight - 310),
                    id: s.id,
                    type: "server",
                  });
                }}
                onDragStart={() => setDragging(s.id)}
                onDragOver={(e) => (e.preventDefault(), setRailOver(s.id))}
                onDrop={() => onRailDrop(s.id)}
                onDragEnd={() => onRailDrop(railOver)}
              >
                {src ? <img src={src} alt="" /> : <span>{s.name?.[0]?.toUpperCase() ?? "?"}</span>}
              </button>
            );
          })}
          <button className="rail-icon rail-add" title="社区·团队" onClick={() => setDialog({ kind: "addCommunity" })}>
            <Plus size={22} />
          </button>
        </nav>
      )}
      <div className={`channel-list${dmMode ? " channel-list-dm" : ""}`} style={{ paddingBottom: RAIL_BOTTOM_SPACE }}>
        <div
          className={`channel-list-header${dmMode ? " centred" : ""}`}
          data-testid="sidebar-header"
          onClick={() => !dmMode && server && setDialog({ kind: "serverSettings" })}
          onContextMenu={(e) => {
            e.preventDefault();
            if (!dmMode && server) setMenu({ x: e.clientX, y: e.clientY, id: server.id, type: "server" });
          }}
        >
          {dmMode ? "消息" : (server?.name ?? "")}
        </div>
        {dmMode ? (
          <DMChannelList onOpenAddFriend={() => setDialog({ kind: "addFriend" })} />
        ) : (
          <div className="channel-scroll">
            {rows.map((r) => {
              if (r.type === "category") {
                const open = !collapsed.includes(r.channel.id);
                return (
                  <div
                    key={r.channel.id}
                    className="category-row"
                    data-testid="category-row"
                    onClick={() => useStore.getState().toggleCategoryCollapse(r.channel.id)}
                    onContextMenu={(e) => (
                      e.preventDefault(),
                      setMenu({ x: e.clientX, y: e.clientY, id: r.channel.id, type: "category" })
                    )}
                  >
                    {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                    <span className="category-name">{r.channel.name}</span>
                    <button
                      className="channel-settings"
                      title="分类设置"
                      onClick={(e) => (
                        e.stopPropagation(),
                        setMenu({ x: e.clientX, y: e.clientY, id: r.channel.id, type: "category" })
                      )}
                    >
                      <Settings size={12} />
                    </button>
                  </div>
                );
              }
              if (r.parentCategory && collapsed.includes(r.parentCategory)) return null;
              return (
                <ChannelButton
                  key={r.channel.id}
                  channel={r.channel}
                  isActive={r.channel.id === currentChannelId}
                  isDragOver={dragOver === r.channel.id}
                  unreadCount={unread[r.channel.id]}
                  onClick={() => openChannel(r.channel)}
                  onContextMenu={(e) => (
                    e.preventDefault(),
                    setMenu({ x: e.clientX, y: e.clientY, id: r.channel.id, type: "channel" })
                  )}
                  onSettings={() => setDialog({ kind: "channelSettings", channelId: r.channel.id })}
                  onDragStart={() => setDragging(r.channel.id)}
                  onDragOver={(e) => (e.preventDefault(), setDragOver(r.channel.id))}
                  onDragLeave={() => setDragOver(null)}
                  onDrop={() => onChannelDrop(r.channel.id)}
                />
              );
            })}
          </div>
        )}
      </div>
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {menuItems()}
        </Menu>
      )}
      {dialog && ["addChannel", "addCategory", "changeCategory", "rename"].includes(dialog.kind) && (
        <Modal isOpen onClose={close} title={dialogTitle[dialog.kind][0]} size="sm">
          <div className="muted dialog-sub">{dialogTitle[dialog.kind][1]}</div>
          {dialog.kind !== "changeCategory" && (
            <input
              className="field"
              autoFocus
              data-testid="dialog-name"
              placeholder={
                { addChannel: "输入频道名称", addCategory: "输入分类名称", rename: "输入新名称" }[dialog.kind as string]
              }
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && void submit()}
            />
          )}
          {(dialog.kind === "addChannel" || dialog.kind === "changeCategory") && (
            <div className="field-group dialog-gap">
              <label className="field-label">{dialog.kind === "addChannel" ? "关联分类" : "分类"}</label>
              {categories.length === 0 ? (
                <div className="muted">{dialog.kind === "addChannel" ? "请先创建分类" : "暂无可用分类"}</div>
              ) : (
                <select className="field" value={categoryChoice} onChange={(e) => setCategoryChoice(e.target.value)}>
                  <option value="">{dialog.kind === "addChannel" ? "请选择分类" : "无分类"}</option>
                  {categories.map((c) => (
                    <option key={c.id} value={String(c.id)}>
                      {c.name}
                    </option>
                  ))}
                </select>
              )}
            </div>
          )}
          {error && <div className="field-error">{error}</div>}
          <div className="dialog-buttons">
            <Button shape="dialog" onClick={close}>
              取消
            </Button>
            <Button
              kind="primary"
              shape="dialog"
              data-testid="dialog-submit"
              disabled={
                busy ||
                (dialog.kind === "addChannel"
                  ? !name.trim() || !categoryChoice
                  : dialog.kind !== "changeCategory" && !name.trim())
              }
              onClick={() => void submit()}
            >
              {dialog.kind === "rename" ? "确认" : dialog.kind === "changeCategory" ? "确定" : "创建"}
            </Button>
          </div>
        </Modal>
      )}
      {dialog?.kind === "addCommunity" && (
        <Modal
          isOpen
          onClose={close}
          title={mode === "choice" ? "创建或者加入" : mode === "create" ? "创建社区或团队" : "加入社区或团队"}
          size="sm"
        >
          {mode === "choice" && (
            <div className="community-choice">
              <div className="muted dialog-sub">开始吧~</div>
              <Button
                kind="primary"
                shape="dialog"
                onClick={() => (setMode("create"), setAvatar((a) => a ?? teamAvatarPath()))}
              >
                创建社区或团队
              </Button>
              <Button shape="dialog" onClick={() => setMode("join")}>
                加入社区或团队
              </Button>
              <div className="muted dialog-hint">如你有邀请码,也可以加入</div>
            </div>
          )}
          {mode === "create" && (
            <>
              <div className="community-avatar" onClick={() => setPickAvatar(true)}>
                {avatar && safeUrl(avatar, API_BASE) ? (
                  <img src={safeUrl(avatar, API_BASE)!} alt="" />
                ) : (
                  <span>{name[0] ?? "+"}</span>
                )}
              </div>
              <input
                className="field"
                autoFocus
                placeholder="输入新团队/社区名称"
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && void submit()}
              />
              {error && <div className="field-error">{error}</div>}
              <div className="dialog-buttons">
                <Button shape="dialog" onClick={() => setMode("choice")}>
                  返回
                </Button>
                <Button kind="primary" shape="dialog" disabled={busy || !name.trim()} onClick={() => void submit()}>
                  {busy ? "创建中..." : "创建"}
                </Button>
              </div>
            </>
          )}
          {mode === "join" && (
            <>
              <input
                className="field"
                placeholder="输入邀请码"
                value={name}
                onChange={(e) => setName(e.target.value)}
              />
              <div className="dialog-buttons">
                <Button shape="dialog" onClick={() => setMode("choice")}>
                  取消
                </Button>
                <Button kind="primary" shape="dialog" onClick={() => toast("加入功能开发中", "info")}>
                  加入
                </Button>
              </div>
            </>
          )}
        </Modal>
      )}
      {pickAvatar && (
        <AvatarSelectorModal
          isOpen
          onClose={() => setPickAvatar(false)}
          onSelect={(url: string) => (setAvatar(url), setPickAvatar(false))}
        />
      )}
      {dialog?.kind === "serverSettings" && server && <ServerSetting isOpen onClose={close} serverId={server.id} />}
      {dialog?.kind === "channelSettings" && server && (
        <ChannelSetting
          isOpen
          onClose={close}
          serverId={server.id}
          channelId={dialog.channelId}
          channelName={findChannel(server.channels, dialog.channelId)?.name ?? ""}
        />
      )}
      {dialog?.kind === "export" && (
        <ExportChatModal channelId={dialog.channelId} channelName={dialog.name} onClose={close} />
      )}
      <AddFriendModal isOpen={dialog?.kind === "addFriend"} onClose={close} />
    </aside>
  );
}
