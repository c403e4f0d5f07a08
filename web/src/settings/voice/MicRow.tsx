// The microphone to record with, its device list and a live input level for a test.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../auth/login";
import {
  buildMicConstraints,
  getVoiceMicDeviceId,
  getVoiceMicDeviceLabel,
  levelFromSamples,
  setVoiceMicDevice,
} from "../../chat/voice";
import { Button } from "../../widgets/Button";
import { toast } from "../../widgets/toast";
import { useMicrophones } from "./useMicrophones";
import { levelColor, resolveMicSelection } from "./voiceRules";

export function MicRow() {
  const { devices, refresh, probeNote } = useMicrophones();
  const [saved, setSaved] = useState({ id: getVoiceMicDeviceId(), label: getVoiceMicDeviceLabel() });
  const [level, setLevel] = useState(0);
  const [testing, setTesting] = useState(false);
  const stopRef = useRef<(() => void) | null>(null);
  const sel = resolveMicSelection(
    devices.map((d) => ({ deviceId: d.deviceId, label: d.label })),
    saved.id,
    saved.label,
  );
  useEffect(() => {
    if (sel.rebindTo && sel.rebindTo !== saved.id) {
      console.log("[voice] 保存的麦克风 deviceId 已变化，按设备名改绑到新 id");
      setVoiceMicDevice(sel.rebindTo, saved.label);
      setSaved({ id: sel.rebindTo, label: saved.label });
    }
  }, [sel.rebindTo, saved.id, saved.label]);
  const stop = () => {
    stopRef.current?.();
    stopRef.current = null;
    setTesting(false);
    setLevel(0);
  };
  useEffect(() => () => stopRef.current?.(), []);
  const start = async () => {
    if (!navigator.mediaDevices?.getUserMedia)
      return toast("当前环境不支持录音（navigator.mediaDevices 不可用）", "error");
    try {
      const stream = await navigator.mediaDevices.getUserMedia(buildMicConstraints(sel.selectedId || null));
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const buf = new Uint8Array(analyser.fftSize);
      let raf = 0;
      let last = 0;
      const tick = (t: number) => {
        if (t - last >= 100) {
          last = t;
          analyser.getByteTimeDomainData(buf);
          setLevel(levelFromSamples(buf));
        }
        raf = requestAnimationFrame(tick);
      };
      raf = requestAnimationFrame(tick);
      stopRef.current = () => {
        cancelAnimationFrame(raf);
        stream.getTracks().forEach((tr) => tr.stop());
        void ctx.close().catch(() => undefined);
      };
      setTesting(true);
      void refresh();
    } catch (e) {
      const name = (e as { name?: unknown } | null)?.name;
      if (name === "NotAllowedError" || name === "SecurityError")
        toast("麦克风权限被拒绝，请在系统设置里允许后重试", "error");
      else toast("打开麦克风失败：" + errorText(e, ""), "error");
    }
  };
  return (
    <div className="settings-block" data-testid="mic-row">
      <div className="setting-line">
        <label className="field-label">麦克风</label>
        <span className="inline-edit">
          <select
            className="field field-sm"
            data-testid="mic-select"
            value={sel.selectedId}
            onChange={(e) => {
              const opt = sel.options.find((o) => o.value === e.target.value);
              const label = devices.find((d) => d.deviceId === e.target.value)?.label ?? "";
              setVoiceMicDevice(e.target.value, label);
              setSaved({ id: e.target.value, label });
              stop();
              toast(opt?.value ? "已保存默认麦克风" : "已恢复系统默认麦克风", "success");
            }}
          >
            {sel.options.map((o) => (
              <option key={o.value || "default"} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
          <Button shape="dialog" size="small" title="刷新设备列表" onClick={() => void refresh()}>
            ⟳
          </Button>
          <Button shape="dialog" size="small" data-testid="mic-test" onClick={() => (testing ? stop() : void start())}>
            {testing ? "停止测试" : "测试麦克风"}
          </Button>
        </span>
      </div>
      <div className="setting-line">
        <span className="muted small">输入音量</span>
        <div className="level-bar" data-testid="mic-level" data-level={level.toFixed(3)}>
          <div style={{ width: `${Math.round(level * 100)}%`, background: levelColor(level) }} />
        </div>
      </div>
      {(probeNote || sel.note) && <div className="text-amber small">{probeNote || sel.note}</div>}
      <div className="muted small">选择后立即生效，录音时使用这台设备。</div>
    </div>
  );
}
