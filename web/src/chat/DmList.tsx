// The direct-message list (one-to-one and group chats), the group-creation dialog, the
// chat export and the supervisor's direct message.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { api } from "../api/client";
import { API_BASE } from "../api/base";
import { invoke } from "../shell/shell";
import { save as saveDialog } from "../shell/bindings";
import { readSupervisorBotId, supervisorBotIdFrom } from "../bots/localBots";
import { getMachineHash } from "../device/identity";
import { localBotIdsSnapshot, subscribeIdentityReady, subscribeLocalBotIds } from "../store/localBotCache";
import { useStore } from "../store/store";
import type { DmChannel } from "../store/types";
import type { CreatedDm } from "../api/records";
import { Dialog } from "../widgets/Dialog";
import { Menu } from "../widgets/Menu";
import { deviceGroups, friendRows } from "./pickerRules";
import { Modal } from "../widgets/Modal";
import { DmEntryMenu } from "./DmEntryMenu";
import { listEntries, type Entry } from "./dmEntries";
import { DmRow } from "./DmRow";
import { openConversation, showAction, shownConversation } from "./markRead";
import { errorText } from "../lib/errorText";
import { useAsyncData } from "../lib/useAsyncData";
import "./chat.css";
import { Button } from "../widgets/Button";

export function pickSupervisorChannel({
  botId,
  localBotIds,
  dmChannels,
}: {
  botId: string | null | undefined;
  localBotIds: readonly string[];
  dmChannels: DmChannel[];
}): string | null {
  const bot = String(botId ?? "").trim();
  if (!bot) return null;
  const local = localBotIds.map((x) => String(x).trim()).filter(Boolean);
  if (local.length && !local.includes(bot)) return null;
  const hits = dmChannels.filter((d) => String(d.friendId ?? "").trim() === bot && d.member_count === 2);
  return hits.length === 1 ? hits[0].id : null;
}

export interface SupervisorChannel {
  channelId: string;
  botId: string;
  avatar?: string;
  name?: string;
}

export function useSupervisorChannel(): SupervisorChannel | null {
  return useSupervisorRead().supervisor;
}

// The supervisor's channel, and whether the bot id behind it was read for the lists as they
// are now (until then a null supervisor may only mean the file is still being read).
export function useSupervisorRead(): { supervisor: SupervisorChannel | null; settled: boolean } {
  const dmChannels = useStore((s) => s.dmChannels);
  const localBotIds = useSyncExternalStore(subscribeLocalBotIds, localBotIdsSnapshot);
  const [ready, setReady] = useState(0);
  const [read, setRead] = useState<{ botId: string | null; for: readonly unknown[] }>({ botId: null, for: [] });
  const botId = read.botId;
  useEffect(() => subscribeIdentityReady(() => setReady((n) => n + 1)), []);
  useEffect(() => {
    let live = true;
    const inputs = [dmChannels, localBotIds, ready];
    readSupervisorBotId().then(
      (id) => live && setRead({ botId: id, for: inputs }),
      () => live && setRead({ botId: null, for: inputs }),
    );
    return () => {
      live = false;
    };
  }, [dmChannels, localBotIds, ready]);
  const settled = read.for[0] === dmChannels && read.for[1] === localBotIds && read.for[2] === ready;
  const supervisor = useMemo(() => {
    const channelId = pickSupervisorChannel({ botId, localBotIds, dmChannels });
    if (!channelId || !botId) return null;
    const dm = dmChannels.find((d) => d.id === channelId);
    return { channelId, botId, avatar: dm?.avatar, name: dm?.friendName };
  }, [botId, dmChannels, localBotIds]);
  return { supervisor, settled };
}

export function supervisorErrorText(error: unknown): string {
  if (typeof error === "string") return error.trim();
  const m = (error as { message?: unknown } | null)?.message;
  if (typeof m === "string" && m.trim()) return m.trim();
  try {
    return String(error).trim();
  } catch {
    return "";
  }
}

const UNREACHABLE = [
  /failed to fetch/i,
  /fetch failed/i,
  /network\s*error/i,
  /networkerror/i,
  /econnrefused/i,
  /econnreset/i,
  /enotfound/i,
  /connection refused/i,
  /connection reset/i,
  /connection closed/i,
  /socket hang up/i,
  /time ?out|timed ?out/i,
  /unexpected token.*json/i,
  /json parsing/i,
  /invalid json/i,
  /连不上/,
  /无法连接/,
  /网关未就绪/,
];
export function isGatewayUnreachableError(error: unknown): boolean {
  if (error instanceof TypeError) return true;
  const text = supervisorErrorText(error);
  return UNREACHABLE.some((r) => r.test(text));
}

