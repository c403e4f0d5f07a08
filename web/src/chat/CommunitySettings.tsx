// The community settings dialog: profile, the permission rules, identity groups, members
// (with bots, invitations, channels, groups and levels) and dissolving.
import { useEffect, useState, useEffectEvent } from "react";
import { Camera } from "lucide-react";
import { api } from "../api/client";
import { API_BASE } from "../api/base";
import { pickDeviceGroups } from "../bots/localBots";
import { getMachineHash } from "../device/identity";
import { useStore } from "../store/store";
import { isCategory, type Channel } from "../store/types";
import type { BotDevice, CommunityMember, IdentityGroup, InviteAnswer } from "../api/records";
import { AvatarSelectorModal } from "./AvatarSelectorModal";
import { showConfirm } from "../widgets/confirm";
import { Menu, MenuItem } from "../widgets/Menu";
import { Modal } from "../widgets/Modal";
import { toast } from "../widgets/toast";
import {
  IDENTITY_COLOURS,
  identityGroupNameProblem,
  LEVELS,
  levelInfo,
  memberCounts,
  memberLevel,
  membersLoadError,
  offeredLevels,
  operatorLevel,
  sortCommunityMembers,
} from "./communityPermissions";
import { safeUrl } from "./MessageContent";
import { errorText } from "../lib/errorText";
import "./chat.css";
import { Button } from "../widgets/Button";
import { PAGE_LOCALE } from "../lib/locale";
import { AvatarImg } from "../widgets/AvatarImg";

type Tab = "profile" | "rules" | "groups" | "members" | "dissolve";

export function PermissionRulesTab() {
  const [open, setOpen] = useState<number | null>(5);
  return (
    <div data-testid="permission-rules">
      <h3 className="pane-title">权限级别说明</h3>
      <div className="muted pane-sub">Ostrel权限共分 5 级，数值越大权力越大。点击展开查看详情。</div>
      {LEVELS.map((l) => (
        <div key={l.level} className="level-row">
          <Button kind="row" className="level-head" onClick={() => setOpen(open === l.level ? null : l.level)}>
            <span>{l.glyph}</span>
            <span className="level-num">{l.level} 级</span>
            <span>{l.name}</span>
            <span className="level-chevron">{open === l.level ? "▾" : "▸"}</span>
          </Button>
          {open === l.level && (
            <div className="level-body">
              <div className="muted">{l.summary}</div>
              <ul>
                {l.rules.map((r) => (
                  <li key={r}>{r}</li>
                ))}
              </ul>
            </div>
          )}
        </div>
      ))}
    </div>
  );
}

