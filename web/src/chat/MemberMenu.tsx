// The right-click menu on a member: level, profile, copy, level and group pickers,
// removals and mute, each enabled by the community's rules.
import { useEffect, useRef, useState } from "react";
import { Lock } from "lucide-react";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { Menu, MenuItem } from "../widgets/Menu";
import {
  canManageMember,
  canMute,
  canRemoveFromChannel,
  canRemoveFromGuild,
  levelInfo,
  offeredLevels,
  roleToPermissionLevel,
} from "./communityPermissions";
import "./chat.css";

export interface MenuMember {
  id: string;
  name: string;
  memberType: "bot" | "user" | string;
  permissionLevel?: number;
  identityGroupId?: string | null;
}

export type MenuFeedback =
  | { type: "profile" | "removedChannel" | "removedCommunity" | "permissionChanged"; memberId: string }
  | { type: "copied" | "copyFailed" | "noPermission" }
  | {
      type: "identityGroupChanged";
      memberId: string;
      identityGroupId: string;
      identityGroupName: string;
      identityGroupColor: string;
    }
  | { type: "info" | "error"; message: string };

type ItemKey = "profile" | "copy" | "level" | "group" | "removeChannel" | "removeCommunity" | "mute";
export interface MenuItemState {
  key: ItemKey;
  label: string;
  danger: boolean;
  disabled: boolean;
  locked: boolean;
}

// The items in order with their state: disabled (greyed, no lock) or locked (greyed,
// "权限不足", choosing it says so).
export function memberMenuItems(
  role: string | null | undefined,
  member: MenuMember,
  selfId: string | null,
): MenuItemState[] {
  const user = roleToPermissionLevel(role);
  const level = member.permissionLevel ?? 2;
  const self = selfId !== null && member.id === selfId;
  const manage = canManageMember(user, level, self);
  const rm = self || canRemoveFromChannel(user, level);
  const rg = self || canRemoveFromGuild(user, level);
  const mute = self || canMute(user, level);
  const item = (key: ItemKey, label: string, right: boolean, disabled: boolean, danger = false): MenuItemState => ({
    key,
    label,
    danger,
    disabled,
    locked: !disabled && !right,
  });
  return [
    item("profile", "成员资料", true, false),
    item("copy", "复制成员ID", true, false),
    item("level", "更改权限", manage, self || member.memberType === "bot"),
    item("group", "更改身份组", manage, false),
    item("removeChannel", "移出频道", rm, self, true),
    item("removeCommunity", "移出社团", rg, self, true),
    item("mute", "禁言", mute, false, true),
  ];
}

