// The companion service's template avatars, one tab per category that has any.
import { useMemo, useState } from "react";
import { api } from "../../api/client";
import type { BotTemplate } from "../../api/records";
import { useAsyncData } from "../../lib/useAsyncData";
import { absoluteAvatar } from "../../members/memberRules";
import "../account.css";
import { Button } from "../../widgets/Button";

export function TemplateCategoryTabs({
  categories,
  activeCategory,
  onSelect,
}: {
  categories: { category: string; tips?: string }[];
  activeCategory: string;
  onSelect: (c: string) => void;
}) {
  return (
    <div className="cat-tabs">
      {categories.map((c) => (
        <Button
          kind="tab"
          key={c.category}
          className={`cat-tab${c.category === activeCategory ? " on" : ""}`}
          title={c.tips || undefined}
          onClick={() => onSelect(c.category)}
        >
          {c.category}
        </Button>
      ))}
    </div>
  );
}

export const avatarSelected = (selected: string | null | undefined, path: string, base: string) =>
  Boolean(selected) &&
  (selected === path || selected === absoluteAvatar(path, base) || String(selected).endsWith(path));

const NO_CATEGORIES: string[] = [];

// A template can be picked only for its picture: those without one are not offered, nor a
// category (a tab named by the service, such as "writing") whose templates have none.
export const hasPicture = (t: BotTemplate) => typeof t.avatar_path === "string" && t.avatar_path.trim() !== "";
export const avatarTabs = (categories: string[], templates: BotTemplate[]) =>
  categories.filter((c) => templates.some((t) => t.category === c && hasPicture(t)));

// Either part that fails to load shows empty; the grid still shows what the other gave.
async function loadGallery(): Promise<{ templates: BotTemplate[]; categories: string[] }> {
  const [t, c] = await Promise.all([
    api.getBotTemplates().catch(() => null),
    api.getBotTemplateCategories().catch(() => null),
  ]);
  return {
    templates: Array.isArray(t?.templates) ? t.templates : [],
    categories: Array.isArray(c) ? c.map((x: { category?: unknown } | null) => String(x?.category ?? x)) : [],
  };
}

export function AvatarGrid({
  selectedUrl,
  onSelect,
}: {
  selectedUrl?: string | null;
  onSelect: (url: string) => void;
}) {
  const gallery = useAsyncData(loadGallery, "avatars");
  const templates = gallery.data?.templates ?? null;
  const categories = gallery.data?.categories ?? NO_CATEGORIES;
  const [active, setActive] = useState("基设");
  const [broken, setBroken] = useState<Set<string>>(new Set());
  const tabs = useMemo(() => avatarTabs(categories, templates ?? []), [categories, templates]);
  const current = tabs.includes(active) ? active : (tabs[0] ?? "");
  if (!templates) return <div className="empty">加载中...</div>;
  const base = api.baseUrl;
  const shown = templates.filter((t) => hasPicture(t) && (!current || t.category === current));
  if (shown.length === 0) return <div className="empty">没有可选的模板头像，可以上传图片</div>;
  return (
    <div className="grid-with-tabs">
      {tabs.length > 0 && (
        <TemplateCategoryTabs
          categories={tabs.map((c) => ({ category: c }))}
          activeCategory={current}
          onSelect={setActive}
        />
      )}
      <div className="avatar-grid">
        {shown.map((t) => {
          const path = t.avatar_path;
          const src = absoluteAvatar(path, base);
          if (!path || !src || broken.has(src)) return null;
          return (
            <Button
              kind="tile"
              key={t.id ?? path}
              className={`avatar-grid-item${avatarSelected(selectedUrl, path, base) ? " on" : ""}`}
              title={t.name}
              onClick={() => onSelect(src)}
            >
              <img src={src} alt={t.name ?? ""} onError={() => setBroken((b) => new Set(b).add(src))} />
            </Button>
          );
        })}
      </div>
    </div>
  );
}
