// Supervisor category packages: the service's categories and setting files, the file
// whitelist, and writing a package into an agent's workspace with messages naming the steps done.
import { api } from "../api/client";
import type { SupervisorCategory, SupervisorPackage as PackageAnswer } from "../api/records";
import { type InvokeWithPlugins, invokeWithPlugins } from "../shell/shell";
import { agentWorkspacePath, reasonOf } from "./botCreation";
import { isRecord } from "./records";

type Invoke = InvokeWithPlugins;
const defaultInvoke: Invoke = invokeWithPlugins;

export const PACKAGE_FILES = ["AGENTS.md", "SOUL.md", "TOOLS.md", "USER.md", "MEMORY.md"] as const;
export const PACKAGE_FAILURE = "加载总管设定包失败，请检查网络后重试";

export interface CategoryMeta {
  category: string;
  name: string;
  desc: string;
}
export interface SupervisorPackage {
  category: string;
  name: string;
  version: number;
  files: Record<string, unknown>;
}
export interface ApplyResult {
  category: string;
  written: string[];
  skipped: string[];
}

export interface PackageDeps {
  getCategories?: () => Promise<{ categories?: unknown } | null | undefined>;
  getPackage?: (category: string) => Promise<PackageAnswer | null | undefined>;
  invoke?: Invoke;
}

export const isPackageFileName = (name: string) => (PACKAGE_FILES as readonly string[]).includes(name);

export function normalizeCategoryMeta(raw: SupervisorCategory | null | undefined): CategoryMeta {
  return {
    category: String(raw?.category ?? ""),
    name: String(raw?.name ?? ""),
    desc: String(raw?.descr ?? raw?.desc ?? ""),
  };
}

export function supervisorLabelFromCategory(
  categories: CategoryMeta[] | null | undefined,
  key: string | null | undefined,
): string {
  const hit = (categories ?? []).find((c) => c.category === key);
  return hit?.name?.trim() ?? "";
}

export async function loadCategories(deps: PackageDeps = {}): Promise<{ categories: CategoryMeta[] }> {
  let answer: { categories?: unknown } | null | undefined;
  try {
    answer = await (deps.getCategories ?? api.getSupervisorCategories)();
  } catch (e) {
    throw new Error(`加载总管类别失败，请检查网络后重试：${reasonOf(e)}`);
  }
  const list: (SupervisorCategory | null | undefined)[] = Array.isArray(answer?.categories) ? answer.categories : [];
  return { categories: list.map(normalizeCategoryMeta) };
}

export async function loadPackage(category: string, deps: PackageDeps = {}): Promise<SupervisorPackage> {
  const key = String(category ?? "").trim();
  if (!key) throw new Error(`${PACKAGE_FAILURE}：未选择总管类别`);
  let answer: PackageAnswer | null | undefined;
  try {
    answer = await (deps.getPackage ?? api.getSupervisorPackage)(key);
  } catch (e) {
    throw new Error(`${PACKAGE_FAILURE}（类别 ${key}）：${reasonOf(e)}`);
  }
  const files = isRecord(answer?.files) ? answer.files : {};
  if (Object.keys(files).length === 0) throw new Error(`${PACKAGE_FAILURE}（类别 ${key}）：服务端没有下发任何设定文件`);
  return {
    category: answer?.category || key,
    name: String(answer?.name ?? ""),
    version: typeof answer?.version === "number" ? answer.version : 1,
    files,
  };
}

export function splitPackageFiles(files: Record<string, unknown>): {
  accepted: Record<string, string>;
  skipped: string[];
} {
  const accepted: Record<string, string> = {};
  const skipped: string[] = [];
  for (const name of Object.keys(files ?? {}).sort()) {
    const v = files[name];
    if (isPackageFileName(name) && typeof v === "string") accepted[name] = v;
    else skipped.push(name);
  }
  return { accepted, skipped };
}

export async function supervisorApplyFiles(
  targetDir: string,
  files: Record<string, string>,
  invoke: Invoke = defaultInvoke,
) {
  const answer = await invoke("supervisor_apply_files", { targetDir, files });
  return {
    written: Array.isArray(answer?.written) ? answer.written.map(String) : [],
    skipped: Array.isArray(answer?.skipped) ? answer.skipped.map(String) : [],
  };
}

const joined = (names: string[], none: string) => (names.length ? names.join("、") : none);

export async function supervisorApplyForCategory(
  category: string,
  targetDir: string,
  deps: PackageDeps = {},
): Promise<ApplyResult> {
  let pkg: SupervisorPackage;
  try {
    pkg = await loadPackage(category, deps);
  } catch (e) {
    throw new Error(`${reasonOf(e)}（已完成步骤：选择类别；未写入任何文件）`);
  }
  const { accepted, skipped } = splitPackageFiles(pkg.files);
  const count = Object.keys(accepted).length;
  if (count === 0) {
    throw new Error(
      `${PACKAGE_FAILURE}（类别 ${pkg.category}）：下发的文件全不在白名单内（${joined(skipped, "空")}）（已完成步骤：选择类别、拉取设定包；未写入任何文件）`,
    );
  }
  try {
    const r = await supervisorApplyFiles(targetDir, accepted, deps.invoke);
    return { category: pkg.category, written: r.written, skipped: [...r.skipped, ...skipped] };
  } catch (e) {
    throw new Error(
      `${reasonOf(e)}（已完成步骤：选择类别、拉取设定包（${count} 个文件）；写入时出错，已落盘的文件未知；跳过：${joined(skipped, "无")}）`,
    );
  }
}

export async function resolveAgentWorkspaceDir(alias: string, invoke: Invoke = defaultInvoke): Promise<string> {
  let home: string;
  try {
    const answer = await invoke("plugin:path|resolve_directory", { directory: "home" });
    if (typeof answer !== "string" || !answer) throw new Error("没有答复");
    home = answer;
  } catch (e) {
    throw new Error(`无法确定机器人目录（取不到用户主目录）：${reasonOf(e)}`);
  }
  return agentWorkspacePath(home, alias);
}

export const describeAppliedFiles = (r: { written: string[] } | null | undefined) => joined(r?.written ?? [], "（无）");
