// One login device's details, with its delete button (never for the current device).
import type { LoginSession } from "../../api/records";
import { Button } from "../../widgets/Button";
import { Modal } from "../../widgets/Modal";
import { osIcon } from "./accountParts";
import { localTime, sessionIconText, sessionName } from "./accountRules";

export function DeviceDetailModal({
  session,
  isCurrent,
  onClose,
  onDelete,
}: {
  session: LoginSession | null;
  isCurrent: boolean;
  onClose: () => void;
  onDelete: () => void;
}) {
  const v = (x: unknown) => (x === undefined || x === null || x === "" ? "-" : String(x));
  const online = session?.online_status === "online";
  return (
    <Modal isOpen onClose={onClose} title="设备信息" size="sm">
      <div style={{ display: "flex", gap: 12, alignItems: "center", marginBottom: 12 }}>
        <span className="avatar-wrap">
          {osIcon(sessionIconText(session), 32)}
          <span className={`dot${online ? " dot-online" : ""}`} />
        </span>
        <div>
          <div className="sec-row-label">
            {sessionName(session)}
            {isCurrent && <span className="chip chip-ok">● 当前设备</span>}
          </div>
          <div className="sec-row-desc">{[session?.brand, session?.model].filter(Boolean).join(" · ") || "-"}</div>
        </div>
      </div>
      <div className="kv" style={{ gridTemplateColumns: "90px 1fr" }}>
        {[
          ["设备名称", v(session?.device_name)],
          ["品牌", v(session?.brand)],
          ["型号", v(session?.model)],
          ["操作系统", v(session?.os)],
          ["在线状态", online ? "在线" : "离线"],
          ["IP 地址", v(session?.ip)],
          ["最后活跃", session?.last_active ? localTime(session.last_active) : "-"],
        ].map(([k, val]) => (
          <FragmentKV key={k} k={k} v={val} />
        ))}
      </div>
      <div className="modal-actions">
        <Button kind="ghost" onClick={onClose}>
          关闭
        </Button>
        {isCurrent ? (
          <Button kind="danger" disabled title="无法删除当前设备">
            不可删除
          </Button>
        ) : (
          <Button kind="danger" title="删除此设备的登录" onClick={onDelete}>
            删除设备
          </Button>
        )}
      </div>
    </Modal>
  );
}

const FragmentKV = ({ k, v }: { k: string; v: string }) => (
  <>
    <span className="kv-k">{k}</span>
    <span className="kv-v">{v}</span>
  </>
);
