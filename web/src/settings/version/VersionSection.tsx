import { useState } from "react";
import { API_BASE } from "../../api/base";
import { useCommandData } from "../../shell/useCommandData";
import { UpdateModal } from "./UpdateModal";
import { useUpdateChecker } from "./useUpdateChecker";
import { versionPlatformLabel } from "./updateRules";
import { Button } from "../../widgets/Button";

export function InfoRow({ icon, label, value }: { icon: string; label: string; value: string }) {
  return (
    <div className="info-row">
      <span className="muted">
        {icon} {label}
      </span>
      <span className="mono info-value" title={value}>
        {value}
      </span>
    </div>
  );
}

type CheckState = "initial" | "checking" | "available" | "latest" | "error";

export function VersionSection() {
  const versionData = useCommandData("get_app_version", {});
  const version = versionData.error ? "?" : versionData.data === undefined ? "..." : String(versionData.data);
  const platformData = useCommandData("get_platform", {});
  const p: { platform?: unknown; os?: unknown } | string | undefined = platformData.error
    ? undefined
    : platformData.data;
  const platform = p === undefined ? "linux" : typeof p === "string" ? p : String(p?.platform || p?.os || "linux");
  const [state, setState] = useState<CheckState>("initial");
  const [open, setOpen] = useState(false);
  const checker = useUpdateChecker(false);
  const info = checker.updateInfo;
  const check = async () => {
    setState("checking");
    const r = await checker.check();
    setState(r ? (r.has_update ? "available" : "latest") : "error");
  };
  let label: string;
  let action: (() => void) | null = null;
  if (state === "checking") label = "检查中...";
  else if (open) label = "安装中...";
  else if (state === "available") {
    label = `升级到 v${info?.latest_version || "最新"}`;
    action = () => info?.download_url && setOpen(true);
  } else if (state === "latest") label = "已是最新版本";
  else if (state === "error") {
    label = "重试";
    action = () => void check();
  } else {
    label = "升级检查";
    action = () => void check();
  }
  const pill = {
    checking: "🔄 检查中",
    latest: "✅ 已是最新",
    available: "⬆ 有新版本",
    error: "❌ 检查失败",
    initial: "",
  }[state];
  return (
    <div className="settings-section" data-testid="section-version">
      <h2 className="section-title">版本升级</h2>
      <div className="muted">检查并管理Ostrel的版本更新</div>
      <div className="settings-note">
        <b>保持更新</b> 定期更新Ostrel以获取最新功能、性能优化和安全修复。升级前建议备份重要数据。
      </div>
      <div className="settings-card version-card">
        <div>
          <div className="block-title">Ostrel版本</div>
          <div className="muted">Pindle Client</div>
        </div>
        <div className="version-box">
          <div className="muted">VERSION</div>
          <div className="mono" data-testid="version-text">
            v{version}
          </div>
        </div>
      </div>
      {pill && (
        <div className="chip" data-testid="version-state">
          {pill}
          {state === "available" && info?.latest_version ? ` 最新: v${info.latest_version}` : ""}
        </div>
      )}
      <InfoRow icon="◆" label="平台" value={versionPlatformLabel(platform)} />
      <InfoRow icon="◆" label="当前版本" value={`v${version}`} />
      <InfoRow icon="◆" label="服务器" value={API_BASE.replace(/^[a-z]+:\/\//i, "")} />
      <Button kind="primary" shape="dialog" data-testid="version-action" disabled={!action} onClick={() => action?.()}>
        {label}
      </Button>
      {open && info && (
        <UpdateModal
          updateInfo={info}
          platform={platform}
          onClose={() => setOpen(false)}
          onUpdated={() => setOpen(false)}
        />
      )}
    </div>
  );
}