export function supervisorDmFailureMessage(alias: string, reason: string, detail = ""): string {
  const subject = alias.trim() ? `「${alias.trim()}」` : "这个总管";
  const d = detail ? `：${detail}` : "";
  if (reason === "no_bot_id") return `${subject}在本机 bot-identity.json 里没有条目或没有 bot_id，打不开私聊。`;
  if (reason === "gateway_unreachable") return `连不上网关，打不开${subject}的私聊${d}。`;
  return `建${subject}的私聊失败${d || "：网关返回了错误"}。`;
}

// The supervisor's conversation: the listed entry, or what the service said of a new one.
export type SupervisorConversation = Partial<DmChannel> & { id: string; member_count: number };

export type SupervisorDmResult =
  | { ok: true; channelId: string; botId: string; created: boolean; channel: SupervisorConversation }
  | { ok: false; reason: "no_bot_id" | "gateway_unreachable" | "create_failed"; message: string };

export async function resolveWorkbenchSupervisorDm({
  alias,
  identity,
  dmChannels,
  initiatorId,
  createDM,
}: {
  alias: string;
  identity: unknown;
  dmChannels: DmChannel[];
  initiatorId?: string | null;
  createDM?: (initiator: string, ids: string[]) => Promise<CreatedDm | null>;
}): Promise<SupervisorDmResult> {
  const a = String(alias ?? "").trim();
  const fail = (reason: "no_bot_id" | "gateway_unreachable" | "create_failed", detail = ""): SupervisorDmResult => ({
    ok: false,
    reason,
    message: supervisorDmFailureMessage(a, reason, detail),
  });
  const botId = supervisorBotIdFrom(identity, a);
  if (!botId) return fail("no_bot_id");
  const found = pickSupervisorChannel({ botId, localBotIds: [], dmChannels });
  if (found) {
    const channel = dmChannels.find((d) => d.id === found) ?? { id: found, friendId: botId, member_count: 2 };
    return { ok: true, channelId: found, botId, created: false, channel };
  }
  if (!initiatorId || !createDM) return fail("gateway_unreachable", "当前账号未知（未登录或网关未就绪）");
  try {
    const answer = await createDM(initiatorId, [botId]);
    const id = String(answer?.id ?? "").trim();
    if (!id) return fail("create_failed", "网关没有返回频道 id");
    return {
      ok: true,
      channelId: id,
      botId,
      created: true,
      channel: {
        id,
        friendId: botId,
        friendName: answer?.friendName,
        avatar: answer?.avatar,
        member_count: answer?.member_count ?? 2,
      },
    };
  } catch (e) {
    return fail(isGatewayUnreachableError(e) ? "gateway_unreachable" : "create_failed", supervisorErrorText(e));
  }
}

export { listEntries, unreadBadge } from "./dmEntries";

export function groupName(given: string, picks: string[]): string {
  if (given.trim()) return given.trim();
  return `群聊（${picks.slice(0, 3).join("、")}${picks.length > 3 ? " 等" : ""}）`;
}

interface Renaming {
  entry: Entry;
  name: string;
}

