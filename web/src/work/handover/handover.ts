// The hand-over text of a video job: composed line by line from the project, its
// references, the route and model, and the methodology files the agent must read.
import type { ProjectRef } from "../client";
export const HANDOVER_LIMIT = 1600;
export const LISTED_REFS = 8;

export const METHODOLOGY_FILES = {
  character: "01-短剧影视/14811816982284-角色设计.md",
  tiktok: "02-电商营销/14811816961036-TikTok网红带货视频.md",
  storyboard: "01-短剧影视/14811816970508-叙事短片导演分镜.md",
  oneImage: "01-短剧影视/14811816981772-一图成片-电影广告全能导演.md",
  commentary: "09-解说语法/9种解说视频语法.md",
  styles: "06-风格参考/35种艺术风格参考.md",
} as const;

export type Rule = "character" | "tiktok" | "brand" | "one-image" | "commentary" | "fallback";
export interface MethodologyPick {
  rule: Rule;
  files: string[];
  style: boolean;
}
export interface ResolvedMethodology {
  rule: Rule;
  paths: string[];
  dropped: string[];
  missing: boolean;
  style: boolean;
}

export function parseDurationSec(text: string): number | null {
  const t = String(text ?? "");
  const min = /(\d+(?:\.\d+)?)\s*分钟/.exec(t);
  if (min) return Number(min[1]) * 60;
  const sec = /(\d+(?:\.\d+)?)\s*(?:秒钟|秒|secs|sec|s(?![a-z]))/i.exec(t);
  return sec ? Number(sec[1]) : null;
}

export function pickMethodology({
  description,
  format,
  refs,
}: {
  description: string;
  format: string;
  refs: ProjectRef[];
}): MethodologyPick {
  const d = String(description ?? "");
  const style = !/莫奈|梵高|宫崎骏|赛博|蒸汽波|写实|国漫/.test(d);
  const withStyle = (rule: Rule, key: keyof typeof METHODOLOGY_FILES): MethodologyPick => ({
    rule,
    files: style ? [METHODOLOGY_FILES[key], METHODOLOGY_FILES.styles] : [METHODOLOGY_FILES[key]],
    style,
  });
  if ((refs ?? []).some((r) => r?.kind === "character")) return withStyle("character", "character");
  const secs = parseDurationSec(d);
  if (format === "portrait" && secs !== null && secs <= 20 && /带货|电商|产品|上新|口播/.test(d))
    return withStyle("tiktok", "tiktok");
  if (format !== "portrait" && /品牌|宣传片|形象片/.test(d)) return withStyle("brand", "storyboard");
  if (/一图成片|一张图做视频/.test(d)) return withStyle("one-image", "oneImage");
  if (/解说|科普|原理|讲解|财报/.test(d)) return withStyle("commentary", "commentary");
  return withStyle("fallback", "storyboard");
}

export function resolveMethodology(
  index: { root?: string; files?: string[] } | null | undefined,
  pick: MethodologyPick,
): ResolvedMethodology {
  const root = String(index?.root ?? "").replace(/\/+$/, "");
  const files = Array.isArray(index?.files) ? index!.files : [];
  if (!root || !files.length)
    return { rule: pick.rule, paths: [], dropped: [...pick.files], missing: true, style: pick.style };
  const paths: string[] = [];
  const dropped: string[] = [];
  for (const f of pick.files) (files.includes(f) ? paths : dropped).push(files.includes(f) ? `${root}/${f}` : f);
  return { rule: pick.rule, paths, dropped, missing: paths.length === 0, style: pick.style };
}

export const formatLabel = (format: string) => (format === "portrait" ? "竖版" : "横版");
export const aspectAndSize = (format: string) =>
  format === "portrait" ? { aspect: "9:16", size: "1080×1920" } : { aspect: "16:9", size: "1920×1080" };
