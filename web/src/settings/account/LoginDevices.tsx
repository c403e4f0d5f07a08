// "登录设备管理": every session signed in to the account, this device's marked.
import type { LoginSession } from "../../api/records";
import { Button } from "../../widgets/Button";
import { osIcon } from "./accountParts";
import { isCurrentSession, sessionIconText, sessionName, sessionSubline } from "./accountRules";

function SessionCard({
  session: s,
  current,
  onOpen,
  onMenu,
  onSignOut,
}: {
  session: LoginSession;
  current: boolean;
  onOpen: () => void;
  onMenu: (x: number, y: number) => void;
  onSignOut: () => void;
}) {
  const online = s?.online_status === "online";
  return (
    <div
      className="card"
      data-testid="session-card"
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
      }}
    >
      <Button kind="plain" className="row-main" onClick={onOpen}>
        <span className="avatar-wrap">
          {osIcon(sessionIconText(s), 26)}
          <span className={`dot${online ? " dot-online" : ""}`} />
        </span>
        <div className="card-main">
          <div className="card-name">
            {sessionName(s)}
            {current && <span className="chip chip-ok">当前</span>}
          </div>
          <div className="card-sub">{online ? "● 在线" : "○ 离线"}</div>
          <div className="card-sub">{sessionSubline(s)}</div>
        </div>
      </Button>
      <Button kind="ghost" disabled={current} title={current ? "无法删除当前设备" : "删除设备"} onClick={onSignOut}>
        删除
      </Button>
    </div>
  );
}

export function LoginDevices({
  sessions,
  hash,
  onOpen,
  onMenu,
  onSignOut,
}: {
  sessions: LoginSession[];
  hash: string | undefined;
  onOpen: (s: LoginSession) => void;
  onMenu: (x: number, y: number, s: LoginSession) => void;
  onSignOut: (s: LoginSession) => void;
}) {
  return (
    <div className="sec-block">
      <div className="sec-block-title">登录设备管理</div>
      {sessions.length === 0 && <div className="empty">暂无登录设备</div>}
      <div className="cards">
        {sessions.map((s) => (
          <SessionCard
            key={s.id}
            session={s}
            current={isCurrentSession(s, hash)}
            onOpen={() => onOpen(s)}
            onMenu={(x, y) => onMenu(x, y, s)}
            onSignOut={() => onSignOut(s)}
          />
        ))}
      </div>
    </div>
  );
}