export function IdentityGroupsTab({ guildId }: { guildId: string }) {
  const [groups, setGroups] = useState<IdentityGroup[] | null>(null);
  const [error, setError] = useState("");
  const [edit, setEdit] = useState<{ id?: string; name: string; color: string } | null>(null);
  const [formError, setFormError] = useState("");
  const [busy, setBusy] = useState(false);
  const load = () => {
    setGroups(null);
    setError("");
    api.getIdentityGroups(guildId).then(
      (l) => setGroups(l ?? []),
      (e: unknown) => (setError(errorText(e) || "加载身份组失败"), setGroups([])),
    );
  };
  useEffect(load, [guildId]);
  const move = (i: number, d: number) => {
    if (!groups) return;
    const next = [...groups];
    [next[i], next[i + d]] = [next[i + d], next[i]];
    setGroups(next);
    api
      .reorderIdentityGroups(
        guildId,
        next.map((g) => String(g.id)),
      )
      .catch(load);
  };
  const submit = async () => {
    if (!edit) return;
    const n = edit.name.trim();
    const problem = edit.id ? (n ? null : "请输入身份组名称") : identityGroupNameProblem(n, groups ?? []);
    if (problem) return setFormError(problem);
    setBusy(true);
    try {
      if (edit.id) await api.updateIdentityGroup(guildId, edit.id, { name: n, color: edit.color });
      else await api.createIdentityGroup(guildId, { name: n, color: edit.color });
      setEdit(null);
      load();
    } catch (e) {
      setFormError(errorText(e) || (edit.id ? "修改失败" : "创建失败"));
    } finally {
      setBusy(false);
    }
  };
  if (error)
    return (
      <div className="field-error">
        {error}{" "}
        <Button kind="link" onClick={load}>
          重试
        </Button>
      </div>
    );
  return (
    <div data-testid="identity-groups">
      <div className="pane-head">
        <div>
          <h3 className="pane-title">身份组</h3>
          <div className="muted pane-sub">
            身份组用于成员列表的展示颜色和分组 <span className="picker-badge">与权限无关</span>
          </div>
        </div>
        <Button
          kind="primary"
          shape="dialog"
          onClick={() => (setFormError(""), setEdit({ name: "", color: IDENTITY_COLOURS[0][1] }))}
        >
          添加身份组
        </Button>
      </div>
      {groups === null && <div className="spinner" />}
      {groups?.length === 0 && (
        <div className="muted empty-block">
          暂无身份组
          <br />
          点击上方按钮创建第一个身份组
        </div>
      )}
      {groups?.map((g, i) => (
        <div key={g.id} className="group-row">
          <Button kind="icon" shape="field" title="上移" disabled={i === 0} onClick={() => move(i, -1)}>
            ▲
          </Button>
          <Button kind="icon" shape="field" title="下移" disabled={i === groups.length - 1} onClick={() => move(i, 1)}>
            ▼
          </Button>
          <span className="swatch" style={{ background: g.color }} />
          <span className="group-name">{g.name}</span>
          {g.is_default_bot && <span className="picker-badge">默认</span>}
          <span className="member-id">{g.id}</span>
          {!g.is_default_bot && (
            <>
              <Button
                kind="icon"
                shape="field"
                title="编辑身份组"
                onClick={() => (setFormError(""), setEdit({ id: String(g.id), name: g.name, color: g.color }))}
              >
                ✎
              </Button>
              <Button
                kind="icon"
                shape="field"
                title="删除身份组"
                onClick={() =>
                  api
                    .deleteIdentityGroup(guildId, String(g.id))
                    .then(load, (e: unknown) => console.warn("[ServerSetting] 删除身份组失败:", e))
                }
              >
                🗑
              </Button>
            </>
          )}
        </div>
      ))}
      <Modal
        isOpen={Boolean(edit)}
        onClose={() => setEdit(null)}
        title={edit?.id ? "编辑身份组" : "添加身份组"}
        size="sm"
      >
        <div className="muted dialog-sub">
          {edit?.id ? `修改身份组的名称和颜色。ID: ${edit.id}` : "创建新的身份组。身份组用于成员展示，与权限无关。"}
        </div>
        <div className="field-group">
          <label className="field-label">身份组名称</label>
          <input
            className="field"
            data-testid="group-name"
            placeholder="例如：核心成员、元老..."
            value={edit?.name ?? ""}
            onChange={(e) => edit && setEdit({ ...edit, name: e.target.value })}
            onKeyDown={(e) => e.key === "Enter" && void submit()}
          />
        </div>
        <div className="field-label">选择颜色</div>
        <div className="colour-row">
          {IDENTITY_COLOURS.map(([label, value]) => (
            <Button
              kind="tile"
              key={value}
              className="colour"
              title={label}
              style={{
                background: value,
                color: label === "白色" || label === "黄色" ? "var(--text-on-warning)" : "var(--on-accent)",
              }}
              onClick={() => edit && setEdit({ ...edit, color: value })}
            >
              {edit?.color === value ? "✓" : ""}
            </Button>
          ))}
        </div>
        <div className="muted">{IDENTITY_COLOURS.find(([, v]) => v === edit?.color)?.[0]}</div>
        {formError && (
          <div className="field-error" data-testid="group-error">
            {formError}
          </div>
        )}
        <div className="dialog-buttons">
          <Button shape="dialog" onClick={() => setEdit(null)}>
            取消
          </Button>
          <Button
            kind="primary"
            shape="dialog"
            data-testid="group-submit"
            disabled={busy}
            onClick={() => void submit()}
          >
            {edit?.id ? (busy ? "保存中..." : "保存") : busy ? "创建中..." : "确定"}
          </Button>
        </div>
      </Modal>
    </div>
  );
}