export function MemberContextMenu({
  x,
  y,
  member,
  onClose,
  onFeedback,
}: {
  x: number;
  y: number;
  member: MenuMember;
  onClose(): void;
  onFeedback(f: MenuFeedback): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [face, setFace] = useState<"list" | "level" | "group">("list");
  const [groups, setGroups] = useState<{ id: string; name: string; color?: string }[] | null>(null);
  const servers = useStore((s) => s.servers);
  const serverId = useStore((s) => s.currentServerId);
  const channelId = useStore((s) => s.currentChannelId);
  const selfId = useStore((s) => (s.serverUser ? String(s.serverUser.id) : null));
  const server = servers.find((s) => s.id === serverId);
  const items = memberMenuItems(server?.role, member, selfId);
  const userLevel = roleToPermissionLevel(server?.role);

  useEffect(() => {
    if (face !== "group" || !serverId) return;
    api.getIdentityGroups(serverId).then(
      (list) => setGroups((list ?? []).map((g) => ({ id: String(g.id), name: g.name, color: g.color }))),
      () => setGroups([]),
    );
  }, [face, serverId]);

  const done = (f: MenuFeedback) => {
    onFeedback(f);
    onClose();
  };
  const choose = async (it: MenuItemState) => {
    if (it.disabled) return;
    if (it.locked) return done({ type: "noPermission" });
    switch (it.key) {
      case "profile":
        return done({ type: "profile", memberId: member.id });
      case "copy":
        try {
          await navigator.clipboard.writeText(member.id);
          return done({ type: "copied" });
        } catch {
          return done({ type: "copyFailed" });
        }
      case "level":
        return setFace("level");
      case "group":
        return setFace("group");
      case "removeChannel":
        if (!channelId) return onClose();
        try {
          await api.removeChannelMember(channelId, member.id);
          return done({ type: "removedChannel", memberId: member.id });
        } catch {
          return done({ type: "error", message: "移出频道失败" });
        }
      case "removeCommunity":
        if (!serverId) return onClose();
        try {
          await api.removeMember(serverId, member.id);
          return done({ type: "removedCommunity", memberId: member.id });
        } catch {
          return done({ type: "error", message: "移出社团失败" });
        }
      case "mute":
        return done({ type: "info", message: "禁言功能开发中" });
    }
  };

  // Beside the menu where it was placed, kept inside the window.
  const pickerStyle = (keep: number) => {
    const at = ref.current?.getBoundingClientRect();
    return { left: Math.min((at?.left ?? x) + 210, window.innerWidth - keep), top: at?.top ?? y };
  };
  const info = levelInfo(member.permissionLevel ?? 2);
  return (
    <>
      <Menu
        x={x}
        y={y}
        onClose={onClose}
        menuRef={ref}
        keepOpenWithin=".member-picker"
        className="context-menu member-menu"
        data-testid="member-menu"
        label={member.name}
      >
        <div className="menu-header menu-user">
          <span className="menu-avatar menu-initial">{member.name[0]?.toUpperCase() ?? "?"}</span>
          <div>
            <div className="menu-header-name">{member.name}</div>
            <div className="menu-header-id">
              {member.id} · {info?.name}
            </div>
          </div>
        </div>
        {face === "list" &&
          items.map((it, i) => (
            <div key={it.key}>
              {i === 4 && <div className="menu-separator" />}
              <MenuItem
                className={`menu-item${it.locked ? " menu-locked" : ""}`}
                danger={it.danger}
                disabled={it.disabled}
                title={it.locked ? "权限不足" : undefined}
                data-testid={`member-item-${it.key}`}
                onClick={() => void choose(it)}
              >
                {it.label}
                {it.locked && (
                  <span className="menu-lock">
                    <Lock size={11} /> 权限不足
                  </span>
                )}
              </MenuItem>
            </div>
          ))}
      </Menu>
      {face === "level" && (
        <Menu
          onClose={onClose}
          keepOpenWithin=".member-menu"
          className="context-menu member-picker"
          label="选择权限级别"
          style={pickerStyle(240)}
        >
          <div className="picker-title">选择权限级别</div>
          <div className="muted picker-note">只能设置低于自己权限的级别</div>
          {offeredLevels(userLevel, member.permissionLevel ?? 2).length === 0 && (
            <div className="muted">没有可分配的权限级别</div>
          )}
          {offeredLevels(userLevel, member.permissionLevel ?? 2).map((l) => (
            <MenuItem
              key={l}
              onClick={async () => {
                if (!serverId) return onClose();
                try {
                  await api.updateMemberPermission(serverId, member.id, l);
                  done({ type: "permissionChanged", memberId: member.id });
                } catch {
                  done({ type: "error", message: "更改权限失败" });
                }
              }}
            >
              {levelInfo(l)?.glyph} {levelInfo(l)?.name}
            </MenuItem>
          ))}
          <MenuItem onClick={onClose}>取消</MenuItem>
        </Menu>
      )}
      {face === "group" && (
        <Menu
          onClose={onClose}
          keepOpenWithin=".member-menu"
          className="context-menu member-picker"
          label="选择身份组"
          style={pickerStyle(260)}
        >
          <div className="picker-title">选择身份组</div>
          <div className="muted picker-note">每个成员只能拥有一个身份组</div>
          {groups && groups.length === 0 && <div className="muted">暂无可用身份组</div>}
          {(groups ?? []).map((g) => {
            const current = g.id === member.identityGroupId;
            return (
              <MenuItem
                key={g.id}
                disabled={current}
                onClick={async () => {
                  if (!serverId) return onClose();
                  try {
                    await api.updateMemberIdentityGroup(serverId, member.id, g.id);
                    done({
                      type: "identityGroupChanged",
                      memberId: member.id,
                      identityGroupId: g.id,
                      identityGroupName: g.name,
                      identityGroupColor: g.color ?? "",
                    });
                  } catch {
                    done({ type: "error", message: "更改身份组失败" });
                  }
                }}
              >
                <span className="swatch" style={{ background: g.color }} /> {g.name}{" "}
                {current && <span className="picker-badge">当前</span>}
              </MenuItem>
            );
          })}
        </Menu>
      )}
    </>
  );
}

export function getMemberNameColor(colour: string | null | undefined, online: boolean): string {
  if (!online) return "var(--text-faint)";
  return colour || "var(--text-muted)";
}
