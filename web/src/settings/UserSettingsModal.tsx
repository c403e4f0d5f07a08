import { useEffect, useMemo, useState, type ReactNode } from "react";
import { API_BASE, getApiBase } from "../api/base";
import { Dialog } from "../widgets/Dialog";
import { api } from "../api/client";
import { getMachineHash } from "../device/identity";
import { agentsList } from "../providers/providers";
import { useStore } from "../store/store";
import { filterByBound, resolveBoundAgents } from "../bots/supervisors";
import { isCategory, type Channel } from "../store/types";
import { AdvancedSection, AppearanceSection } from "./appearance/AppearanceSections";
import { ChromeBridgeSection } from "./chromebridge/ChromeBridgeSection";
import { IdentitySection } from "./identity/IdentitySection";
import { ModelConfigSection } from "./modelconfig/ModelConfigSection";
import { AgentScopeBar, ScopeEmptyNote, useScopeState } from "./scope/AgentScopeBar";
import { browserKeyValue, createSettingsAgentScope, type ScopeAgent } from "./scope/agentScope";
import { SECTIONS, avatarView, sectionLabel, statusDotColor } from "./sections";
import { AccountSection, BotsSection, CustomerServiceSection, FriendsSection, ProfileSection } from "./accountSections";
import { SystemPermissionSection } from "./sysperm/SystemPermissionSection";
import { TroubleshootSection } from "./troubleshoot/TroubleshootSection";
import { VelmoraHubSection } from "./hub/VelmoraHubSection";
import { VersionSection } from "./version/VersionSection";
import { VoiceSection } from "./voice/VoiceSection";
import { Button } from "../widgets/Button";
import "./settings.css";
import type { AgentSummary } from "../shell/command-results";

function firstChannelOf(channels: Channel[] | undefined): Channel | undefined {
  for (const c of channels ?? []) {
    if (isCategory(c)) {
      const inner = firstChannelOf(c.channels);
      if (inner) return inner;
    } else return c;
  }
  return undefined;
}

// The agents the user's bots on this device are bound to; all of them when the
// bindings cannot be read.
function makeScope(reload: () => void) {
  let total = 0;
  let notice = "";
  return createSettingsAgentScope({
    async list(): Promise<ScopeAgent[]> {
      const raw: AgentSummary[] | null = await agentsList();
      const agents = (Array.isArray(raw) ? raw : []).filter((a) => a && typeof a.alias === "string");
      total = agents.length;
      const user = useStore.getState().serverUser;
      const bound = await resolveBoundAgents(user ? String(user.id) : null, {
        getMachineHash,
        getBots: (u, h) => api.getBots(u, h),
        getBatchBotBindings: (ids) => api.getBatchBotBindings(ids),
      });
      const kept = filterByBound(agents, bound);
      notice = "";
      if (kept.degraded) {
        console.warn("[settings] 读不到绑定关系，降级为显示全部：", bound.reason);
        notice = "离线：无法确认绑定关系，已显示全部智能体。";
      }
      return kept.rows.map((a) => ({ alias: a.alias, name: a.name }));
    },
    totalBeforeFilter: () => total,
    listNotice: () => notice,
    storage: browserKeyValue(),
    confirm: (message) => window.confirm(message),
    reload,
  });
}

function Pending({ label }: { label: string }) {
  return (
    <div className="settings-section" data-testid="section-pending">
      <h2 className="section-title">{label}</h2>
      <div className="settings-empty">功能开发中...</div>
    </div>
  );
}

