// The floating bar at the bottom left: supervisor, groups, messages, work and settings.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type MouseEvent as ReactMouseEvent,
  type ReactElement,
} from "react";
import { createPortal } from "react-dom";
import { Bot, Briefcase, MessageCircle, Settings, Users } from "lucide-react";
import { API_BASE } from "../api/base";
import { useStore } from "../store/store";
import { beginViewSwitch, noteInputDelay, startFreezeWindow, stepViewSwitch } from "../timing/timing";
import { Menu, MenuItem } from "../widgets/Menu";
import { useSupervisorChannel } from "./DmList";
import {
  computeTipPosition,
  isOffscreen,
  chatPlaceChange,
  operationBarButtons,
  rectOf,
  type BarKey,
  type Rect,
} from "./navigation";
import "./chat.css";
import { Button } from "../widgets/Button";
import { AvatarImg } from "../widgets/AvatarImg";

// Whether the page's last input was a key: focus that follows a key is the keyboard's own,
// focus after a press or a click is the pointer's or code's (a dialog giving it back).
let keyboardLast = false;
if (typeof window !== "undefined") {
  const opts = { capture: true, passive: true } as const;
  window.addEventListener("keydown", () => (keyboardLast = true), opts);
  window.addEventListener("pointerdown", () => (keyboardLast = false), opts);
  window.addEventListener("mousedown", () => (keyboardLast = false), opts);
}

export function useHoverTip() {
  const [tip, setTip] = useState<{
    label: string;
    anchor: Rect;
    el: Element;
    pos: { left: number; top: number } | null;
  } | null>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const hideTip = useCallback(() => setTip(null), []);
  // The pointer moving over anything but the anchor ends the tip, however it was shown.
  const away = useCallback((e: PointerEvent) => {
    setTip((t) => (t && !(e.target instanceof Node && t.el.contains(e.target)) ? null : t));
  }, []);
  const place = useCallback(() => {
    setTip((t) => {
      if (!t) return t;
      if (!t.el.isConnected) return null;
      const anchor = rectOf(t.el);
      if (isOffscreen(anchor, window.innerWidth, window.innerHeight)) return null;
      const node = tipRef.current;
      const size = { width: node?.offsetWidth ?? 0, height: node?.offsetHeight ?? 0 };
      const p = computeTipPosition(anchor, size, { width: window.innerWidth, height: window.innerHeight });
      return { ...t, anchor, pos: { left: p.left, top: p.top } };
    });
  }, []);
  useLayoutEffect(() => {
    if (tip && !tip.pos) place();
  }, [tip, place]);
  // Listening while a tip shows; a tip that moves keeps the same listeners.
  const tipShown = Boolean(tip);
  useEffect(() => {
    if (!tipShown) return;
    const opts = { capture: true, passive: true } as const;
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, opts);
    window.addEventListener("blur", hideTip);
    window.addEventListener("pointerdown", hideTip, true);
    window.addEventListener("pointermove", away, opts);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, opts);
      window.removeEventListener("blur", hideTip);
      window.removeEventListener("pointerdown", hideTip, true);
      window.removeEventListener("pointermove", away, opts);
    };
  }, [tipShown, place, hideTip, away]);
  const tipHandlers = (label: string) => {
    const show = (e: { currentTarget: Element }) =>
      setTip({ label, anchor: rectOf(e.currentTarget), el: e.currentTarget, pos: null });
    // Focus names its button for the keyboard only: a closing dialog hands the focus back to
    // the button that opened it while the pointer is somewhere else, and a tip shown then
    // would wait for a mouse-leave that never comes.
    const focused = (e: { currentTarget: Element }) => {
      if (keyboardLast) show(e);
    };
    return { onMouseEnter: show, onFocus: focused, onMouseLeave: hideTip, onBlur: hideTip };
  };
  const tipNode = tip
    ? createPortal(
        <div
          ref={tipRef}
          role="tooltip"
          className="hover-tip"
          style={{
            left: tip.pos?.left ?? tip.anchor.left + tip.anchor.width / 2,
            top: tip.pos?.top ?? tip.anchor.top,
            visibility: tip.pos ? "visible" : "hidden",
          }}
        >
          {tip.label}
        </div>,
        document.body,
      )
    : null;
  return { tipHandlers, hideTip, tipNode };
}

const ICONS: Record<BarKey, (p: { size: number }) => ReactElement> = {
  supervisor: (p) => <Bot {...p} />,
  groups: (p) => <Users {...p} />,
  messages: (p) => <MessageCircle {...p} />,
  work: (p) => <Briefcase {...p} />,
  user: (p) => <Settings {...p} />,
};

const avatarSrc = (a: string | undefined) =>
  !a ? null : /^https?:\/\//i.test(a) ? a : API_BASE.replace(/\/+$/, "") + (a.startsWith("/") ? a : `/${a}`);

