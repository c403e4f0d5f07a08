import { useEffect, useRef, useState } from "react";
import { API_BASE } from "../../api/base";
import { GATEWAY_KEY } from "../../api/base";
import { errorText } from "../../auth/login";
import { invoke } from "../../shell/shell";
import { NOTIFY_SOUNDS, type NotifySoundId, loadNotifyConfig, previewSound, saveNotifyConfig } from "../../chat/sounds";
import { getLevelInfo } from "../../lib/level";
import { DEFAULT_APPEARANCE, useStore } from "../../store/store";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import {
  TITLE_BAR_PRESETS,
  UNLOCK_TITLE,
  apiUrlProblem,
  checkTaskLimits,
  checkThreshold,
  chooseColor,
  currentPreset,
  gatewayPayload,
} from "./appearanceRules";
import { Button } from "../../widgets/Button";

const gradient = (start: string, end: string, deg = 90) => `linear-gradient(${deg}deg, ${start}, ${end})`;

export function AppearanceSection() {
  const totalExp = useStore((s) => s.totalExp);
  const color = useStore((s) => s.titleBarColor);
  const unlocked = getLevelInfo(totalExp).title === UNLOCK_TITLE;
  // Kept in the page store's stored fields, so each choice outlives a restart.
  const stored = useStore((s) => s.appearance);
  const { theme, compact, messageScale: msgScale, chatScale } = { ...DEFAULT_APPEARANCE, ...stored };
  const setAppearance = useStore((s) => s.setAppearance);
  const setTheme = (value: string) => setAppearance({ theme: value });
  const setCompact = (value: boolean) => setAppearance({ compact: value });
  const setMsgScale = (value: number) => setAppearance({ messageScale: value });
  const setChatScale = (value: number) => setAppearance({ chatScale: value });
  const selected = currentPreset(color);
  const def = TITLE_BAR_PRESETS[0];
  return (
    <div className="settings-section" data-testid="section-appearance">
      <h2 className="section-title">外观</h2>
      <div className="settings-block">
        <h3 className="block-title">主题</h3>
        <div className="choice-row">
          {["深色", "浅色", "系统"].map((t) => (
            <Button kind="tab" key={t} className={`choice${theme === t ? " active" : ""}`} onClick={() => setTheme(t)}>
              {t}
            </Button>
          ))}
        </div>
      </div>
      <div className="settings-block setting-line">
        <div>
          <div>紧凑模式</div>
          <div className="muted">缩小文字和间距</div>
        </div>
        <input
          type="checkbox"
          role="switch"
          aria-label="紧凑模式"
          checked={compact}
          onChange={(e) => setCompact(e.target.checked)}
        />
      </div>
      {[
        ["消息缩放", "调整消息字体大小", msgScale, setMsgScale] as const,
        ["聊天缩放", "调整整体聊天区域大小", chatScale, setChatScale] as const,
      ].map(([label, hint, value, set]) => (
        <div className="settings-block" key={label}>
          <div className="setting-line">
            <div>
              <div>{label}</div>
              <div className="muted">{hint}</div>
            </div>
            <span>{value}%</span>
          </div>
          <input
            type="range"
            aria-label={label}
            min={80}
            max={120}
            value={value}
            onChange={(e) => set(Number(e.target.value))}
            className="slider"
          />
          <div className="slider-marks muted">
            <span>小</span>
            <span>正常</span>
            <span>大</span>
          </div>
        </div>
      ))}
      <div className="settings-block" data-testid="titlebar-colors">
        <h3 className="block-title">
          标题栏颜色 <span className={`chip${unlocked ? " chip-gold" : ""}`}>{unlocked ? "大宗师" : "需要大宗师"}</span>
        </h3>
        <div
          className="color-preview"
          style={{ background: gradient(color?.start ?? def.start, color?.end ?? def.end) }}
          data-testid="color-preview"
        />
        <div className="swatches">
          {TITLE_BAR_PRESETS.map((p) => (
            <Button
              kind="tile"
              key={p.label}
              className={`swatch${selected === p.label ? " active" : ""}${unlocked ? "" : " locked"}`}
              title={unlocked ? p.label : `${p.label}（需要大宗师）`}
              aria-label={p.label}
              data-testid={`swatch-${p.label}`}
              style={{ background: gradient(p.start, p.end, 135) }}
              onClick={() => {
                const r = chooseColor(color, p.label, unlocked);
                if (r.change) useStore.getState().setTitleBarColor(r.value);
              }}
            />
          ))}
        </div>
        {color && unlocked && (
          <Button shape="dialog" data-testid="color-reset" onClick={() => useStore.getState().setTitleBarColor(null)}>
            恢复默认
          </Button>
        )}
      </div>
    </div>
  );
}