function RenameGroupModal({
  renaming,
  onChange,
  onClose,
}: {
  renaming: Renaming | null;
  onChange(next: Renaming): void;
  onClose(): void;
}) {
  const submit = async () => {
    if (!renaming) return;
    const name = renaming.name.trim().slice(0, 30);
    if (!name) return;
    try {
      await api.renameGroup(renaming.entry.id, name);
      const st = useStore.getState();
      st.setGroupChannels(st.groupChannels.map((g) => (g.id === renaming.entry.id ? { ...g, friendName: name } : g)));
      onClose();
    } catch (e) {
      console.warn("[DM] 修改群名失败:", e);
    }
  };
  return (
    <Modal isOpen={Boolean(renaming)} onClose={onClose} title="修改群名" size="sm">
      <input
        className="field"
        maxLength={30}
        autoFocus
        value={renaming?.name ?? ""}
        onChange={(e) => renaming && onChange({ ...renaming, name: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter") void submit();
          if (e.key === "Escape") onClose();
        }}
      />
      <div className="dialog-buttons">
        <Button shape="dialog" onClick={onClose}>
          取消
        </Button>
        <Button kind="primary" shape="dialog" onClick={() => void submit()}>
          确定
        </Button>
      </div>
    </Modal>
  );
}

// The conversation the page shows as current is opened when it comes on screen, however it
// became current (the 消息 button, the workbench closing, a restart), once per showing. A
// click on a row opens it itself: `opened` holds what was opened, so the showing that
// follows the click opens nothing more.
function useOpenShown(supervisor: SupervisorChannel | null, settled: boolean) {
  const opened = useRef<string | null>(null);
  const shownId = useStore((s) => shownConversation(s)?.id ?? null);
  const supervisorId = supervisor?.channelId ?? null;
  useEffect(() => {
    if (!shownId) {
      opened.current = null;
      return;
    }
    if (opened.current === shownId || !settled) return;
    opened.current = shownId;
    const st = useStore.getState();
    const shown = shownConversation(st);
    if (!shown) return;
    if (showAction(shown.id, supervisorId) === "open") openConversation(shown.id, shown.kind);
  }, [shownId, settled, supervisorId]);
  return opened;
}

export function DMChannelList({ onOpenAddFriend }: { onOpenAddFriend: () => void }) {
  const dmChannels = useStore((s) => s.dmChannels);
  const groupChannels = useStore((s) => s.groupChannels);
  const currentChannelId = useStore((s) => s.currentChannelId);
  const user = useStore((s) => s.serverUser);
  const online = useStore((s) => s.botOnlineStatuses);
  const { supervisor, settled } = useSupervisorRead();
  const opened = useOpenShown(supervisor, settled);
  const [menu, setMenu] = useState<{ x: number; y: number; entry: Entry } | null>(null);
  const [renaming, setRenaming] = useState<Renaming | null>(null);
  const [exporting, setExporting] = useState<{ id: string; name: string } | null>(null);
  const [creating, setCreating] = useState(false);
  const entries = listEntries(dmChannels, groupChannels);
  const self = user ? String(user.id) : "";

  const open = (e: Entry) => {
    const st = useStore.getState();
    opened.current = e.id;
    if (supervisor && e.id === supervisor.channelId) {
      st.openWorkbench(e.id);
      return;
    }
    openConversation(e.id, e.kind);
  };

  return (
    <div className="dm-list" data-testid="dm-list">
      <div className="dm-actions">
        <Button kind="row" className="dm-action" onClick={onOpenAddFriend}>
          添加好友
        </Button>
        <Button kind="row" className="dm-action" data-testid="dm-create-group" onClick={() => setCreating(true)}>
          发起群聊
        </Button>
      </div>
      {entries.length === 0 && <div className="dm-empty">暂无消息</div>}
      {entries.map((e) => (
        <DmRow
          key={e.id}
          entry={e}
          self={self}
          active={e.id === currentChannelId}
          online={online[e.friendId] === "online"}
          onOpen={() => open(e)}
          onMenu={(ev) => setMenu({ x: ev.clientX, y: ev.clientY, entry: e })}
        />
      ))}
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <DmEntryMenu
            entry={menu.entry}
            self={self}
            isSupervisor={supervisor?.channelId === menu.entry.id}
            onClose={() => setMenu(null)}
            onExport={(id, name) => setExporting({ id, name })}
            onRename={(name) => setRenaming({ entry: menu.entry, name })}
          />
        </Menu>
      )}
      <RenameGroupModal renaming={renaming} onChange={setRenaming} onClose={() => setRenaming(null)} />
      {exporting && (
        <ExportChatModal channelId={exporting.id} channelName={exporting.name} onClose={() => setExporting(null)} />
      )}
      <CreateGroupModal isOpen={creating} onClose={() => setCreating(false)} />
    </div>
  );
}