function MembersTab({ guildId, owner }: { guildId: string; owner: boolean }) {
  const servers = useStore((s) => s.servers);
  const selfId = useStore((s) => (s.serverUser ? String(s.serverUser.id) : ""));
  const role = servers.find((s) => s.id === guildId)?.role;
  const [list, setList] = useState<CommunityMember[] | null>(null);
  const [error, setError] = useState("");
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<{ x: number; y: number; m: CommunityMember } | null>(null);
  const [sub, setSub] = useState<
    | { kind: "channels" | "group" | "level"; m: CommunityMember; x?: number; y?: number }
    | { kind: "bots" | "invite" }
    | null
  >(null);
  const load = () => {
    setList(null);
    setError("");
    api.getMembers(guildId).then(
      (l) => setList(Array.isArray(l) ? l : []),
      (e: unknown) => (setError(membersLoadError(errorText(e))), setList([])),
    );
  };
  useEffect(load, [guildId]);
  // A member's sub-dialog: a change reads the members again.
  const subDone = () => (setSub(null), load());
  const subClose = () => setSub(null);
  if (error)
    return (
      <div className="field-error" data-testid="members-error">
        加载失败：{error}{" "}
        <Button kind="link" onClick={load}>
          重试
        </Button>
      </div>
    );
  if (!list) return <div className="muted">加载中...</div>;
  const counts = memberCounts(list);
  const q = search.toLowerCase();
  const display = (m: CommunityMember) => m.username || m.name || "未知";
  const shown = sortCommunityMembers(list).filter(
    (m) => !q || display(m).toLowerCase().includes(q) || String(m.user_id).toLowerCase().includes(q),
  );
  const glyph = (m: CommunityMember) =>
    m.permission_level
      ? levelInfo(m.permission_level)?.glyph
      : m.role === "owner"
        ? "👑"
        : m.role === "admin"
          ? "🎖️"
          : m.role === "bot"
            ? "👤"
            : "";
  return (
    <div data-testid="community-members">
      <div className="pane-head">
        <div className="muted">
          {counts.online} 在线 · {counts.offline} 离线{counts.bots > 0 ? ` · ${counts.bots} 机器人` : ""} · 共{" "}
          {counts.total} 名
        </div>
        {owner && (
          <div className="row-gap">
            <Button shape="dialog" onClick={() => setSub({ kind: "bots" })}>
              添加机器人
            </Button>
            <Button kind="primary" shape="dialog" onClick={() => setSub({ kind: "invite" })}>
              邀请成员
            </Button>
          </div>
        )}
      </div>
      <input className="field" placeholder="搜索成员..." value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="member-scroll">
        {shown.length === 0 && <div className="muted">{list.length ? "未找到匹配的成员" : "暂无成员"}</div>}
        {shown.map((m) => {
          const bot = m.user_type === "bot" || m.role === "bot";
          const src = m.avatar ? safeUrl(m.avatar, API_BASE) : null;
          return (
            <div
              key={m.user_id}
              className="member-row"
              data-testid="community-member"
              onContextMenu={(e) => (
                e.preventDefault(),
                setMenu({
                  x: Math.min(e.clientX, window.innerWidth - 180),
                  y: Math.min(e.clientY, window.innerHeight - 250),
                  m,
                })
              )}
            >
              <span className="member-avatar">
                <AvatarImg src={src} fallback={bot ? "🤖" : display(m)[0]?.toUpperCase()} />
              </span>
              {!bot && (
                <span
                  className={`status-dot${m.online_status === "online" ? " online" : m.online_status === "busy" ? " busy" : ""}`}
                />
              )}
              {bot && <span className="picker-badge">BOT</span>}
              <span className="member-name" style={{ color: m.identity_group_color || "var(--text-muted)" }}>
                {display(m)}
              </span>
              <span title={levelInfo(memberLevel(m))?.name}>{glyph(m)}</span>
              <span className="member-id">{m.user_id}</span>
              {!bot && m.joined_at && (
                <span className="member-id">
                  {new Date(m.joined_at).toLocaleDateString(PAGE_LOCALE, { month: "numeric", day: "numeric" })}
                </span>
              )}
            </div>
          );
        })}
      </div>
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <div className="menu-header">
            <div className="menu-header-name">{display(menu.m)}</div>
            <div className="menu-header-id">{menu.m.user_id}</div>
          </div>
          <MenuItem onClick={() => (setSub({ kind: "channels", m: menu.m, x: menu.x, y: menu.y }), setMenu(null))}>
            加入频道
          </MenuItem>
          <MenuItem onClick={() => (setSub({ kind: "group", m: menu.m, x: menu.x, y: menu.y }), setMenu(null))}>
            更改身份组
          </MenuItem>
          <MenuItem onClick={() => (setSub({ kind: "level", m: menu.m, x: menu.x, y: menu.y }), setMenu(null))}>
            更改权限
          </MenuItem>
          <MenuItem
            onClick={() => (
              void navigator.clipboard?.writeText(String(menu.m.user_id)).catch(() => undefined),
              setMenu(null)
            )}
          >
            复制成员ID
          </MenuItem>
          {menu.m.role !== "owner" && String(menu.m.user_id) !== selfId && (
            <MenuItem
              danger
              onClick={async () => {
                const m = menu.m;
                setMenu(null);
                if (
                  !(await showConfirm({
                    title: "确认移出成员",
                    message: `确定要将 ${display(m)} 移出本社团吗？此操作不可逆。`,
                    confirmText: "确认移除",
                    danger: true,
                  }))
                )
                  return;
                api.removeMember(guildId, String(m.user_id)).then(
                  () => setList((l) => (l ?? []).filter((x) => x.user_id !== m.user_id)),
                  (e: unknown) => console.warn("[ServerSetting] 移出成员失败:", e),
                );
              }}
            >
              移出社团
            </MenuItem>
          )}
        </Menu>
      )}
      {sub?.kind === "level" && (
        <Modal isOpen onClose={subClose} title="更改权限" size="sm">
          <div className="muted dialog-sub">只能设置低于自己权限的级别</div>
          {offeredLevels(operatorLevel(role), memberLevel(sub.m)).length === 0 && (
            <div className="muted">没有可分配的权限级别</div>
          )}
          {offeredLevels(operatorLevel(role), memberLevel(sub.m)).map((l) => (
            <Button
              kind="row"
              key={l}
              className="picker-row wide"
              onClick={() =>
                api
                  .updateMemberPermission(guildId, String(sub.m.user_id), l)
                  .then(subDone, (e: unknown) => console.warn(e))
              }
            >
              {levelInfo(l)?.glyph} {levelInfo(l)?.name}
            </Button>
          ))}
        </Modal>
      )}
      {sub?.kind === "group" && <GroupPicker guildId={guildId} member={sub.m} onDone={subDone} onClose={subClose} />}
      {sub?.kind === "channels" && (
        <AddChannelModal guildId={guildId} member={sub.m} onDone={subDone} onClose={subClose} />
      )}
      {sub?.kind === "bots" && <AddBotsModal guildId={guildId} onDone={subDone} onClose={subClose} />}
      {sub?.kind === "invite" && <InviteModal guildId={guildId} onInvited={load} onClose={subClose} />}
    </div>
  );
}

