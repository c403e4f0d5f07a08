// The channel settings dialog: name and topic, members grouped by identity group, the
// bot-mention rule, and deleting (owner) or leaving the channel.
import { useEffect, useState, useEffectEvent } from "react";
import { api } from "../api/client";
import { useAsyncData } from "../lib/useAsyncData";
import { findChannel } from "../store/channelTree";
import { useStore } from "../store/store";
import { isCategory, type Channel } from "../store/types";
import { showConfirm } from "../widgets/confirm";
import { Modal } from "../widgets/Modal";
import { toast } from "../widgets/toast";
import { ChannelMemberMenu, ChannelMembersPane, type MemberMenuAt } from "./ChannelMembersPane";
import { channelMember } from "./channelMembers";
import { ChannelProfilePane, ChannelRulesPane } from "./ChannelProfilePane";
import { errorText } from "../lib/errorText";
import "./chat.css";
import { Button } from "../widgets/Button";

export { channelMember, groupChannelMembers, type Member } from "./channelMembers";

const firstGroupChannel = (list: Channel[]) => list.find((c) => !isCategory(c) && (c.type ?? "group") === "group");

const TABS = [
  ["profile", "频道资料"],
  ["members", "频道成员"],
  ["rules", "规则管理"],
] as const;

export function ChannelSetting({
  isOpen,
  onClose,
  serverId,
  channelId,
  channelName,
}: {
  isOpen: boolean;
  onClose(): void;
  serverId: string;
  channelId: string;
  channelName: string;
}) {
  const server = useStore((s) => s.servers.find((x) => x.id === serverId));
  const [tab, setTab] = useState<"profile" | "members" | "rules">("profile");
  const [name, setName] = useState(channelName);
  const [description, setDescription] = useState("");
  const [saving, setSaving] = useState(false);
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<MemberMenuAt | null>(null);
  // The form starts from the channel as it is on opening; a refresh of the store while the
  // form is open does not wipe what is typed.
  const startForm = useEffectEvent((id: string) => {
    setName(channelName);
    setDescription(String((server && findChannel(server.channels, id)?.description) ?? ""));
  });
  useEffect(() => {
    if (!isOpen) return;
    startForm(channelId);
  }, [isOpen, channelId]);
  // Loaded each time the members tab shows; a failed load shows no one.
  const loaded = useAsyncData(
    () => api.getChannelMembers(channelId).then((list) => (Array.isArray(list) ? list : []).map(channelMember)),
    channelId,
    { enabled: isOpen && tab === "members" },
  );
  const members = loaded.error ? [] : (loaded.data ?? []);
  const owner = server?.role === "owner";

  const save = async () => {
    setSaving(true);
    try {
      await api.updateChannel(channelId, { name: name.trim(), description });
      useStore.getState().renameChannel(serverId, channelId, name.trim());
      useStore.getState().setChannelDescription(serverId, channelId, description);
    } catch (e) {
      toast(`保存失败：${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };
  const moveAway = () => {
    const st = useStore.getState();
    if (st.currentChannelId !== channelId) return;
    const s = st.servers.find((x) => x.id === serverId);
    const next = s && firstGroupChannel(s.channels);
    st.setCurrentChannel(next?.id ?? null);
  };
  const remove = async () => {
    if (
      !(await showConfirm({
        title: "删除频道",
        message: "删除后将无法恢复频道及其所有消息。此操作不可逆！",
        confirmText: "确认删除",
        danger: true,
      }))
    )
      return;
    try {
      await api.deleteChannel(channelId);
      useStore.getState().deleteChannel(serverId, channelId);
      moveAway();
    } catch (e) {
      console.warn("[ChannelSetting] 删除频道失败:", e);
    }
    onClose();
  };
  const leave = async () => {
    try {
      await api.removeChannelMember(channelId, String(useStore.getState().serverUser?.id ?? ""));
      moveAway();
    } catch (e) {
      console.warn("[ChannelSetting] 退出频道失败:", e);
    }
    onClose();
  };

  return (
    <Modal isOpen={isOpen} onClose={onClose} title="频道设置" size="lg">
      <div className="settings-layout" data-testid="channel-settings">
        <div className="settings-tabs">
          {TABS.map(([k, label]) => (
            <Button
              kind="tab"
              key={k}
              className={`settings-tab${tab === k ? " settings-tab-active" : ""}`}
              onClick={() => setTab(k)}
            >
              {label}
            </Button>
          ))}
          <div className="settings-tab-gap" />
          {owner ? (
            <Button kind="tab" className="settings-tab settings-danger" onClick={() => void remove()}>
              删除频道
            </Button>
          ) : (
            <Button kind="tab" className="settings-tab settings-danger" onClick={() => void leave()}>
              退出频道
            </Button>
          )}
        </div>
        <div className="settings-pane">
          {tab === "profile" && (
            <ChannelProfilePane
              name={name}
              description={description}
              saving={saving}
              onName={setName}
              onDescription={setDescription}
              onSave={() => void save()}
            />
          )}
          {tab === "members" && (
            <ChannelMembersPane members={members} search={search} onSearch={setSearch} onMenu={setMenu} />
          )}
          {tab === "rules" && <ChannelRulesPane channelId={channelId} />}
        </div>
      </div>
      {menu && <ChannelMemberMenu at={menu} onClose={() => setMenu(null)} onChanged={() => void loaded.refresh()} />}
    </Modal>
  );
}