export function CreateGroupModal({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const user = useStore((s) => s.serverUser);
  const [tab, setTab] = useState<"friends" | "bots">("friends");
  const [query, setQuery] = useState({ friends: "", bots: "" });
  const [picked, setPicked] = useState<{ users: string[]; bots: string[] }>({ users: [], bots: [] });
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const uid = user ? String(user.id) : "";
  // Asked again each time the dialog opens; a list that cannot be read shows as empty.
  const people = useAsyncData(
    async () => {
      const [f, g] = await Promise.all([
        api.getFriends(uid).then(friendRows, () => []),
        Promise.all([api.getBots(uid), getMachineHash()]).then(
          ([a, hash]) => deviceGroups(a?.devices ?? [], hash),
          () => [],
        ),
      ]);
      return { friends: [...f].sort((x, y) => x.name.localeCompare(y.name)), groups: g };
    },
    uid,
    { enabled: isOpen && Boolean(uid) },
  );
  const loading = people.loading;
  const friends = people.data?.friends ?? [];
  const groups = people.data?.groups ?? [];
  const close = () => {
    setPicked({ users: [], bots: [] });
    setQuery({ friends: "", bots: "" });
    setName("");
    setError("");
    onClose();
  };
  const toggle = (kind: "users" | "bots", id: string) =>
    setPicked((p) => ({ ...p, [kind]: p[kind].includes(id) ? p[kind].filter((x) => x !== id) : [...p[kind], id] }));
  const count = picked.users.length + picked.bots.length;
  const names = [
    ...picked.users.map((id) => friends.find((f) => f.id === id)?.name ?? id),
    ...picked.bots.map((id) => groups.flatMap((g) => g.bots).find((b) => b.bot_id === id)?.name ?? id),
  ];
  const create = async () => {
    if (!user || !count) return;
    setBusy(true);
    setError("");
    try {
      const answer: CreatedDm | null = await api.createGroup(
        String(user.id),
        [...picked.users, ...picked.bots],
        name.trim() || undefined,
      );
      const id = String(answer?.id ?? answer?.data?.id ?? "");
      if (!id) throw new Error("创建群聊失败，请重试");
      const st = useStore.getState();
      const entry: DmChannel = {
        id,
        friendId: id,
        friendName: groupName(name, names),
        unreadCount: 0,
        member_count: count + 1,
        creator_id: String(user.id),
        lastMessageAt: Date.now(),
      };
      st.setGroupChannels([entry, ...st.groupChannels.filter((g) => g.id !== id)]);
      st.setCurrentChannel(id);
      st.setDmMode(true);
      close();
    } catch (e) {
      setError(errorText(e) || "创建群聊失败，请重试");
    } finally {
      setBusy(false);
    }
  };
  const fq = query.friends.toLowerCase();
  const bq = query.bots.toLowerCase();
  const shownFriends = friends.filter((f) => f.name.toLowerCase().includes(fq));
  return (
    <Modal isOpen={isOpen} onClose={close} title="发起群聊" size="md">
      <div className="muted dialog-sub">选择好友和机器人，上限100人</div>
      <input
        className="field"
        maxLength={30}
        placeholder="群聊名称（可选）"
        value={name}
        onChange={(e) => setName(e.target.value)}
      />
      <div className="tabs dialog-tabs">
        <Button kind="tab" className={`tab${tab === "friends" ? " tab-active" : ""}`} onClick={() => setTab("friends")}>
          我的好友
        </Button>
        <Button kind="tab" className={`tab${tab === "bots" ? " tab-active" : ""}`} onClick={() => setTab("bots")}>
          我的机器人
        </Button>
      </div>
      {loading ? (
        <div className="muted">加载中...</div>
      ) : tab === "friends" ? (
        <>
          <input
            className="field"
            placeholder="搜索好友..."
            value={query.friends}
            onChange={(e) => setQuery({ ...query, friends: e.target.value })}
          />
          <div className="picker-list">
            {shownFriends.length === 0 && (
              <div className="muted">{friends.length ? "未找到匹配的好友" : "暂无好友"}</div>
            )}
            {shownFriends.map((f) => (
              <Button
                kind="row"
                key={f.id}
                className={`picker-row${picked.users.includes(f.id) ? " picker-chosen" : ""}`}
                onClick={() => toggle("users", f.id)}
              >
                {f.name}
              </Button>
            ))}
          </div>
        </>
      ) : (
        <>
          <input
            className="field"
            placeholder="搜索机器人..."
            value={query.bots}
            onChange={(e) => setQuery({ ...query, bots: e.target.value })}
          />
          <div className="picker-list">
            {groups.flatMap((g) => g.bots).length === 0 && <div className="muted">暂无机器人</div>}
            {groups.map((g) => {
              const bots = g.bots.filter((b) => (b.name ?? "").toLowerCase().includes(bq));
              if (!bots.length) return null;
              return (
                <div key={g.deviceId}>
                  <div className="picker-group">
                    {g.name} {g.local && <span className="picker-badge">本机</span>}{" "}
                    <span className="muted">{g.status === "online" ? "● 在线" : "○ 离线"}</span>
                  </div>
                  {bots.map((b) => (
                    <Button
                      kind="row"
                      key={b.bot_id}
                      className={`picker-row${picked.bots.includes(b.bot_id) ? " picker-chosen" : ""}`}
                      onClick={() => toggle("bots", b.bot_id)}
                    >
                      {b.name}
                    </Button>
                  ))}
                </div>
              );
            })}
            {groups.flatMap((g) => g.bots).length > 0 &&
              groups.every((g) => !g.bots.some((b) => (b.name ?? "").toLowerCase().includes(bq))) && (
                <div className="muted">未找到匹配的机器人</div>
              )}
          </div>
        </>
      )}
      {error && <div className="field-error">{error}</div>}
      <div className="picker-foot">
        <span className="muted">{count ? `已选 ${count} 位` : "未选择"}</span>
        <Button kind="primary" shape="dialog" disabled={!count || busy} onClick={() => void create()}>
          {busy ? "创建中..." : "创建"}
        </Button>
      </div>
    </Modal>
  );
}

export const exportDefaultPath = (name: string, now = new Date()) =>
  `~/Desktop/${name}_${now.toISOString().slice(0, 10)}.txt`;
export const lineCount = (text: string) => (text === "" ? 0 : text.replace(/\n$/, "").split("\n").length);

export function ExportChatModal({
  channelId,
  channelName,
  onClose,
}: {
  channelId: string;
  channelName: string;
  onClose: () => void;
}) {
  const [path, setPath] = useState(() => exportDefaultPath(channelName));
  const [status, setStatus] = useState<{ kind: "idle" | "busy" | "done" | "error"; text: string }>({
    kind: "idle",
    text: "",
  });
  const busy = status.kind === "busy";
  // A new place is a new export: what was said of the last one (saved there, or why not) no
  // longer holds, and 确认导出 writes to the new place.
  const placeAt = (next: string) => {
    setPath(next);
    setStatus((s) => (s.kind === "idle" ? s : { kind: "idle", text: "" }));
  };
  // Another place than ~/Desktop: the native save dialog names it, and only that file
  // may then be created there.
  const choose = async () => {
    try {
      // The dialog suggests the field's file name; the user picks the place in it.
      const suggestedName = path.trim().split("/").pop() || undefined;
      const chosen = await saveDialog({ purpose: "chat_export", suggestedName });
      if (chosen) placeAt(chosen);
    } catch (e) {
      setStatus({ kind: "error", text: errorText(e) || "导出失败" });
    }
  };
  const run = async () => {
    setStatus({ kind: "busy", text: "正在从服务器获取聊天记录..." });
    try {
      const token = useStore.getState().serverToken;
      const res = await fetch(`${API_BASE}/api/channels/${encodeURIComponent(channelId)}/export`, {
        headers: token ? { Authorization: `Bearer ${token}` } : {},
      });
      const text = await res.text();
      if (!res.ok) throw new Error(text || "导出失败");
      setStatus({ kind: "busy", text: "正在保存..." });
      const written = await invoke("write_file", { path: path.trim(), content: text });
      setStatus({ kind: "done", text: `已保存到 ${written}（${lineCount(text)} 行）` });
    } catch (e) {
      setStatus({ kind: "error", text: errorText(e) || "导出失败" });
    }
  };
  return (
    <Dialog
      onClose={onClose}
      busy={busy}
      closeOnOutside={status.kind === "done"}
      backdropClassName="modal-backdrop"
      backdropTestId="export-dialog"
      className="modal modal-sm"
      label="导出聊天记录"
    >
      <div className="modal-head">
        <span className="modal-title">导出聊天记录</span>
        {!busy && (
          <Button kind="close" title="关闭" onClick={onClose}>
            ×
          </Button>
        )}
      </div>
      <div className="field-group">
        <label className="field-label">保存路径</label>
        <div className="export-path-row">
          <input
            className="field"
            data-testid="export-path"
            placeholder="~/Desktop/聊天记录.txt"
            value={path}
            disabled={busy}
            onChange={(e) => placeAt(e.target.value)}
          />
          <Button shape="field" data-testid="export-choose" disabled={busy} onClick={() => void choose()}>
            选择位置…
          </Button>
        </div>
      </div>
      {status.text && (
        <div
          className={status.kind === "error" ? "field-error" : status.kind === "done" ? "field-ok" : "muted"}
          data-testid="export-status"
        >
          {status.text}
        </div>
      )}
      <div className="dialog-buttons">
        {status.kind === "done" ? (
          <Button kind="primary" shape="dialog" onClick={onClose}>
            完成
          </Button>
        ) : (
          <>
            <Button shape="dialog" disabled={busy} onClick={onClose}>
              取消
            </Button>
            <Button
              kind="primary"
              shape="dialog"
              data-testid="export-confirm"
              disabled={busy || !path.trim()}
              onClick={() => void run()}
            >
              {busy ? "导出中..." : "确认导出"}
            </Button>
          </>
        )}
      </div>
    </Dialog>
  );
}