function GroupPicker({
  guildId,
  member,
  onDone,
  onClose,
}: {
  guildId: string;
  member: CommunityMember;
  onDone(): void;
  onClose(): void;
}) {
  const [groups, setGroups] = useState<IdentityGroup[] | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => void api.getIdentityGroups(guildId).then(setGroups, () => setGroups([])), [guildId]);
  return (
    <Modal isOpen onClose={onClose} title="更改身份组" size="sm">
      <div className="muted dialog-sub">每个成员只能拥有一个身份组</div>
      {groups?.length === 0 && <div className="muted">暂无身份组</div>}
      {groups?.map((g) => (
        <Button
          kind="row"
          key={g.id}
          className="picker-row wide"
          disabled={busy || String(g.id) === String(member.identity_group_id)}
          onClick={() => {
            setBusy(true);
            api
              .updateMemberIdentityGroup(guildId, String(member.user_id), String(g.id))
              .then(onDone, () => setBusy(false));
          }}
        >
          <span className="swatch" style={{ background: g.color }} /> {g.name}{" "}
          {String(g.id) === String(member.identity_group_id) && <span className="picker-badge">当前</span>}
        </Button>
      ))}
    </Modal>
  );
}

function AddChannelModal({
  guildId,
  member,
  onDone,
  onClose,
}: {
  guildId: string;
  member: CommunityMember;
  onDone(): void;
  onClose(): void;
}) {
  const [channels, setChannels] = useState<Channel[] | null>(null);
  const [picked, setPicked] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => void api.getChannels(guildId).then(setChannels, () => setChannels([])), [guildId]);
  const loose = (channels ?? []).filter((c) => !isCategory(c) && c.type && c.type !== "category");
  const cats = (channels ?? []).filter(
    (c): c is Channel & { channels: Channel[] } => Array.isArray(c.channels) && c.channels.length > 0,
  );
  const bot = member.user_type === "bot" || member.role === "bot";
  const add = async () => {
    setBusy(true);
    for (const id of picked) {
      try {
        await api.addChannelMembers(id, {
          user_ids: bot ? [] : [String(member.user_id)],
          bot_ids: bot ? [String(member.user_id)] : [],
          role_ids: [],
        });
      } catch (e) {
        console.warn("[ServerSetting] 加入频道失败:", id, e);
      }
    }
    onDone();
  };
  const box = (c: Channel) => (
    <label key={c.id} className="check-row">
      <input
        type="checkbox"
        checked={picked.includes(String(c.id))}
        onChange={() =>
          setPicked((p) => (p.includes(String(c.id)) ? p.filter((x) => x !== String(c.id)) : [...p, String(c.id)]))
        }
      />{" "}
      # {c.name}
    </label>
  );
  return (
    <Modal isOpen onClose={onClose} title={`加入频道 — ${member.username || member.name || ""}`} size="sm">
      {channels && !loose.length && !cats.length && <div className="muted">暂无可用频道</div>}
      {loose.length > 0 && (
        <>
          <div className="picker-group">未分类</div>
          {loose.map(box)}
        </>
      )}
      {cats.map((c) => (
        <div key={c.id}>
          <div className="picker-group">
            {c.name || "未命名分类"} <span className="muted">{c.channels.length}</span>
          </div>
          {c.channels.map(box)}
        </div>
      ))}
      <div className="dialog-buttons">
        <Button kind="primary" shape="dialog" disabled={busy || !picked.length} onClick={() => void add()}>
          {busy ? "添加中..." : `添加(${picked.length})`}
        </Button>
      </div>
    </Modal>
  );
}