export const seconds = (ms: number) => `${(ms / 1000).toFixed(1)}s`;
export const fallbackRefsJsonPath = (folder: string) => `${String(folder ?? "").replace(/\/+$/, "")}/refs.json`;
const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function dimensionText(r: ProjectRef | null | undefined): string {
  if (r?.kind === "character") {
    const p = r.portrait;
    if (p && num(p.width) && num(p.height)) return `${p.width}×${p.height}`;
    if (p && num(p.durationMs)) return seconds(p.durationMs);
    return "尺寸未知";
  }
  const wh = num(r?.width) && num(r?.height) ? `${r.width}×${r.height}` : null;
  switch (r?.mediaKind) {
    case "image":
      return wh ?? "尺寸未知";
    case "audio":
      return num(r.durationMs) ? seconds(r.durationMs) : "时长未知";
    case "video":
      return (wh ?? "尺寸未知") + (num(r.durationMs) ? ` · ${seconds(r.durationMs)}` : "");
    case "text":
      return "文案";
    default:
      return "尺寸未知";
  }
}

function refsBlock(refs: ProjectRef[], listed: number, total: number, jsonPath: string): string {
  const lines: string[] = [];
  refs.slice(0, listed).forEach((r, i) => {
    lines.push(` ${i + 1}. [${r.role}] ${r.name} — ${r.absPath || "(没有绝对路径)"} · ${dimensionText(r)}`);
    if (r.kind === "character") {
      const p = r.portrait;
      lines.push(
        p
          ? `    人像：${p.absPath} · ${num(p.width) && num(p.height) ? `${p.width}×${p.height}` : "尺寸未知"}`
          : "    人像：缺（这个角色不完整）",
      );
      const v = r.voice;
      if (v) {
        const id = v.voiceId || r.voiceId;
        lines.push(
          `    音色：${v.absPath} · ${num(v.durationMs) ? seconds(v.durationMs) : "时长未知"}${id ? ` · voice_id=${id}` : " · voice_id 未取到"}`,
        );
      } else {
        lines.push("    音色：缺（这个角色不完整）");
      }
      lines.push(`    一致性要求：${r.consistencyNote || "（未填写）"}`);
    }
  });
  if (listed < total) lines.push(`    …还有 ${total - listed} 条，见 ${jsonPath}`);
  return lines.join("\n");
}

function methodologyBlock(m: ResolvedMethodology): string[] {
  if (m.missing) {
    return [
      "参考方法论：本机没找到这次要用的方法论文件（skills/official/ostrel-tv/references/library），",
      "这次不带方法论。不要自己编路径；需要时先问我要库的位置。",
    ];
  }
  const lines = ["参考方法论（开工前必读，绝对路径，每一行都 ls 得到）：", ...m.paths.map((p) => ` · ${p}`)];
  lines.push(
    "开工前先读完上面列的方法论文件。回复我一句：已读《文件名》。这条片子我按《核心判据》拆 N 个镜头：…（列出镜头名和叙事目的）。说完再开始。",
  );
  if (m.style) lines.push("画风你没指定：从《35种艺术风格参考》里挑 3 种风格列给用户选，不要自己拍板。");
  return lines;
}

function routeBlock(route: string, reason: string): string[] {
  const r = reason.trim();
  const why = r ? [`原因：${r}`] : [];
  if (route === "code") {
    return [
      "制作方式：代码动画（React 逐帧渲染），**不用视频模型**。",
      ...why,
      "这条片子的文字、数字、图表全部用代码画（React 逐帧），不要用视频模型——它只能写对 2~6 个字的短标题，长句、精确排版、数据表格、界面文字会出错。",
    ];
  }
  if (route === "mixed") {
    return [
      "制作方式：混合 —— 分段做，最后拼接。",
      ...why,
      " · 文字 / 图表 / 界面片段：用代码渲染（React 逐帧），不要用视频模型——它只能写对 2~6 个字的短标题，长句、表格、界面文字会出错",
      " · 人物 / 空镜 / 情绪镜头：用视频模型（模型约束见下一条）",
      " · 分段边界要对齐比例与时长；全部分段做完再统一拼接，不要边做边拼",
    ];
  }
  return ["制作方式：视频模型（用视频模型出片）。", ...why];
}

