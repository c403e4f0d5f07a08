// Alert sound settings and the settings' preview.
export const NOTIFY_SOUNDS = [
  { id: "chime", label: "清脆铃", file: "chime.mp3" },
  { id: "bell", label: "钟声", file: "bell.mp3" },
  { id: "drop", label: "水滴", file: "drop.mp3" },
  { id: "wood", label: "木鱼", file: "wood.mp3" },
  { id: "rising", label: "上扬", file: "rising.mp3" },
  { id: "triple", label: "三连音", file: "triple.mp3" },
  { id: "soft", label: "柔和", file: "soft.mp3" },
  { id: "pop", label: "气泡", file: "pop.mp3" },
  { id: "tap", label: "轻敲", file: "tap.mp3" },
  { id: "ding", label: "叮咚", file: "ding.mp3" },
] as const;

export interface NotifyConfig {
  enabled: boolean;
  sound: string;
}

const KEY = "pindle-notify";

export const isNotifySoundId = (id: unknown) => NOTIFY_SOUNDS.some((s) => s.id === id);

function normalise(raw: any): NotifyConfig {
  return {
    enabled: typeof raw?.enabled === "boolean" ? raw.enabled : true,
    sound: isNotifySoundId(raw?.sound) ? raw.sound : "soft",
  };
}

export function loadNotifyConfig(): NotifyConfig {
  try {
    const raw = globalThis.localStorage?.getItem(KEY);
    return normalise(raw ? JSON.parse(raw) : null);
  } catch {
    return normalise(null);
  }
}

export function saveNotifyConfig(settings: NotifyConfig): void {
  try {
    globalThis.localStorage?.setItem(KEY, JSON.stringify(normalise(settings)));
  } catch {
    /* storage refused: the setting lives until the page ends */
  }
}

export async function previewSound(id: string): Promise<void> {
  const sound = NOTIFY_SOUNDS.find((s) => s.id === id) ?? NOTIFY_SOUNDS[6];
  try {
    const audio = new Audio(`/notify/${sound.file}`);
    audio.volume = 1;
    await audio.play();
  } catch (e) {
    console.warn("[notify] 试听失败:", e);
  }
}