export const MAX_BOT_PICKS = 5;

function AddBotsModal({ guildId, onDone, onClose }: { guildId: string; onDone(): void; onClose(): void }) {
  const user = useStore((s) => s.serverUser);
  const [groups, setGroups] = useState<BotDevice[]>([]);
  const [picked, setPicked] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const userId = user ? String(user.id) : null;
  useEffect(() => {
    if (userId === null) return;
    void Promise.all([api.getBots(userId), getMachineHash()]).then(
      ([a, hash]) => setGroups(pickDeviceGroups(a?.devices, hash)),
      () => setGroups([]),
    );
  }, [userId]);
  const add = async () => {
    setBusy(true);
    for (const id of picked) {
      try {
        await api.addBotToCommunity(guildId, id);
      } catch (e) {
        console.warn("[ServerSetting] 添加机器人失败:", e);
      }
    }
    onDone();
  };
  const all = groups.flatMap((g) => g.bots ?? []);
  return (
    <Modal isOpen onClose={onClose} title="添加机器人到社团" size="sm">
      <div className="muted dialog-sub">勾选要添加的机器人，可多选</div>
      {all.length === 0 && <div className="muted">暂无机器人</div>}
      {groups.map((g) => (
        <div key={g.device_id}>
          <div className="picker-group">{g.device_name || "未命名设备"}</div>
          {(g.bots ?? []).map((b) => {
            const on = picked.includes(String(b.bot_id));
            return (
              <label key={b.bot_id} className="check-row">
                <input
                  type="checkbox"
                  checked={on}
                  disabled={!on && picked.length >= MAX_BOT_PICKS}
                  onChange={() =>
                    setPicked((p) => (on ? p.filter((x) => x !== String(b.bot_id)) : [...p, String(b.bot_id)]))
                  }
                />{" "}
                {b.name}
              </label>
            );
          })}
        </div>
      ))}
      <div className="picker-foot">
        <span className="muted">
          已选 {picked.length}/{MAX_BOT_PICKS} 个机器人
        </span>
        <Button kind="primary" shape="dialog" disabled={busy || !picked.length} onClick={() => void add()}>
          {busy ? "添加中..." : "确定"}
        </Button>
      </div>
    </Modal>
  );
}

