import { useEffect, useId, useRef, useState } from "react";
import { errorText } from "../../auth/login";
import { redactSecret } from "../../providers/models";
import { invoke } from "../../shell/shell";
import { useUpdateChecker } from "./useUpdateChecker";
import { needsSudo, pickDownloadUrl, platformRow, type UpdateInfo } from "./updateRules";
import { Button } from "../../widgets/Button";
import { Dialog } from "../../widgets/Dialog";

export function UpdateModal({
  updateInfo,
  platform,
  onClose,
  onUpdated,
}: {
  updateInfo: UpdateInfo;
  platform: string;
  onClose: () => void;
  onUpdated: () => void;
}) {
  const p = updateInfo.platform || platform;
  const row = platformRow(p);
  const url = pickDownloadUrl(updateInfo, p);
  const sudo = needsSudo(updateInfo);
  const [installing, setInstalling] = useState(false);
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const titleId = useId();
  const [progress, setProgress] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearInterval(timer.current);
    },
    [],
  );
  const canInstall = sudo ? password !== "" : url !== "";

  const install = async () => {
    if (installing) return;
    if (sudo && !password) return;
    if (!url) return setError("当前平台无可用的安装包");
    setError("");
    setInstalling(true);
    setProgress(10);
    timer.current = setInterval(() => setProgress((v) => Math.min(90, v + 15)), 500);
    try {
      // The password goes to this one command only and is dropped afterwards.
      await invoke("install_update", {
        downloadUrl: url,
        password: sudo ? password : "",
        packageType: updateInfo.package_type || "deb",
      });
      setProgress(100);
      setPassword("");
      onUpdated();
    } catch (e) {
      setError(redactSecret(errorText(e, "") || "安装失败", password));
    } finally {
      if (timer.current) clearInterval(timer.current);
      timer.current = null;
      setInstalling(false);
    }
  };

  const close = () => {
    if (installing) return;
    setPassword("");
    onClose();
  };

  return (
    <Dialog
      onClose={close}
      busy={installing}
      labelledBy={titleId}
      backdropClassName="modal-backdrop update-backdrop"
      backdropTestId="update-modal"
      className="modal modal-md"
    >
      <div className="modal-head">
        <span className="modal-title" id={titleId}>
          {row.icon} 发现新版本
        </span>
        {!installing && (
          <Button kind="close" title="关闭" onClick={close}>
            ×
          </Button>
        )}
      </div>
      <div className="update-versions">
        <div className="update-box">
          <div className="muted">当前版本</div>
          <div className="mono">{updateInfo.current_version}</div>
        </div>
        <div className="update-box">
          <div className="muted">最新版本</div>
          <div className="mono" data-testid="update-latest">
            {updateInfo.latest_version}
          </div>
        </div>
      </div>
      {error && (
        <div className="field-error" data-testid="update-error">
          {error}
        </div>
      )}
      {installing ? (
        <div className="update-progress">
          <div className="progress-bar">
            <div style={{ width: `${progress}%` }} />
          </div>
          <div className="muted">{progress >= 100 ? "安装完成，正在重启..." : `正在下载 ${row.name} 安装包...`}</div>
        </div>
      ) : (
        <>
          {sudo ? (
            <input
              className="field"
              type="password"
              autoComplete="off"
              data-testid="update-password"
              placeholder="输入 sudo 密码以安装更新"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && void install()}
            />
          ) : (
            <div className="muted">点击按钮将下载并打开安装包</div>
          )}
          <div className="modal-actions">
            <Button shape="dialog" onClick={close}>
              以后再说
            </Button>
            <Button
              kind="primary"
              shape="dialog"
              data-testid="update-install"
              disabled={!canInstall}
              onClick={() => void install()}
            >
              安装更新
            </Button>
          </div>
        </>
      )}
      {(updateInfo.changelog?.length ?? 0) > 0 && (
        <div className="update-changelog">
          <div className="block-title">更新内容</div>
          <ul>
            {updateInfo.changelog!.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </div>
      )}
    </Dialog>
  );
}

// The start-up check: once, three seconds after the root is shown.
export function StartupUpdateCheck() {
  const { updateInfo, platform } = useUpdateChecker(true);
  const [hidden, setHidden] = useState(false);
  if (!updateInfo?.has_update || hidden) return null;
  return (
    <UpdateModal
      updateInfo={updateInfo}
      platform={platform}
      onClose={() => setHidden(true)}
      onUpdated={() => setHidden(true)}
    />
  );
}
