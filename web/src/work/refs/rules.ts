// The reference list's geometry, the waveform bars, and the character texts.
import { CATEGORIES } from "../rules/nav";

export const ROLES = ["主体", "场景", "物品", "音色", "配乐", "风格", "其他"];
// The library's categories, and the characters.
export const REF_CATEGORIES: { key: string; label: string }[] = [...CATEGORIES, { key: "role", label: "角色" }];
export const DEFAULT_CONSISTENCY_NOTE = "这就是同一个人，五条片子都用这张脸和这个音色，不许换脸换声。";
export const labelOf = (key: string) => REF_CATEGORIES.find((c) => c.key === key)?.label ?? key;

export interface Rect {
  top: number;
  bottom: number;
}
export function dropIndexForY(y: number, rows: Rect[]): number {
  if (!rows.length) return 0;
  const i = rows.findIndex((r) => (r.top + r.bottom) / 2 > y);
  return i === -1 ? rows.length - 1 : i;
}
export function autoscrollDelta(y: number, top: number, bottom: number, zone = 32, step = 8): number {
  if (y < top + zone) return -step;
  if (y > bottom - zone) return step;
  return 0;
}
export const remainingBelow = (rows: Rect[], containerBottom: number) =>
  rows.filter((r) => r.bottom > containerBottom + 0.5).length;
export const moreText = (n: number) => (n > 0 ? `还有 ${n} 条 ↓` : "");
export const listHeadText = (n: number) => `参考素材 · ${n} 条 · 顺序 = 优先级（第 1 条是主参考）`;

export function waveformBars(seed: string, count = 24): number[] {
  let h = 2166136261 >>> 0;
  const s = String(seed ?? "");
  const out: number[] = [];
  for (let i = 0; i < count; i++) {
    let k = s.length ? s.charCodeAt(i % s.length) : 7;
    if (!k) k = 7;
    h = Math.imul((h ^ (k + 31 * i)) >>> 0, 16777619) >>> 0;
    const u = h % 100;
    out.push(4 + Math.round((u / 100) * 18));
  }
  return out;
}

export const firstLine = (t: string | null | undefined) =>
  String(t ?? "")
    .split("\n")[0]
    .trim();
export const statusChip = (status: string | undefined) => (status === "complete" ? "完整" : "未完整");
// A character of the library: a name, a portrait and a voice asset, and its note.
export type CharacterSlot = { id: string; name: string; absPath?: string; bytes?: number | null };
export interface WorkCharacter {
  id: string;
  name: string;
  description?: string;
  status?: string;
  missing?: string[];
  projectRefs?: number;
  consistencyNote?: string;
  portrait?: CharacterSlot | null;
  voice?: CharacterSlot | null;
}
// The library answers a saved character bare or under `character`, with its warnings.
export type CharacterAnswer = (WorkCharacter & { character?: WorkCharacter; warnings?: unknown }) | null | undefined;

export const missingText = (names: string[] | null | undefined) =>
  names && names.length ? "还缺 " + names.join("、") : "四件齐全";
export const refsText = (n: number) => `被 ${n} 个项目引用`;
export function validateCharacter(name: string, portrait: unknown, voice: unknown): string | null {
  if (!String(name ?? "").trim()) return "角色要有名字";
  if (!portrait && !voice) return "至少选一个人物图或音色；两样都没有就不是角色";
  return null;
}
export const dialogTitle = (mode: "create" | "edit") => (mode === "create" ? "新建角色" : "编辑角色");
export const saveLabel = (mode: "create" | "edit") => (mode === "create" ? "新建" : "保存");
export function dialogMissing(portrait: unknown, voice: unknown): string[] {
  const out: string[] = [];
  if (!portrait) out.push("人物图");
  if (!voice) out.push("音色");
  return out;
}

// Saving a new character: its note goes with an update when it differs from the one the
// library gave it; a failed update keeps the character and says so in its warnings.
interface CharacterForm {
  name: string;
  description: string;
  portraitAssetId: string | null;
  voiceAssetId: string | null;
}

export async function saveNewCharacter(
  api: {
    createCharacter?: (r: CharacterForm) => Promise<unknown>;
    updateCharacter?: (id: string, r: CharacterForm & { consistencyNote: string }) => Promise<unknown>;
  },
  form: {
    name: string;
    description: string;
    portraitAssetId: string | null;
    voiceAssetId: string | null;
    consistencyNote: string;
  },
): Promise<{ character: WorkCharacter | null | undefined; warnings: string[] }> {
  const answer = (await api.createCharacter!({
    name: form.name.trim(),
    description: form.description,
    portraitAssetId: form.portraitAssetId,
    voiceAssetId: form.voiceAssetId,
  })) as CharacterAnswer;
  let character: WorkCharacter | null | undefined = answer?.character ?? answer;
  const warnings: string[] = Array.isArray(answer?.warnings) ? [...answer.warnings] : [];
  const note = form.consistencyNote;
  if (character?.id && note !== (character.consistencyNote ?? "") && api.updateCharacter) {
    try {
      const updated = (await api.updateCharacter(character.id, {
        name: form.name.trim(),
        description: form.description,
        portraitAssetId: form.portraitAssetId,
        voiceAssetId: form.voiceAssetId,
        consistencyNote: note,
      })) as CharacterAnswer;
      character = updated?.character ?? updated ?? character;
      if (Array.isArray(updated?.warnings)) warnings.push(...updated.warnings);
    } catch (e) {
      warnings.push(
        `一致性要求没存上：${typeof e === "string" ? e : ((e as { message?: unknown } | null)?.message ?? String(e))}`,
      );
    }
  }
  return { character, warnings };
}