function readAddressRecord(): { apiUrl?: string; timeout?: number } | null {
  try {
    const raw = localStorage.getItem(GATEWAY_KEY);
    const r = raw ? JSON.parse(raw) : null;
    return r && typeof r === "object" ? r : null;
  } catch {
    return null;
  }
}

export function AdvancedSection() {
  const [notify, setNotify] = useState(loadNotifyConfig);
  const [iterations, setIterations] = useState("200");
  const [minutes, setMinutes] = useState("30");
  const [threshold, setThreshold] = useState("50");
  const [address, setAddress] = useState(API_BASE);
  const [timeout, setTimeoutText] = useState("30000");
  const [saving, setSaving] = useState<string | null>(null);
  // A read that lands after the user started typing must not undo what they typed.
  const typed = useRef(new Set<string>());
  const typing = (field: string, set: (v: string) => void) => (e: { target: { value: string } }) => {
    typed.current.add(field);
    set(e.target.value);
  };
  const fromRead = (field: string, set: (v: string) => void, value: string) => {
    if (!typed.current.has(field)) set(value);
  };

  useEffect(() => {
    const r = readAddressRecord();
    if (typeof r?.apiUrl === "string") setAddress(r.apiUrl);
    if (r?.timeout !== undefined) setTimeoutText(String(r.timeout));
    invoke("task_limits_get").then(
      (l) => {
        if (typeof l?.toolIterations === "number") fromRead("iterations", setIterations, String(l.toolIterations));
        if (typeof l?.timeoutMinutes === "number") fromRead("minutes", setMinutes, String(l.timeoutMinutes));
      },
      () => undefined,
    );
    invoke("distill_config_get").then(
      (d) => typeof d?.everyN === "number" && fromRead("threshold", setThreshold, String(d.everyN)),
      () => undefined,
    );
  }, []);

  const changeNotify = (next: typeof notify) => {
    setNotify(next);
    saveNotifyConfig(next);
  };

  // One setting saved: its button busy meanwhile, a failure told in a toast.
  const saveSetting = async (what: string, save: () => Promise<void>) => {
    setSaving(what);
    try {
      await save();
    } catch (e) {
      toast("保存失败：" + errorText(e, ""), "error");
    } finally {
      setSaving(null);
    }
  };

  const saveLimits = async () => {
    const c = checkTaskLimits(iterations, minutes);
    if ("error" in c) return toast(c.error, "error");
    const ok = await showConfirm({
      title: "保存并重启引擎？",
      message: "保存后会重启引擎，正在进行的回合会被中断。",
      confirmText: "保存并重启",
    });
    if (!ok) return;
    // The command restarts the runtime itself; a second restart here would break the agents' turns twice.
    await saveSetting("limits", async () => {
      const r = await invoke("task_limits_set", { toolIterations: c.toolIterations, minutes: c.minutes });
      toast(
        `已保存：${r?.toolIterations ?? c.toolIterations} 次工具 / ${r?.timeoutMinutes ?? c.minutes} 分钟`,
        "success",
      );
    });
  };

  const saveThreshold = async () => {
    const c = checkThreshold(threshold);
    if ("error" in c) return toast(c.error, "error");
    await saveSetting("distill", async () => {
      const r = await invoke("distill_config_set", { everyN: c.everyN });
      toast(`已保存：每完成 ${r?.everyN ?? c.everyN} 单提醒一次蒸馏`, "success");
    });
  };

  const saveAddress = async () => {
    const problem = apiUrlProblem(address);
    if (problem) return toast(problem, "error");
    const record = gatewayPayload(address.trim(), timeout);
    try {
      localStorage.setItem(GATEWAY_KEY, JSON.stringify(record));
    } catch {
      /* the file copy below still carries it */
    }
    await invoke("write_pindle_config", { key: "gateway", value: { apiUrl: record.apiUrl } }).catch(() => undefined);
    toast("网关设置已保存", "success");
  };

  return (
    <div className="settings-section" data-testid="section-advanced">
      <h2 className="section-title">高级</h2>
      <div className="settings-block">
        <h3 className="block-title">消息提醒</h3>
        <div className="setting-line">
          <div>
            <div>收到消息时提醒</div>
            <div className="muted">窗口在前台也响；机器人回复同样会提醒。音量跟随系统音量。</div>
          </div>
          <input
            type="checkbox"
            role="switch"
            aria-label="消息提醒开关"
            checked={notify.enabled}
            onChange={(e) => changeNotify({ ...notify, enabled: e.target.checked })}
          />
        </div>
        <div className="setting-line">
          <div>提示音</div>
          <span className="inline-edit">
            <select
              className="field field-sm"
              value={notify.sound}
              onChange={(e) => changeNotify({ ...notify, sound: e.target.value as NotifySoundId })}
            >
              {NOTIFY_SOUNDS.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.label}
                </option>
              ))}
            </select>
            <Button shape="dialog" size="small" onClick={() => void previewSound(notify.sound)}>
              试听
            </Button>
          </span>
        </div>
        <div className="muted">同一时间最多每 2 秒响一次（防止多条消息同时涌入时连成一片）。</div>
      </div>
      <div className="settings-block">
        <h3 className="block-title">单次任务上限</h3>
        <div className="field-group">
          <label className="field-label">工具迭代次数</label>
          <input
            className="field"
            data-testid="limits-iterations"
            placeholder="200"
            value={iterations}
            onChange={typing("iterations", setIterations)}
          />
          <span className="field-note">1~200，默认 200</span>
          <span className="field-note">尽量不要减小此数值，以免机器人调用超标来不及回复。</span>
        </div>
        <div className="field-group">
          <label className="field-label">单次任务时限（分钟）</label>
          <input
            className="field"
            data-testid="limits-minutes"
            placeholder="30"
            value={minutes}
            onChange={typing("minutes", setMinutes)}
          />
          <span className="field-note">默认 30 分钟；保存时按秒写入配置（1800）</span>
        </div>
        <div className="muted">保存会重启引擎，正在进行的回合会被中断。</div>
        <Button
          kind="primary"
          shape="dialog"
          data-testid="limits-save"
          disabled={saving === "limits"}
          onClick={() => void saveLimits()}
        >
          {saving === "limits" ? "保存中..." : "保存"}
        </Button>
      </div>
      <div className="settings-block">
        <h3 className="block-title">工单自蒸馏阈值</h3>
        <div className="field-group">
          <input
            className="field"
            data-testid="distill-threshold"
            placeholder="50"
            value={threshold}
            onChange={typing("threshold", setThreshold)}
          />
          <span className="field-note">每完成多少单工单，就在大总管私聊提醒蒸馏一次；1~100000 的整数，默认 50</span>
          <span className="field-note">只改提醒阈值，不会重启引擎。</span>
        </div>
        <Button
          kind="primary"
          shape="dialog"
          data-testid="distill-save"
          disabled={saving === "distill"}
          onClick={() => void saveThreshold()}
        >
          保存
        </Button>
      </div>
      <div className="settings-block">
        <h3 className="block-title">网关设置</h3>
        <div className="field-group">
          <label className="field-label">API地址</label>
          <input
            className="field"
            data-testid="gateway-url"
            placeholder={API_BASE}
            value={address}
            onChange={(e) => setAddress(e.target.value)}
          />
        </div>
        <div className="field-group">
          <label className="field-label">超时设置（毫秒）</label>
          <input
            className="field"
            data-testid="gateway-timeout"
            placeholder="30000"
            value={timeout}
            onChange={(e) => setTimeoutText(e.target.value)}
          />
        </div>
        <Button kind="primary" shape="dialog" data-testid="gateway-save" onClick={() => void saveAddress()}>
          保存设置
        </Button>
      </div>
    </div>
  );
}