function modelBlock(model: { provider?: string; model?: string } | undefined): string[] {
  const p = String(model?.provider ?? "").trim();
  const m = String(model?.model ?? "").trim();
  if (p && m)
    return [
      `模型：${p}/${m}（已锁定，全片必须用这一个）`,
      "如果它不可用（余额不足 / 鉴权失败 / 模型下线），立刻停下告诉我，",
      "不要自己换别的模型。换模型会让画面风格不一致。",
    ];
  return [
    "模型：自动（按 ~/.ostrelai/video.json 的优先级）",
    "先探测出一个可用模型并锁定，全片用同一个。",
    "中途失败时：如果是同厂商的变体（如 H3 → H3-Max），可以静默回退；",
    "如果要跨厂商（如 minimax → kling），必须先问我，不要自己换。",
  ];
}

export interface HandoverInput {
  project: { id: string; name: string; format: string; absPath: string };
  description: string;
  refs: ProjectRef[];
  alias: string;
  jobId?: string;
  model?: { provider: string; model: string };
  route?: { route: string; reason: string };
  methodologyIndex?: { root?: string; files?: string[] } | null;
  style?: { name: string; fragment: string };
  refsJsonPath?: string;
}

export function compose(input: HandoverInput, jsonPath: string, listed: number, m: ResolvedMethodology): string {
  const { project } = input;
  const route = input.route?.route || "video";
  const { aspect, size } = aspectAndSize(project.format);
  const lines = [
    `【工作台派活 · 视频 · ${project.name}】`,
    "",
    "这是你在「工作台 › 视频」里点的一次派活，不是你自己打的字。",
    `项目：${project.name} · ${formatLabel(project.format)}（${project.id}）`,
    `指派给：${input.alias} —— 这件事交给你牵头；建工单时 assignee 按你的判断填：自己做就写自己，需要转派就给合适的工人。接不了就回一句「接不了」。`,
  ];
  if (input.jobId) lines.push(`派活号：${input.jobId}（回执里带上它，我好在工作台对账）`);
  lines.push("", ...routeBlock(route, input.route?.reason ?? ""));
  if (route !== "code") lines.push(...modelBlock(input.model));
  lines.push("", "需求原话（一个字没改）：", `「${input.description}」`, "");
  const sn = String(input.style?.name ?? "").trim();
  const sf = String(input.style?.fragment ?? "").trim();
  if (sn && sf) lines.push(`风格：${sn}。请按以下美术方向：${sf}`, "");
  lines.push(...methodologyBlock(m), "");
  const refs = input.refs ?? [];
  lines.push(
    "素材/参考（绝对路径，直接用，不要自己去猜目录）：\n" +
      (refs.length ? refsBlock(refs, listed, refs.length, jsonPath) : "（这次没有参考素材，按需求自己判断）"),
  );
  lines.push("", `交付要求：产物复制到 ${project.absPath}/output/，回报绝对路径；`);
  lines.push("先别出片，先给 3 个候选（叙事语法 + 艺术风格 + 一句人话说明），我选完你再做。");
  lines.push(`用户没说、你可以自己定：比例先按 ${aspect}、分辨率 ${size}；定完在回执里说一句。`);
  return lines.join("\n");
}

export function buildHandover(input: HandoverInput) {
  const refs = input.refs ?? [];
  const total = refs.length;
  const jsonPath = input.refsJsonPath || fallbackRefsJsonPath(input.project.absPath);
  const methodology = resolveMethodology(
    input.methodologyIndex,
    pickMethodology({ description: input.description, format: input.project.format, refs }),
  );
  let lastChar = -1;
  refs.forEach((r, i) => {
    if (r?.kind === "character") lastChar = i;
  });
  const floor = Math.min(lastChar + 1, total);
  let listed = Math.max(floor, Math.min(LISTED_REFS, total));
  let text = compose(input, jsonPath, listed, methodology);
  while (text.length > HANDOVER_LIMIT && listed > floor) {
    listed--;
    text = compose(input, jsonPath, listed, methodology);
  }
  const p = String(input.model?.provider ?? "").trim();
  const m = String(input.model?.model ?? "").trim();
  const truncated = listed < total;
  return {
    text,
    chars: text.length,
    truncated,
    listedRefs: listed,
    totalRefs: total,
    needsRefsJson: truncated,
    methodology,
    model:
      p && m
        ? { mode: "locked" as const, provider: p, model: m }
        : { mode: "auto" as const, provider: null, model: null },
    route: input.route?.route || "video",
  };
}
