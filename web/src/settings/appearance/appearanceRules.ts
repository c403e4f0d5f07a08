// Title-bar colours, the address record and the checks of the advanced section.
import { isSafeAddress } from "../../lib/safeAddress";

export const TITLE_BAR_PRESETS: { label: string; start: string; end: string }[] = [
  ["默认红", 0, 80, 60, 45],
  ["金", 45, 90, 55, 45],
  ["紫", 270, 70, 60, 45],
  ["蓝", 217, 91, 60, 45],
  ["绿", 142, 70, 45, 35],
  ["粉", 340, 75, 60, 50],
  ["橙", 25, 90, 55, 45],
  ["青", 171, 70, 45, 35],
  ["靛", 242, 60, 60, 45],
  ["品红", 300, 60, 55, 40],
  ["黄", 55, 90, 55, 45],
  ["天蓝", 195, 70, 55, 45],
  ["玫红", 330, 80, 55, 45],
  ["草绿", 80, 60, 45, 35],
  ["深蓝", 230, 70, 50, 40],
  ["灰蓝", 210, 30, 50, 40],
  ["玫瑰", 350, 70, 60, 50],
  ["薄荷", 160, 60, 50, 40],
  ["桃红", 15, 80, 60, 50],
  ["淡紫", 260, 50, 60, 50],
].map(([label, h, s, l1, l2]) => ({
  label: label as string,
  start: `hsl(${h}, ${s}%, ${l1}%)`,
  end: `hsl(${h}, ${s}%, ${l2}%)`,
}));

export const UNLOCK_TITLE = "大宗师";

export type TitleBarColor = { start: string; end: string } | null;

// What choosing a swatch stores: nothing while locked; "默认红" over no colour keeps none.
export function chooseColor(
  current: TitleBarColor,
  label: string,
  unlocked: boolean,
): { change: boolean; value: TitleBarColor } {
  if (!unlocked) return { change: false, value: current };
  const p = TITLE_BAR_PRESETS.find((x) => x.label === label);
  if (!p) return { change: false, value: current };
  if (p.label === "默认红" && !current) return { change: false, value: null };
  return { change: true, value: { start: p.start, end: p.end } };
}

export const currentPreset = (c: TitleBarColor) =>
  c ? TITLE_BAR_PRESETS.find((p) => p.start === c.start)?.label : "默认红";

export function gatewayPayload(address: string, timeout: string): { apiUrl: string; timeout?: number } {
  const record: { apiUrl: string; timeout?: number } = { apiUrl: address };
  const t = timeout.trim();
  const n = Number(t);
  if (t !== "" && Number.isFinite(n) && n > 0) record.timeout = n;
  return record;
}

// Bearer and bot tokens go only to https, or to plain http on this machine.
export function apiUrlProblem(address: string): string | null {
  return isSafeAddress(address) ? null : "API 地址必须以 https:// 开头（本机地址可用 http://）";
}

const isIntIn = (text: string, lo: number, hi: number) =>
  /^\s*-?\d+\s*$/.test(text) && Number(text) >= lo && Number(text) <= hi;

export function checkTaskLimits(
  iterations: string,
  minutes: string,
): { error: string } | { toolIterations: number; minutes: number } {
  if (!isIntIn(iterations, 1, 200)) return { error: "工具迭代次数必须是 1~200 的整数" };
  if (!isIntIn(minutes, 1, 1440)) return { error: "单次任务时限必须是 1~1440 分钟（整数）" };
  return { toolIterations: Number(iterations), minutes: Number(minutes) };
}

export function checkThreshold(text: string): { error: string } | { everyN: number } {
  if (!isIntIn(text, 1, 100000)) return { error: "工单自蒸馏阈值必须是 1~100000 的整数" };
  return { everyN: Number(text) };
}