function InviteModal({ guildId, onInvited, onClose }: { guildId: string; onInvited(): void; onClose(): void }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<InviteAnswer | null>(null);
  const [error, setError] = useState("");
  const invite = async () => {
    setBusy(true);
    setError("");
    try {
      setResult(await api.inviteMember(guildId, text.trim()));
      setText("");
      onInvited();
    } catch (e) {
      setError(errorText(e) || "邀请失败");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal isOpen onClose={onClose} title="邀请成员" size="sm">
      <div className="muted dialog-sub">输入对方的用户 ID号/邮箱/手机号，发送邀请加入本社团</div>
      <div className="row-gap">
        <input
          className="field"
          placeholder="输入 用户ID号/邮箱/手机号..."
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void invite()}
        />
        <Button kind="primary" shape="dialog" disabled={busy || !text.trim()} onClick={() => void invite()}>
          {busy ? "邀请中..." : "邀请"}
        </Button>
      </div>
      {error && <div className="field-error">{error}</div>}
      {result && (
        <div className="invite-result">
          <div className="field-ok">✅ 邀请成功！</div>
          <div>
            邀请码：<code>{result.invite_code}</code>{" "}
            <Button
              kind="link"
              onClick={() =>
                void navigator.clipboard?.writeText(String(result.invite_code ?? "")).catch(() => undefined)
              }
            >
              复制邀请码
            </Button>
          </div>
          {result.expire_at && (
            <div className="muted">有效期至：{new Date(result.expire_at).toLocaleString(PAGE_LOCALE)}</div>
          )}
        </div>
      )}
    </Modal>
  );
}

