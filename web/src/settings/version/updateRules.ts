// Which package of an update this platform installs, and whether it needs a password.

const first = (...urls: (string | undefined)[]) => urls.find((u) => typeof u === "string" && u !== "") ?? "";
import type { UpdateInfo } from "../../shell/command-results";
export type { UpdateInfo };

export function pickDownloadUrl(info: UpdateInfo, platform: string | undefined): string {
  if (info.download_url) return info.download_url;
  if (platform === "linux") return first(info.deb_url, info.appimage_url, info.rpm_url);
  if (platform === "macos") return first(info.macos_dmg_url);
  if (platform === "windows") return first(info.windows_update_url, info.windows_exe_url, info.windows_msi_url);
  return first(info.deb_url);
}

export const needsSudo = (info: UpdateInfo) => info.need_sudo === true;

export const PLATFORMS: Record<string, { icon: string; name: string }> = {
  linux: { icon: "🐧", name: "Linux" },
  macos: { icon: "🍎", name: "macOS" },
  windows: { icon: "🪟", name: "Windows" },
};

export const platformRow = (p: string | undefined) => PLATFORMS[p ?? ""] ?? PLATFORMS.linux;

// The version section's label of whatever get_platform answered.
export function versionPlatformLabel(text: string): string {
  const t = text.toLowerCase();
  if (t.includes("linux")) return "🐧 Linux";
  if (t.includes("mac") || t.includes("darwin")) return "🍎 macOS";
  if (t.includes("win")) return "🪟 Windows";
  return text;
}
