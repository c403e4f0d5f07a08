// The sidebar's context menus: a community's, and a category's or channel's.
import { api } from "../api/client";
import { errorText } from "../lib/errorText";
import { findChannel } from "../store/channelTree";
import { useStore } from "../store/store";
import { showConfirm } from "../widgets/confirm";
import { MenuItem, MenuSeparator } from "../widgets/Menu";
import { toast } from "../widgets/toast";
import { iconSrc } from "./CommunityRail";
import { ConfirmItem, CopyIdItem, MenuIdHeader } from "./menuItems";
import { canDissolveOrTransfer, canManageChannels, communityLevel, hasManagementPower } from "./communityPermissions";
import type { SidebarDialogState } from "./useSidebarDialog";
import { AvatarImg } from "../widgets/AvatarImg";

export interface SidebarMenuAt {
  x: number;
  y: number;
  id: string;
  type: "server" | "category" | "channel";
}

interface MenuProps {
  menu: SidebarMenuAt;
  dialogs: SidebarDialogState;
  hide(): void;
}

function removeServer(id: string) {
  const st = useStore.getState();
  const rest = st.servers.filter((s) => s.id !== id);
  st.setServersOnly(rest);
  if (st.currentServerId === id) st.setCurrentServer(rest[0]?.id ?? null);
}

export function ServerMenuItems({ menu, dialogs, hide }: MenuProps) {
  const servers = useStore((s) => s.servers);
  const user = useStore((s) => s.serverUser);
  const s = servers.find((x) => x.id === menu.id);
  const lvl = communityLevel(s);
  const src = iconSrc(s?.icon);
  return (
    <>
      <div className="menu-header menu-user">
        <AvatarImg
          className="menu-avatar"
          src={src}
          fallback={<span className="menu-avatar menu-initial">{(s?.name?.[0] ?? "社").toUpperCase()}</span>}
        />
        <div>
          <div className="menu-header-name">{s?.name || "社团"}</div>
          <div className="menu-header-id">{menu.id}</div>
        </div>
      </div>
      <MenuItem
        disabled={!canManageChannels(lvl)}
        onClick={() => (dialogs.setDialog({ kind: "serverSettings" }), hide())}
      >
        社团设置
      </MenuItem>
      <MenuItem disabled={lvl < 2} onClick={() => (toast("邀请好友功能开发中", "info"), hide())}>
        邀请好友
      </MenuItem>
      <MenuItem disabled={!canManageChannels(lvl)} onClick={() => (dialogs.setDialog({ kind: "addCategory" }), hide())}>
        添加分类
      </MenuItem>
      <MenuItem
        disabled={!canManageChannels(lvl)}
        onClick={() => (void dialogs.openWithCategories({ kind: "addChannel" }), hide())}
      >
        添加频道
      </MenuItem>
      <CopyIdItem id={menu.id} hide={hide}>
        复制社团ID
      </CopyIdItem>
      <MenuSeparator />
      {canDissolveOrTransfer(lvl) && s?.role === "owner" ? (
        <ConfirmItem
          hide={hide}
          ask={() => ({
            title: "确认解散社团",
            message: `确定要解散 "${s?.name}" 吗？此操作不可逆！`,
            confirmText: "解散",
          })}
          act={async () => {
            try {
              await api.deleteCommunity(menu.id);
              removeServer(menu.id);
            } catch (e) {
              toast(`解散失败：${errorText(e)}`);
            }
          }}
        >
          解散社团
        </ConfirmItem>
      ) : (
        <ConfirmItem
          hide={hide}
          ask={() => ({ title: "确认退出社团", message: `确定要退出 "${s?.name}" 吗？`, confirmText: "退出" })}
          act={async () => {
            try {
              await api.leaveCommunity(menu.id, String(user?.id ?? ""));
              removeServer(menu.id);
            } catch {
              toast("退出失败，请重试");
            }
          }}
        >
          退出社团
        </ConfirmItem>
      )}
    </>
  );
}

export function ChannelMenuItems({ menu, dialogs, hide }: MenuProps) {
  const currentServerId = useStore((s) => s.currentServerId);
  const server = useStore((s) => s.servers.find((x) => x.id === s.currentServerId));
  const level = communityLevel(server);
  const manage = canManageChannels(level);
  const node = server ? findChannel(server.channels, menu.id) : undefined;
  const isCat = menu.type === "category";
  const del = async () => {
    hide();
    if (!currentServerId) return;
    const label = node?.name ?? "此频道";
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
        dialogs.setCategories((l) => l.filter((c) => String(c.id) !== menu.id));
      } else {
        await api.deleteChannel(menu.id);
        useStore.getState().deleteChannel(currentServerId, menu.id);
      }
    } catch {
      toast("删除失败，请重试");
    }
  };
  const rename = () => (
    dialogs.setName(node?.name ?? ""),
    dialogs.setDialog({ kind: "rename", id: menu.id, type: isCat ? "category" : "channel" }),
    hide()
  );
  const power = hasManagementPower(level);
  return (
    <>
      <MenuIdHeader name={node?.name || (isCat ? "分类" : "频道")} id={menu.id} />
      <CopyIdItem id={menu.id} hide={hide}>
        {isCat ? "复制分类ID" : "复制频道ID"}
      </CopyIdItem>
      <MenuItem disabled={!manage} onClick={rename}>
        重命名
      </MenuItem>
      {isCat ? (
        <>
          <MenuItem disabled={!manage} onClick={() => (dialogs.setDialog({ kind: "addCategory" }), hide())}>
            添加分类
          </MenuItem>
          <MenuItem
            disabled={!manage}
            onClick={() => (void dialogs.openWithCategories({ kind: "addChannel", categoryId: menu.id }), hide())}
          >
            添加频道
          </MenuItem>
        </>
      ) : (
        <>
          <MenuItem
            disabled={!power}
            onClick={() => (dialogs.setDialog({ kind: "channelSettings", channelId: menu.id }), hide())}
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
          <MenuItem
            disabled={!manage}
            onClick={() => (void dialogs.openWithCategories({ kind: "addChannel" }), hide())}
          >
            添加频道
          </MenuItem>
          <MenuItem
            disabled={!manage}
            onClick={() => (
              void dialogs.openWithCategories({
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
            onClick={() => (
              dialogs.setDialog({ kind: "export", channelId: menu.id, name: node?.name || "聊天记录" }),
              hide()
            )}
          >
            导出聊天记录
          </MenuItem>
        </>
      )}
      <MenuSeparator />
      <MenuItem danger disabled={!manage} onClick={() => void del()}>
        删除
      </MenuItem>
    </>
  );
}