export function ServerSetting({ isOpen, onClose, serverId }: { isOpen: boolean; onClose(): void; serverId: string }) {
  const server = useStore((s) => s.servers.find((x) => x.id === serverId));
  const [tab, setTab] = useState<Tab>("profile");
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [avatar, setAvatar] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  // The form starts from the server as it is when another server is shown; a store refresh
  // while editing does not wipe what is typed.
  const startForm = useEffectEvent(() => {
    setName(server?.name ?? "");
    setDescription(server?.description ?? "");
    setAvatar(null);
  });
  useEffect(() => startForm(), [serverId]);
  const owner = server?.role === "owner";
  const save = async () => {
    if (!name.trim()) return;
    try {
      await api.updateCommunity(serverId, { name: name.trim(), ...(avatar ? { avatar } : {}) });
      const st = useStore.getState();
      st.setServerName(serverId, name.trim());
      st.setServerDescription(serverId, description.trim());
      if (avatar) st.setServerIcon(serverId, avatar);
      toast("已保存", "success");
    } catch (e) {
      console.warn("[ServerSetting] 保存失败:", e);
    }
  };
  const dissolve = async () => {
    try {
      await api.deleteCommunity(serverId);
      const st = useStore.getState();
      const rest = st.servers.filter((s) => s.id !== serverId);
      st.setServersOnly(rest);
      st.setCurrentServer(rest[0]?.id ?? null);
      onClose();
    } catch (e) {
      toast(`解散失败：${errorText(e)}`);
    }
  };
  const tabs: [Tab, string][] = [
    ["profile", "社团资料"],
    ["rules", "权限管理"],
    ["groups", "身份组"],
    ["members", "社团成员"],
    ...(owner ? ([["dissolve", "解散社团"]] as [Tab, string][]) : []),
  ];
  const icon = avatar ?? server?.icon;
  const src = icon ? safeUrl(icon, API_BASE) : null;
  return (
    <Modal isOpen={isOpen} onClose={onClose} title="社团设置" size="lg">
      <div className="settings-layout" data-testid="community-settings">
        <div className="settings-tabs">
          {tabs.map(([k, label]) => (
            <Button
              kind="tab"
              key={k}
              className={`settings-tab${tab === k ? " settings-tab-active" : ""}${k === "dissolve" ? " settings-danger" : ""}`}
              onClick={() => setTab(k)}
            >
              {label}
            </Button>
          ))}
        </div>
        <div className="settings-pane">
          {tab === "profile" && (
            <>
              <div className="profile-avatar">
                <AvatarImg src={src} fallback={<span>{name[0]?.toUpperCase() ?? "?"}</span>} />
                <Button kind="plain" className="camera" title="修改头像" onClick={() => setPicking(true)}>
                  <Camera size={14} />
                </Button>
              </div>
              <div className="muted profile-caption">点击相机图标修改</div>
              <div className="field-group">
                <label className="field-label">社团名称</label>
                <input className="field" value={name} onChange={(e) => setName(e.target.value)} />
              </div>
              <div className="field-group">
                <label className="field-label">社团描述</label>
                <textarea
                  className="field field-area"
                  rows={4}
                  value={description}
                  onChange={(e) => setDescription(e.target.value)}
                />
              </div>
              <Button kind="primary" shape="dialog" disabled={!name.trim()} onClick={() => void save()}>
                保存修改
              </Button>
            </>
          )}
          {tab === "rules" && <PermissionRulesTab />}
          {tab === "groups" && <IdentityGroupsTab guildId={serverId} />}
          {tab === "members" && <MembersTab guildId={serverId} owner={owner} />}
          {tab === "dissolve" && (
            <div className="dissolve">
              <div className="field-error">解散社团将永久删除所有频道、消息和成员数据。此操作不可逆！</div>
              <div className="dialog-buttons">
                <Button shape="dialog" onClick={() => setTab("profile")}>
                  取消
                </Button>
                <Button kind="danger" shape="dialog" onClick={() => void dissolve()}>
                  解散
                </Button>
              </div>
            </div>
          )}
        </div>
      </div>
      {picking && (
        <AvatarSelectorModal
          isOpen
          onClose={() => setPicking(false)}
          onSelect={(u: string) => (setAvatar(u), setPicking(false))}
        />
      )}
    </Modal>
  );
}
