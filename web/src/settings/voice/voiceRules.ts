// Microphone choice, synthesis download views and failure classes of the voice section.
import type { DownloadProgressInfo, TtsModelStatus } from "./voiceApi";
export interface MicOption {
  value: string;
  label: string;
  unavailable?: boolean;
}

export const unauthorizedDeviceLabel = (index: number) => `麦克风 ${index}（未授权，名字不可读）`;
export const savedUnavailableLabel = (label: string) => `已保存的设备（当前不可用）：${label || "未知设备"}`;
export const NO_DEVICE_NOTE = "无法读取设备列表，请点「测试麦克风」授权后重试";

export const needsAuthProbe = (devices: { label?: string }[]) =>
  devices.length <= 1 || devices.every((d) => !d.label?.trim());

export function resolveMicSelection(
  devices: { deviceId: string; label?: string }[],
  savedId: string | null | undefined,
  savedLabel: string | null | undefined,
): { selectedId: string; options: MicOption[]; note: string; rebindTo?: string } {
  let n = 0;
  const options: MicOption[] = [
    { value: "", label: "系统默认" },
    ...devices.map((d) => ({ value: d.deviceId, label: d.label?.trim() || unauthorizedDeviceLabel(++n) })),
  ];
  const note = devices.length === 0 ? NO_DEVICE_NOTE : "";
  if (!savedId) return { selectedId: "", options, note };
  if (devices.some((d) => d.deviceId === savedId)) return { selectedId: savedId, options, note };
  const label = (savedLabel ?? "").trim();
  const byName = label ? devices.find((d) => (d.label ?? "").trim() === label) : undefined;
  if (byName) return { selectedId: byName.deviceId, options, note, rebindTo: byName.deviceId };
  return {
    selectedId: savedId,
    options: [...options, { value: savedId, label: savedUnavailableLabel(label), unavailable: true }],
    note,
  };
}

export type TtsFailureKind = "network" | "checksum" | "disk" | "unknown";

export const TTS_FAILURES: Record<TtsFailureKind, { title: string; hint: string }> = {
  network: { title: "网络错误", hint: "检查网络或代理后点「重试」；已经下完的文件会复用，不会从头再来。" },
  checksum: {
    title: "校验失败（sha256 不符）",
    hint: "下载内容与服务端清单不一致，坏文件已删除。点「重新下载」；若反复失败，检查是否有代理/同步盘改写了文件。",
  },
  disk: { title: "磁盘空间不足", hint: "清理磁盘空间后重试（模型约 63.5MB，解压/落盘要在同一块盘）。" },
  unknown: { title: "下载失败", hint: "点「重试」再试一次；还不行就把下面这行错误发给客服。" },
};

export const ttsFailureTitle = (k: TtsFailureKind) => TTS_FAILURES[k].title;

export function classifyTtsError(text: string | null | undefined): TtsFailureKind {
  const t = (text ?? "").toLowerCase();
  if (!t) return "unknown";
  if (["sha256", "校验", "checksum"].some((w) => t.includes(w))) return "checksum";
  if (["no space", "enospc", "磁盘", "空间不足", "disk full"].some((w) => t.includes(w))) return "disk";
  const net = [
    "网络",
    "超时",
    "连接",
    "请求",
    "源 ",
    "timeout",
    "timed out",
    "dns",
    "tls",
    "econn",
    "connection",
    "network",
    "http",
    "404",
    "403",
  ];
  if (net.some((w) => t.includes(w)) || /5\d\d/.test(t)) return "network";
  return "unknown";
}

export function truncate(text: string, limit = 240): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > limit ? t.slice(0, limit) + "…" : t;
}

export function makeTtsFailure(kind: TtsFailureKind, detail: string) {
  return { kind, title: TTS_FAILURES[kind].title, detail: truncate(detail), hint: TTS_FAILURES[kind].hint };
}

export interface TtsView {
  phase: "notInstalled" | "downloading" | "installed" | "failed";
  percent: number;
  downloaded: number;
  total: number;
  downloadLabel: string;
  canDownload: boolean;
  canCancel: boolean;
  canDelete: boolean;
  badgeText: string;
  failure?: ReturnType<typeof makeTtsFailure>;
}

export function deriveTtsView({
  status,
  lastError,
}: {
  status: TtsModelStatus | null | undefined;
  lastError?: string | null;
}): TtsView {
  if (!status)
    return {
      phase: "notInstalled",
      percent: 0,
      downloaded: 0,
      total: 0,
      downloadLabel: "下载并安装",
      canDownload: false,
      canCancel: false,
      canDelete: false,
      badgeText: "读取中…",
    };
  const p: DownloadProgressInfo = status.progress ?? {};
  const total = Number(status.sizeBytes) || Number(p.total) || 0;
  const downloaded = Number(p.downloaded) || Number(status.installedBytes) || 0;
  const percent = Number(p.percent) || 0;
  const base = { percent, downloaded, total, canDownload: false, canCancel: false, canDelete: false };
  const downloadable = Boolean(status.downloadable);
  if (status.state === "downloading") {
    const pc = Math.max(0, Math.min(100, percent));
    return {
      ...base,
      phase: "downloading",
      percent: pc,
      downloadLabel: "下载中",
      canCancel: true,
      badgeText: pc > 0 ? `下载中 ${Math.round(pc)}%` : "下载中",
    };
  }
  if (status.state === "installed")
    return {
      ...base,
      phase: "installed",
      percent: 100,
      downloaded: Number(status.installedBytes) || total,
      downloadLabel: "重新下载",
      canDelete: true,
      badgeText: "已安装",
    };
  const err = status.error || lastError || "";
  if (status.state === "checksumFailed" || (status.state === "partial" && err)) {
    const failure = makeTtsFailure(classifyTtsError(err || "checksum"), err || "校验标记存在但没读到原因");
    return {
      ...base,
      phase: "failed",
      downloadLabel: status.state === "checksumFailed" ? "重新下载" : downloaded > 0 ? "继续下载" : "重试",
      canDownload: downloadable,
      badgeText: `失败 · ${failure.title}`,
      failure,
    };
  }
  if (status.state === "partial") {
    const failure = makeTtsFailure("network", "上次下载未完成（没有留下失败原因，通常是中途退出或断网）");
    return {
      ...base,
      phase: "failed",
      downloadLabel: downloaded > 0 ? "继续下载" : "重试",
      canDownload: downloadable,
      badgeText: "未完成",
      failure,
    };
  }
  return {
    ...base,
    phase: "notInstalled",
    downloadLabel: "下载并安装",
    canDownload: downloadable,
    badgeText: "未下载",
  };
}

export const levelColor = (level: number) =>
  level > 0.75 ? "var(--danger)" : level > 0.2 ? "var(--success)" : "var(--accent)";
