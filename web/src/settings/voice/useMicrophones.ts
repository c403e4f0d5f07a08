// The audio inputs as the page can name them, listed again when a device comes or goes. Where
// the names stay hidden until a recording was allowed, one silent request asks for it.
import { useCallback, useEffect, useState } from "react";
import { microphones } from "./micDevices";
import { NO_DEVICE_NOTE, needsAuthProbe } from "./voiceRules";

export function useMicrophones() {
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const [probeNote, setProbeNote] = useState("");
  const refresh = useCallback(async (fresh = true) => {
    try {
      const inputs = await microphones.list(fresh);
      setDevices(inputs);
      return inputs;
    } catch (e) {
      console.warn("[voice] enumerateDevices 失败", e);
      setDevices([]);
      return [];
    }
  }, []);
  useEffect(() => {
    void (async () => {
      const list = await refresh(false);
      if (!needsAuthProbe(list)) return;
      const probed = await microphones.probeOnce();
      if (probed === "granted") return void (await refresh(false));
      console.warn(
        probed === "unsupported"
          ? "[voice] navigator.mediaDevices.getUserMedia 不可用，设备名读不到"
          : "[voice] 静默授权失败，设备名仍不可读",
      );
      setProbeNote(NO_DEVICE_NOTE);
    })();
    const md = navigator.mediaDevices;
    const onChange = () => void refresh();
    md?.addEventListener?.("devicechange", onChange);
    return () => md?.removeEventListener?.("devicechange", onChange);
  }, [refresh]);
  return { devices, refresh, probeNote };
}