export function UserSettingsModal({
  isOpen,
  onClose,
  defaultSection = "profile",
  userId,
}: {
  isOpen: boolean;
  onClose: () => void;
  defaultSection?: string;
  userId?: string;
}) {
  const [section, setSection] = useState(defaultSection);
  const [reloadKey, setReloadKey] = useState(0);
  const scope = useMemo(() => makeScope(() => setReloadKey((n) => n + 1)), []);
  const scopeState = useScopeState(scope);
  const user = useStore((s) => s.serverUser);
  const status = useStore((s) => s.userStatus);
  const uid = userId ?? (user ? String(user.id) : "");

  useEffect(() => {
    if (isOpen) setSection(defaultSection);
  }, [isOpen, defaultSection]);
  useEffect(() => {
    if (isOpen) void scope.load();
  }, [isOpen, scope]);

  if (!isOpen) return null;

  const toGroups = () => {
    const st = useStore.getState();
    const remembered = st.lastCommunityChannelId;
    const server = st.servers.find((s) => s.id === st.currentServerId) ?? st.servers[0];
    const target = remembered ?? firstChannelOf(server?.channels)?.id ?? null;
    if (target) st.setCurrentChannel(target);
    st.setDmMode(false);
    onClose();
  };
  const toMessages = () => {
    const st = useStore.getState();
    if (st.currentChannelId && !st.dmMode) useStore.setState({ lastCommunityChannelId: st.currentChannelId });
    const last =
      st.lastDMChannelId && st.dmChannels.some((d) => d.id === st.lastDMChannelId)
        ? st.lastDMChannelId
        : (st.dmChannels[0]?.id ?? null);
    if (last) st.setCurrentChannel(last);
    st.setDmMode(true);
    onClose();
  };

  const agentBody = (body: (alias: string) => ReactNode) => (
    <div className="settings-section">
      <AgentScopeBar scope={scope} />
      {scopeState.alias ? body(scopeState.alias) : <ScopeEmptyNote />}
    </div>
  );

  let content: ReactNode;
  switch (section) {
    case "profile":
      content = <ProfileSection userId={uid} />;
      break;
    case "account":
      content = <AccountSection userId={uid} onClose={onClose} />;
      break;
    case "bots":
      content = <BotsSection userId={uid} />;
      break;
    case "friends":
      content = <FriendsSection userId={uid} />;
      break;
    case "support":
      content = <CustomerServiceSection />;
      break;
    case "velmorahub":
      content = <VelmoraHubSection userId={uid} />;
      break;
    case "version":
      content = <VersionSection />;
      break;
    case "modelconfig":
      content = <ModelConfigSection />;
      break;
    case "voice":
      content = <VoiceSection />;
      break;
    case "sysperm":
      content = <SystemPermissionSection />;
      break;
    case "chromebridge":
      content = <ChromeBridgeSection reloadKey={reloadKey} />;
      break;
    case "identity":
      content = agentBody((alias) => <IdentitySection alias={alias} scope={scope} reloadKey={reloadKey} />);
      break;
    case "appearance":
      content = <AppearanceSection />;
      break;
    case "advanced":
      content = <AdvancedSection />;
      break;
    case "troubleshoot":
      content = <TroubleshootSection />;
      break;
    default: {
      const label = sectionLabel(section);
      content = <Pending label={label ?? section} />;
    }
  }

  const av = avatarView(user, API_BASE || getApiBase());
  return (
    <Dialog
      onClose={onClose}
      backdropClassName="settings-backdrop"
      backdropTestId="user-settings"
      className="settings-panel"
      label="用户设置"
    >
      <Button kind="close" title="关闭" data-testid="settings-close" onClick={onClose}>
        ✕
      </Button>
      <nav className="settings-nav">
        <div className="settings-nav-title">用户设置</div>
        <div className="settings-nav-list">
          {SECTIONS.map((s) => (
            <Button
              kind="row"
              key={s.id}
              className={`settings-nav-item${section === s.id ? " active" : ""}`}
              data-testid={`settings-nav-${s.id}`}
              onClick={() => setSection(s.id)}
            >
              {s.label}
            </Button>
          ))}
          <Button
            kind="row"
            className="settings-nav-item settings-logout"
            data-testid="settings-logout"
            onClick={() => {
              useStore.getState().logout();
              onClose();
            }}
          >
            退出登录
          </Button>
        </div>
        <div className="settings-nav-bottom">
          <Button kind="plain" className="round-button" title="群组" onClick={toGroups}>
            群
          </Button>
          <Button kind="plain" className="round-button" title="消息" onClick={toMessages}>
            信
          </Button>
          <Button
            kind="plain"
            className="round-button avatar-button"
            title="个人资料"
            onClick={() => setSection("profile")}
          >
            {av.src ? <img src={av.src} alt="" /> : av.letter}
            <span className="status-dot" style={{ background: statusDotColor(status) }} />
          </Button>
        </div>
      </nav>
      <section className="settings-content" data-testid={`settings-section-${section}`}>
        {content}
      </section>
    </Dialog>
  );
}

export function SettingsRoot() {
  const open = useStore((s) => s.userSettingsOpen);
  const section = useStore((s) => s.userSettingsDefaultSection);
  return (
    <UserSettingsModal
      isOpen={open}
      defaultSection={section}
      onClose={() => useStore.getState().setUserSettingsOpen(false)}
    />
  );
}
