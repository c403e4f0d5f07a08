// Image generation: what each category offers, the choices, and the error texts.
export type GenMode = "image" | "explain" | "none";
export interface GenSpec {
  mode: GenMode;
  text?: string;
  aspect?: string;
}

const SPECS: Record<string, GenSpec> = {
  character: {
    mode: "image",
    text: "单人、正面半身、办公室背景；希望是什么样的人？（年龄 / 职业 / 衣着 / 表情）",
    aspect: "3:4",
  },
  scene: {
    mode: "image",
    text: "场景描述、时间、天气、氛围。例：清晨的老式办公室，斜射阳光，桌面有灰尘",
    aspect: "16:9",
  },
  prop: {
    mode: "image",
    text: "物体、材质、拍摄角度、背景。例：一只磨旧的黄铜怀表，45° 俯拍，深灰台面",
    aspect: "1:1",
  },
  voice: {
    mode: "explain",
    text: "声音不是图片生成。本版请上传现成音频（mp3 / wav / m4a / flac）。文本转语音要单独设计，本版不做。",
  },
  music: { mode: "explain", text: "配乐目前不能生成：ostrel-music 的付费接口对新用户已关闭。可以上传现成音频。" },
  copy: { mode: "explain", text: "文案生成在 P1 之后，本版请直接上传 md / txt。" },
};

export const genSpec = (category: string): GenSpec => SPECS[category] ?? { mode: "none" };
export const canGenerateImage = (category: string) => genSpec(category).mode === "image";
export const defaultAspect = (category: string) => genSpec(category).aspect ?? "1:1";
export const categorySpecPlaceholder = (category: string) => {
  const s = genSpec(category);
  return s.mode === "image" && s.text ? s.text : "写清楚要什么：（主体 / 背景 / 光线 / 角度）";
};

export const ASPECTS = ["1:1", "3:4", "4:3", "16:9", "9:16"];
export const COUNTS = [1, 2, 3, 4];
export const PROMPT_MAX = 2000;
export const canSubmitPrompt = (p: string) => String(p ?? "").trim().length >= 2;
export const countHint = (n: number) => (n === 1 ? "1 张约 14 秒" : `${n} 张约 20 秒`);

// Picture models come with a MiniMax entry of the video settings.
export const NO_MODEL_TEXT =
  "没有可用的图片模型：请到 设置 → 模型配置 → 视频配置，点「添加视频模型」添加一个 MiniMax 模型，它的图片模型会一起可用";
export const CANCEL_NOTE = "取消只是不再等了；已经发出去的请求不会退回额度，已收到的图会一起删掉。";
export const GENERATING_HINT = "生成中，点「取消」可中止";
export const KEEP_NOTE = "不保留的会一起删掉（临时文件，不进回收站）";
export const PROMPT_TIP = "尽量用短词组，不要指望图里出现准确的文字。";
export const COUNT_TIP = "4 张和 1 张差不多是同一段时间";

export function clip(s: string): string {
  const t = String(s ?? "")
    .replace(/\s+/g, " ")
    .trim();
  return t.length > 120 ? t.slice(0, 120) + "…" : t;
}

export function stripBadRequestPrefix(m: string): string {
  return String(m ?? "")
    .replace(/^这段描述没法生成（接口拒绝了参数）[：:]/, "")
    .replace(/^接口返回错误码\s*\S+?\s*[：:]/, "")
    .replace(/^接口返回 ?HTTP\s*\d+\s*[：:]/, "");
}

const NETWORK_PREFIXES = [
  "生成中断（网络）：",
  "生成中断（网络）:",
  "读响应失败（网络）：",
  "下载图片失败（网络）：",
  "读图片失败（网络）：",
];
export function stripNetworkPrefix(m: string): string {
  const s = String(m ?? "");
  for (const p of NETWORK_PREFIXES) if (s.startsWith(p)) return s.slice(p.length);
  return s;
}

export function secondsFromMessage(m: string): number | null {
  const hit = /已用\s*(\d+)\s*秒/.exec(String(m ?? ""));
  return hit ? Number(hit[1]) : null;
}

export function genErrorText(error: unknown, elapsed = 0): { code: string; text: string } {
  const e = error as { code?: unknown; message?: unknown } | string | null | undefined;
  const code = e && typeof e === "object" && typeof e.code === "string" ? e.code : "unknown";
  const message =
    e && typeof e === "object" && typeof e.message === "string" ? e.message : typeof e === "string" ? e : "";
  switch (code) {
    case "key_invalid":
      return { code, text: "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查" };
    case "insufficient":
      return { code, text: "MiniMax 余额不足，请充值后重试" };
    case "bad_request":
      return { code, text: "请求参数有误：" + (clip(stripBadRequestPrefix(message)) || "接口没有给出原因") };
    case "timeout": {
      const n = elapsed > 0 ? Math.floor(elapsed) : (secondsFromMessage(message) ?? 0);
      return { code, text: `生成超时（已用 ${n} 秒），请重试` };
    }
    case "network":
      return { code, text: "网络错误：" + (clip(stripNetworkPrefix(message)) || "连接被断开") };
    default:
      return { code, text: message || "生成失败" };
  }
}

export interface ImageModel {
  provider: string;
  model: string;
  label?: string;
  hint?: string;
}

export function initialImageModelChoice(options: ImageModel[], saved: unknown): string {
  const s = typeof saved === "string" ? saved.trim() : "";
  return s && options.some((o) => o.model === s) ? s : "auto";
}
export function imageModelLabel(options: ImageModel[], choice: string): string {
  const hit = choice !== "auto" ? options.find((o) => o.model === choice) : undefined;
  return hit?.label ? hit.label : "自动（按优先级）";
}
export function imageModelHint(options: ImageModel[], choice: string): string {
  const hit = choice !== "auto" ? options.find((o) => o.model === choice) : options[0];
  return (hit ?? options[0])?.hint ?? "";
}
export function imageModelForRequest(options: ImageModel[] | null, choice: string): string | null {
  if (!options || options.length === 0) return null;
  const hit = choice !== "auto" ? options.find((o) => o.model === choice) : undefined;
  return (hit ?? options[0]).model;
}
export const blockedByNoImageModel = (options: ImageModel[] | null) => Array.isArray(options) && options.length === 0;