export function OperationBar() {
  const st = {
    dmMode: useStore((s) => s.dmMode),
    userSettingsOpen: useStore((s) => s.userSettingsOpen),
    workbenchOpen: useStore((s) => s.workbenchOpen),
    workOpen: useStore((s) => s.workOpen),
    serverUser: useStore((s) => s.serverUser),
  };
  const supervisor = useSupervisorChannel();
  const { tipHandlers, hideTip, tipNode } = useHoverTip();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const buttons = operationBarButtons({
    hasSupervisor: Boolean(supervisor),
    dmMode: st.dmMode,
    settingsOpen: st.userSettingsOpen,
    workbenchOpen: st.workbenchOpen,
    workOpen: st.workOpen,
  });

  const click = (key: BarKey, e: ReactMouseEvent) => {
    hideTip();
    const s = useStore.getState();
    const place = {
      currentServerId: s.currentServerId,
      lastCommunityChannelId: s.lastCommunityChannelId,
      lastDMChannelId: s.lastDMChannelId,
      servers: s.servers,
      dmChannels: s.dmChannels,
      groupChannels: s.groupChannels,
      dmMode: s.dmMode,
      currentChannelId: s.currentChannelId,
      workbenchOpen: s.workbenchOpen,
      workOpen: s.workOpen,
      settingsOpen: s.userSettingsOpen,
    };
    const change = key === "groups" || key === "messages" ? chatPlaceChange(key, place) : null;
    // 消息 on the messages page: nothing to switch, nothing to time.
    if (key === "messages" && !change) return;
    if (key !== "user") {
      if (!s.navigatedSinceSignIn) useStore.setState({ navigatedSinceSignIn: true });
      noteInputDelay(key, (e.nativeEvent?.timeStamp ?? e.timeStamp) || 0);
      const from = s.workbenchOpen ? "workbench" : s.workOpen ? "work" : s.dmMode ? "messages" : "groups";
      beginViewSwitch(key, from, {
        dm: s.dmMode ? 1 : 0,
        ch: s.currentChannelId,
        wb: s.workbenchOpen ? 1 : 0,
        wk: s.workOpen ? 1 : 0,
      });
      startFreezeWindow(key, from);
    }
    switch (key) {
      case "supervisor":
        if (!supervisor) return;
        s.setUserSettingsOpen(false);
        s.closeWork();
        s.openWorkbench(supervisor.channelId);
        stepViewSwitch("t1", { view: "workbench", to: supervisor.channelId });
        return;
      case "work":
        s.setUserSettingsOpen(false);
        if (s.workbenchOpen) s.closeWorkbench();
        s.openWork();
        stepViewSwitch("t1", { view: "work", to: "" });
        return;
      case "user":
        s.setUserSettingsOpen(!s.userSettingsOpen);
        return;
      case "groups":
      case "messages": {
        if (!change) return;
        s.setUserSettingsOpen(false);
        useStore.setState(change.remember);
        s.closeWork();
        if (s.workbenchOpen) s.closeWorkbench();
        s.setDmMode(change.dmMode);
        s.setViewMode("channels");
        useStore.getState().setCurrentChannel(change.channelId);
        stepViewSwitch("t1", { view: "channels", to: change.channelId ?? "" });
      }
    }
  };

  const user = st.serverUser;
  const src = avatarSrc(user?.avatar);
  return (
    <div className="operation-bar" data-testid="operation-bar">
      {buttons.map((b) => (
        <Button
          kind="plain"
          key={b.key}
          className={`op-button${b.active ? " op-active" : ""}`}
          data-testid={`op-${b.key}`}
          aria-label={b.title}
          disabled={b.disabled}
          {...tipHandlers(b.title)}
          onClick={(e) => click(b.key, e)}
          onContextMenu={(e) => {
            if (b.key !== "user") return;
            e.preventDefault();
            setMenu({ x: e.clientX, y: e.clientY });
          }}
        >
          {ICONS[b.key]({ size: b.key === "messages" ? 24 : 22 })}
        </Button>
      ))}
      {tipNode}
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <div className="menu-header menu-user">
            <AvatarImg
              className="menu-avatar"
              src={src}
              fallback={<span className="menu-avatar menu-initial">{(user?.username?.[0] ?? "U").toUpperCase()}</span>}
            />
            <div>
              <div className="menu-header-name">{user?.username || "用户"}</div>
              <div className="menu-header-id">{user?.id}</div>
            </div>
          </div>
          <MenuItem onClick={() => (useStore.getState().setUserSettingsOpen(true), setMenu(null))}>用户设置</MenuItem>
          <MenuItem danger onClick={() => (useStore.getState().clearServerAuth(), setMenu(null))}>
            退出登录
          </MenuItem>
        </Menu>
      )}
    </div>
  );
}
