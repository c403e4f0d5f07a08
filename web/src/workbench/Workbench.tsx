// The workbench: the supervisor rail, the chosen supervisor's direct message and the
// tickets supervisors hand to workers.
import { useEffect, useRef, useState, useEffectEvent } from "react";
import { invoke } from "../shell/shell";
import { api } from "../api/client";
import { ModelErrorBanner } from "../chat/ActivityStrip";
import { MessageInput } from "../chat/MessageInput";
import { MessageList } from "../chat/MessageList";
import { resolveWorkbenchSupervisorDm } from "../chat/DmList";
import { useStore } from "../store/store";
import { useMounted } from "../lib/useMounted";
import { toast } from "../widgets/toast";
import { SupervisorTabList } from "./SupervisorTabList";
import {
  applySupervisorSelection,
  defaultSupervisorActiveStore,
  openMyBotsSettings,
  restoreSupervisorActiveIndex,
  supervisorRailTitle,
  supervisorStageHeight,
  useSupervisorRail,
} from "../bots/supervisors";
import { TicketsPanel } from "./TicketsPanel";
import { TitleBarActions } from "./TitleBarActions";
import "./workbench.css";

export function Workbench() {
  const rail = useSupervisorRail();
  const rightOpen = useStore((s) => s.memberSidebarOpen);
  const currentChannelId = useStore((s) => s.currentChannelId);
  const dmChannels = useStore((s) => s.dmChannels);
  const [active, setActive] = useState(0);
  const chose = useRef(false);
  const request = useRef(0);
  const column = useRef<HTMLDivElement | null>(null);
  const [stage, setStage] = useState(() =>
    supervisorStageHeight(typeof window === "undefined" ? 720 : window.innerHeight),
  );
  const aliases = rail.slots.map((s) => s.alias).join("\u0000");
  const synced = useRef<string | null>(null);
  // A DM resolved after the user went elsewhere (work page, a channel) must not pull them back.
  const mounted = useMounted();

  const openSlot = async (index: number) => {
    const slot = rail.slots[index];
    if (!slot || slot.empty) return;
    const mine = ++request.current;
    let identity: unknown = null;
    try {
      identity = await invoke("read_pindle_config", { key: "bot-identity" });
    } catch {
      identity = null;
    }
    const user = useStore.getState().serverUser;
    const r = await resolveWorkbenchSupervisorDm({
      alias: slot.alias,
      identity,
      dmChannels: useStore.getState().dmChannels,
      initiatorId: user ? String(user.id) : null,
      createDM: (initiator, ids) => api.createDM(initiator, ids),
    });
    if (mine !== request.current || !mounted.current || !useStore.getState().workbenchOpen) return;
    if (!r.ok) {
      toast(r.message, "error");
      return;
    }
    const st = useStore.getState();
    if (r.created && !st.dmChannels.some((d) => d.id === r.channelId)) {
      st.setDmChannels([
        {
          id: r.channelId,
          friendId: r.botId,
          friendName: r.channel.friendName || slot.label || slot.alias,
          avatar: r.channel.avatar || slot.avatarUrl,
          member_count: 2,
          unreadCount: 0,
        },
        ...st.dmChannels,
      ]);
    }
    synced.current = r.channelId;
    st.openWorkbench(r.channelId);
    st.setDmMode(true);
  };

  // Tab, chat column and tickets filter agree: a slot's own DM makes that slot active;
  // any other channel gives way to the remembered slot and its DM.
  // It runs when the slots, the channel or the number of DMs change, reading the rest as it
  // is then: a tab the user picks must not start it again and undo the pick.
  const agree = useEffectEvent(() => {
    if (!rail.slots.some((s) => !s.empty)) return;
    const bySlot = rail.slots.findIndex((s) => {
      if (s.empty || !s.botId) return false;
      return dmChannels.some((d) => d.id === currentChannelId && d.friendId === s.botId && d.member_count === 2);
    });
    if (bySlot >= 0) {
      if (bySlot !== active) setActive(bySlot);
      applySupervisorSelection(rail.slots, active, bySlot, defaultSupervisorActiveStore());
      synced.current = currentChannelId;
      return;
    }
    if (chose.current && synced.current === currentChannelId) return;
    const index = restoreSupervisorActiveIndex(rail.slots, defaultSupervisorActiveStore());
    setActive(index);
    if (synced.current !== currentChannelId || !currentChannelId) {
      synced.current = currentChannelId;
      void openSlot(index);
    }
  });
  useEffect(() => agree(), [aliases, currentChannelId, dmChannels.length]);

  useEffect(() => {
    const el = column.current;
    if (el && typeof ResizeObserver !== "undefined") {
      const ro = new ResizeObserver(([e]) => setStage(supervisorStageHeight(e.contentRect.height)));
      ro.observe(el);
      return () => ro.disconnect();
    }
    const onResize = () => setStage(supervisorStageHeight(window.innerHeight));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const choose = (index: number) => {
    chose.current = true;
    const next = applySupervisorSelection(rail.slots, active, index, defaultSupervisorActiveStore());
    setActive(next);
    void openSlot(next);
  };
  const rename = async (tableSlot: number, label: string) => {
    try {
      const r = await rail.renameLabel(tableSlot, label);
      if (!r.ok) toast(r.error ?? "标签没改成", "error");
      return { ok: r.ok };
    } catch (e) {
      const text = `标签没改成：${(e as Error)?.message ?? e}。已保留原来的标签。`;
      toast(text, "error");
      return { ok: false, error: text };
    }
  };
  const channel = dmChannels.find((d) => d.id === currentChannelId);
  const activeAlias = rail.slots[active]?.empty ? "" : (rail.slots[active]?.alias ?? "");

  return (
    <div className="workbench" data-testid="workbench">
      <div className="wb-rail" ref={column}>
        <div className="wb-rail-title">{supervisorRailTitle(rail.slots, active)}</div>
        <SupervisorTabList
          slots={rail.slots}
          activeIndex={active}
          stageHeight={stage}
          onSelect={choose}
          onCreateSupervisor={() => openMyBotsSettings(useStore.getState())}
          onRenameLabel={rename}
        />
        <div className="wb-rail-gap" />
      </div>
      <div className="wb-main" style={{ minWidth: 470 + (rightOpen ? 260 : 0) }}>
        <div className="wb-header">
          <span className="wb-header-title" data-testid="workbench-title">
            {channel?.friendName || "大总管"}
          </span>
          <TitleBarActions
            rightOpen={rightOpen}
            onToggleRight={() => useStore.getState().toggleMemberSidebar()}
            toggleTitle={rightOpen ? "收起工单" : "显示工单"}
            toggleTestId="toggle-tickets"
            runtimeEnabled
          />
        </div>
        <div className="wb-body">
          <div className="wb-chat">
            {currentChannelId && channel ? (
              <>
                <ModelErrorBanner />
                <MessageList />
                <MessageInput />
              </>
            ) : (
              <div className="wb-no-dm">
                <div>找不到本机总管的私聊频道</div>
                <small className="muted">
                  需要 bot-identity.json 里有 ostrel，且私聊列表里恰好一条成员数为 2 的会话
                </small>
              </div>
            )}
          </div>
          {rightOpen && <TicketsPanel activeSupervisorAlias={activeAlias} />}
        </div>
      </div>
    </div>
  );
}
