// The AI permission levels of one bot and what the dialog says about old tool lists.
import { errorText } from "../../lib/errorText";

// A bot's permission profile as the native side keeps it, and what the running agent uses.
export interface RiskProfile {
  level?: unknown;
  missing?: boolean;
  allowedTools?: unknown;
  excludedTools?: unknown;
  deniedAll?: unknown;
}
export interface RiskLive {
  liveLevel?: string | null;
  pending?: unknown;
}

export const RISK_LEVELS = [
  {
    id: "readonly",
    label: "只读",
    desc: "只能读：shell/file_write 都在执行时被拒（Command not allowed / autonomy is read-only），不弹审批",
  },
  { id: "supervised", label: "需审批", desc: "中高风险动作弹审批：批准后执行，拒绝后返回 Denied by user." },
  { id: "full", label: "完全放行", desc: '不弹审批，直接执行；命令白名单与文件路径全部放开（["*"]、无路径黑名单）' },
];

export const errText = (e: unknown) => errorText(e, "未知错误");

export function legacyListsNote(profile: RiskProfile | null | undefined): string | null {
  const n =
    (Array.isArray(profile?.allowedTools) ? profile.allowedTools.length : 0) +
    (Array.isArray(profile?.excludedTools) ? profile.excludedTools.length : 0);
  if (profile?.deniedAll && n === 0) return "该机器人已开启「禁止所有工具」。这是旧配置，此处不编辑。";
  if (n > 0) return `该机器人有自定义工具名单（${n} 项），此处不编辑。`;
  return null;
}

export const levelLabel = (id: string | null | undefined) => RISK_LEVELS.find((l) => l.id === id)?.label ?? id ?? "";
