// The work page's navigation: sections, library categories, design nodes, and the texts
// of an empty middle column. Stored under "ostrel.work.nav.v1".
export type Section = "video" | "materials" | "design";
export const SECTIONS: { key: Section; label: string }[] = [
  { key: "video", label: "视频" },
  { key: "materials", label: "素材" },
  { key: "design", label: "设计" },
];
export const DESIGN_NODES: { key: string; label: string }[] = [
  { key: "design-ec", label: "电商图" },
  { key: "design-set", label: "营销套图" },
  { key: "design-poster", label: "海报" },
  { key: "design-tryon", label: "模特试穿" },
  { key: "design-free", label: "自由生图" },
];
export const CATEGORIES: { key: string; label: string }[] = [
  { key: "character", label: "人物" },
  { key: "scene", label: "场景" },
  { key: "prop", label: "物品" },
  { key: "voice", label: "声音" },
  { key: "music", label: "配乐" },
  { key: "copy", label: "文案" },
  { key: "poster", label: "海报" },
];

export interface WorkNav {
  open: Section;
  projectId: string | null;
  category: string | null;
  designNode: string | null;
  folderId: string | null;
}
export const NAV_KEY = "ostrel.work.nav.v1";
export const defaultNav = (): WorkNav => ({
  open: "video",
  projectId: null,
  category: null,
  designNode: null,
  folderId: null,
});

export const isWorkSectionKey = (k: unknown): k is Section => SECTIONS.some((s) => s.key === k);
export const isMaterialCategoryKey = (k: unknown) => CATEGORIES.some((c) => c.key === k);
export const isMaterialNodeKey = (k: unknown): k is string => k === "roles" || isMaterialCategoryKey(k);
export const isDesignNodeKey = (k: unknown): k is string => DESIGN_NODES.some((d) => d.key === k);

export const openSection = (s: WorkNav, open: Section): WorkNav => (s.open === open ? s : { ...s, open });
export const selectCategory = (s: WorkNav, category: string): WorkNav => ({ ...s, open: "materials", category });
export const selectDesignNode = (s: WorkNav, designNode: string): WorkNav => ({ ...s, open: "design", designNode });
export const selectProject = (s: WorkNav, projectId: string | null): WorkNav => ({ ...s, open: "video", projectId });

export function normalizeWorkNav(v: unknown): WorkNav {
  if (!v || typeof v !== "object" || Array.isArray(v)) return defaultNav();
  const o = v as Record<string, unknown>;
  if ("version" in o && o.version !== 1) return defaultNav();
  return {
    open: isWorkSectionKey(o.open) ? o.open : "video",
    projectId: typeof o.projectId === "string" ? o.projectId : null,
    category: isMaterialNodeKey(o.category) ? o.category : null,
    designNode: isDesignNodeKey(o.designNode) ? o.designNode : null,
    folderId: typeof o.folderId === "string" ? o.folderId : null,
  };
}
export const serializeWorkNav = (s: WorkNav) =>
  JSON.stringify({
    open: s.open,
    projectId: s.projectId,
    category: s.category,
    designNode: s.designNode,
    folderId: s.folderId,
    version: 1,
  });
export function loadWorkNav(text: string | null | undefined): WorkNav {
  if (!text) return defaultNav();
  try {
    return normalizeWorkNav(JSON.parse(text));
  } catch {
    return defaultNav();
  }
}

export const categoryLabel = (k: string | null | undefined) =>
  k === "roles" ? "角色" : (CATEGORIES.find((c) => c.key === k)?.label ?? "");
export const designNodeLabel = (k: string | null | undefined) => DESIGN_NODES.find((d) => d.key === k)?.label ?? "";

export interface MiddleView {
  title: string;
  empty: string;
  hint: string;
}
const DESIGN_TEXTS: Record<string, [string, string]> = {
  "design-ec": ["先选一张商品图", "商品图 + 变量 + 模块多选；点「开始生成」只到任务要创建的边界。"],
  "design-set": ["先选一张商品图", "一套固定顺序的镜头：首屏 → 场景 → 细节 → 卖点 → 参数 → 收尾。"],
  "design-poster": [
    "先选一个海报模板，再填文案",
    "两档产线：合成（背景图 + 精确叠字）/ 直出（模型一张出完，P1 接入）。",
  ],
  "design-tryon": ["先选一个人物，再选一张商品图", "人物图 + 商品图一起送进两图编辑；勾一条试穿模板就能出图。"],
  "design-free": ["自己写提示词，一次出多张", "张数 / 比例 / 模型 / 目标位置都能选；结果和电商图一样成套落库。"],
};
export function designView(node: string): MiddleView {
  const [empty, hint] = DESIGN_TEXTS[node] ?? ["", ""];
  return { title: `设计 › ${designNodeLabel(node)}`, empty, hint };
}
export function workMiddleView(s: WorkNav): MiddleView {
  if (s.open === "video") return { title: "视频", empty: "还没有项目", hint: "左边点「＋ 新建项目」开始。" };
  if (s.open === "design") {
    return s.designNode
      ? designView(s.designNode)
      : { title: "设计", empty: "从左侧选一个用途", hint: "电商图 / 营销套图 / 海报 / 模特试穿 / 自由生图。" };
  }
  if (s.category === "roles") {
    return {
      title: "素材 › 角色",
      empty: "还没有角色",
      hint: "一个角色 = 名字 + 描述 + 一张人物图 + 一个音色，四件齐全才能被项目引用。",
    };
  }
  if (s.category)
    return {
      title: `素材 › ${categoryLabel(s.category)}`,
      empty: "这个类别还没有素材",
      hint: "拖文件进来，或去别的类别看看",
    };
  return { title: "素材", empty: "从左侧选一个类别", hint: "人物 / 场景 / 物品 / 声音 / 配乐 / 文案。" };
}
