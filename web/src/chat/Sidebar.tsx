// The left side of the channel view: the community rail, the channel column of the
// current community (or the DM list in DM mode), their menus and dialogs, and the
// once-per-load loading of DMs and group chats.
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { findChannel } from "../store/channelTree";
import { useStore } from "../store/store";
import type { Channel } from "../store/types";
import { stepViewSwitch } from "../timing/timing";
import { RAIL_BOTTOM_SPACE } from "../widgets/layout";
import { Menu } from "../widgets/Menu";
import { AddFriendModal } from "./AddFriendModal";
import { AvatarSelectorModal } from "./AvatarSelectorModal";
import { markReadToLast } from "./markRead";
import { ChannelColumn } from "./ChannelColumn";
import { channelRows, reorderChannels } from "./channelOrder";
import { ChannelSetting } from "./ChannelSettings";
import { CommunityRail } from "./CommunityRail";
import { ServerSetting } from "./CommunitySettings";
import { DMChannelList, ExportChatModal } from "./DmList";
import { loadDirectMessages } from "./sidebarLoad";
import { CommunityDialog, NAMED_DIALOGS, NameDialog } from "./SidebarDialogs";
import { ChannelMenuItems, ServerMenuItems, type SidebarMenuAt } from "./SidebarMenu";
import { useSidebarDialog } from "./useSidebarDialog";
import "./chat.css";
import { Button } from "../widgets/Button";

export { channelRows, moveToCategory, reorderChannels, type Row } from "./channelOrder";

function openChannel(c: Channel) {
  const st = useStore.getState();
  st.setCurrentChannel(c.id);
  st.clearChannelUnread(c.id);
  markReadToLast(c.id, st.serverMessages[c.id] ?? [], api.updateChannelReadStatus, "Sidebar");
}

export function Sidebar() {
  const servers = useStore((s) => s.servers);
  const currentServerId = useStore((s) => s.currentServerId);
  const currentChannelId = useStore((s) => s.currentChannelId);
  const dmMode = useStore((s) => s.dmMode);
  const user = useStore((s) => s.serverUser);
  const dialogs = useSidebarDialog();
  const { dialog, setDialog, close } = dialogs;
  const [menu, setMenu] = useState<SidebarMenuAt | null>(null);
  const [dragOver, setDragOver] = useState<string | null>(null);
  // One drag at a time, a community's or a channel's.
  const [dragging, setDragging] = useState<string | null>(null);
  const server = servers.find((s) => s.id === currentServerId) ?? undefined;

  useEffect(() => stepViewSwitch("t2", { view: "sidebar" }), []);
  const userId = user ? String(user.id) : null;
  useEffect(() => {
    if (userId !== null) void loadDirectMessages(userId);
  }, [userId]);

  const onChannelDrop = (targetId: string) => {
    setDragOver(null);
    if (!dragging || !server) return;
    const next = reorderChannels(server, dragging, targetId);
    setDragging(null);
    if (!next) return;
    const st = useStore.getState();
    st.setServersOnly(st.servers.map((s) => (s.id === server.id ? { ...s, channels: next } : s)));
  };

  const hide = () => setMenu(null);
  return (
    <aside className="sidebar" data-testid="sidebar">
      {!dmMode && (
        <CommunityRail
          dragging={dragging}
          onDragging={setDragging}
          onMenu={(x, y, id) => setMenu({ x, y, id, type: "server" })}
          onAdd={() => setDialog({ kind: "addCommunity" })}
        />
      )}
      <div className={`channel-list${dmMode ? " channel-list-dm" : ""}`} style={{ paddingBottom: RAIL_BOTTOM_SPACE }}>
        {dmMode || !server ? (
          <div className={`channel-list-header${dmMode ? " centred" : ""}`} data-testid="sidebar-header">
            {dmMode ? "消息" : ""}
          </div>
        ) : (
          <Button
            kind="row"
            className="channel-list-header as-box"
            data-testid="sidebar-header"
            onClick={() => setDialog({ kind: "serverSettings" })}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu({ x: e.clientX, y: e.clientY, id: server.id, type: "server" });
            }}
          >
            {server.name}
          </Button>
        )}
        {dmMode ? (
          <DMChannelList onOpenAddFriend={() => setDialog({ kind: "addFriend" })} />
        ) : (
          <ChannelColumn
            rows={channelRows(server)}
            currentChannelId={currentChannelId}
            dragOver={dragOver}
            onOpen={openChannel}
            onMenu={(x, y, id, type) => setMenu({ x, y, id, type })}
            onSettings={(channelId) => setDialog({ kind: "channelSettings", channelId })}
            onDragStart={setDragging}
            onDragOver={setDragOver}
            onDrop={onChannelDrop}
          />
        )}
      </div>
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={hide}>
          {menu.type === "server" ? (
            <ServerMenuItems menu={menu} dialogs={dialogs} hide={hide} />
          ) : (
            <ChannelMenuItems menu={menu} dialogs={dialogs} hide={hide} />
          )}
        </Menu>
      )}
      {dialog && NAMED_DIALOGS.includes(dialog.kind) && <NameDialog state={dialogs} server={server} />}
      {dialog?.kind === "addCommunity" && <CommunityDialog state={dialogs} />}
      {dialogs.pickAvatar && (
        <AvatarSelectorModal
          isOpen
          onClose={() => dialogs.setPickAvatar(false)}
          onSelect={(url: string) => (dialogs.setAvatar(url), dialogs.setPickAvatar(false))}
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
