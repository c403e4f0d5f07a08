// The context menu of a direct-message row: copy, export, rename, leave or dissolve a
// group, reset a stuck session, unfriend, block, clear and delete.
import { api } from "../api/client";
import { useStore } from "../store/store";
import { MenuItem, MenuSeparator } from "../widgets/Menu";
import { toast } from "../widgets/toast";
import type { Entry } from "./dmEntries";
import { resetDmChannel } from "../relay/dmRelay";
import { ConfirmItem, CopyIdItem, MenuIdHeader } from "./menuItems";

function dropEverywhere(id: string) {
  const st = useStore.getState();
  st.setDmChannels(st.dmChannels.filter((d) => d.id !== id));
  st.setGroupChannels(st.groupChannels.filter((d) => d.id !== id));
  if (st.currentChannelId === id) st.setCurrentChannel(null);
}

async function act(what: () => Promise<unknown>, label: string) {
  try {
    await what();
    return true;
  } catch (e) {
    console.warn(`[DM] ${label}失败:`, e);
    return false;
  }
}

export function DmEntryMenu({
  entry: e,
  self,
  isSupervisor,
  onClose: close,
  onExport,
  onRename,
}: {
  entry: Entry;
  self: string;
  // The supervisor's DM is never unfriended, blocked or deleted from here.
  isSupervisor: boolean;
  onClose(): void;
  onExport(id: string, name: string): void;
  onRename(name: string): void;
}) {
  const name = e.friendName || "未命名";
  const isGroup = e.kind === "group";
  const createdByMe = isGroup && self && e.id.startsWith(self);
  const who = isGroup ? "该群聊" : `与 ${name}`;
  return (
    <>
      <MenuIdHeader name={name} id={e.id} />
      <CopyIdItem id={e.id} hide={close}>
        复制会话ID
      </CopyIdItem>
      <MenuItem onClick={() => (onExport(e.id, e.friendName || "聊天记录"), close())}>导出聊天记录</MenuItem>
      {createdByMe && <MenuItem onClick={() => (onRename(name), close())}>修改群名</MenuItem>}
      {isGroup && (
        <ConfirmItem
          hide={close}
          ask={() =>
            createdByMe
              ? {
                  title: "确认解散群聊",
                  message: `确定要解散「${name}」吗？\n解散后所有成员的聊天记录将被清空，群聊将被永久删除。此操作不可逆。`,
                  confirmText: "解散",
                }
              : {
                  title: "确认退出群聊",
                  message: `确定要退出「${name}」吗？退出后你将不再接收该群聊的消息。`,
                  confirmText: "退出",
                }
          }
          act={async () => {
            const creator = createdByMe;
            if (
              await act(
                () => (creator ? api.dissolveGroup(e.id) : api.leaveGroup(e.id)),
                creator ? "解散群聊" : "退出群聊",
              )
            )
              dropEverywhere(e.id);
          }}
        >
          {createdByMe ? "解散本群" : "退出群聊"}
        </ConfirmItem>
      )}
      {!isGroup && (
        <MenuItem
          onClick={async () => {
            close();
            const found = await resetDmChannel(e.id);
            if (found) toast("重置已完成，请重新发消息", "success");
            else toast("当前无活跃会话，请直接重新发消息", "info");
          }}
        >
          卡死重置
        </MenuItem>
      )}
      {!isGroup && !isSupervisor && (
        <>
          <ConfirmItem
            hide={close}
            ask={() => ({
              title: "确认解除好友",
              message: `确定要解除与 ${name} 的好友关系吗？`,
              confirmText: "解除",
            })}
            act={async () => {
              if (await act(() => api.deleteFriend(self, undefined, e.friendId), "解除好友")) dropEverywhere(e.id);
            }}
          >
            解除好友
          </ConfirmItem>
          <ConfirmItem
            hide={close}
            ask={() => ({
              title: "确认拉入黑名单",
              message: `确定要将 ${name} 拉入黑名单吗？\n拉入后：\n• 对方无法给你发送消息\n• 对方无法给你发送好友请求\n• 你不会收到对方的任何消息`,
              confirmText: "拉入黑名单",
            })}
            act={async () => {
              if (await act(() => api.blockUser(self, e.friendId), "拉入黑名单")) dropEverywhere(e.id);
            }}
          >
            拉入黑名单
          </ConfirmItem>
        </>
      )}
      <MenuSeparator />
      <ConfirmItem
        hide={close}
        ask={() => ({
          title: "确认清空聊天内容",
          message: `确定要清空${who} 的所有聊天记录吗？此操作不可逆。`,
          confirmText: "清空",
        })}
        act={() => act(() => api.clearChannelMessages(e.id), "清空聊天内容")}
      >
        清空聊天内容
      </ConfirmItem>
      {!isSupervisor && (
        <ConfirmItem
          hide={close}
          ask={() => ({
            title: "确认删除会话",
            message: `确定要删除${who} 的会话吗？\n删除后：\n• 聊天记录将被清空\n• 会话将从列表中移除`,
            confirmText: "删除",
          })}
          act={async () => {
            if (await act(() => api.deleteChannel(e.id), "删除会话")) dropEverywhere(e.id);
          }}
        >
          删除会话
        </ConfirmItem>
      )}
    </>
  );
}
