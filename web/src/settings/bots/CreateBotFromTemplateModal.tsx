// "模板创建机器人": pick a template, adjust it, create and bind in one run.
import { useEffect, useMemo, useRef, useState } from "react";
import { AvatarImg, BotGlyph } from "../../widgets/AvatarImg";
import { createPortal } from "react-dom";
import { api } from "../../api/client";
import type { BotTemplate, KnowledgeCategory } from "../../api/records";
import { useAsyncData } from "../../lib/useAsyncData";
import { Modal } from "../../widgets/Modal";
import { absoluteAvatar } from "../../members/memberRules";
import { TemplateCategoryTabs } from "../profile/AvatarGrid";
import {
  BotFields,
  CreatingOverlay,
  type CreateBotModalProps,
  PermissionDeniedDialog,
  uploadedAvatar,
  useCreateDialog,
} from "./CreatePieces";
import { useBotDraft } from "./useBotDraft";
import { computeIntroPopoverRect, introLines, POPOVER, templateIdentityContent, toPinyin } from "./templateRules";
import { Button } from "../../widgets/Button";
import { useLayerPart } from "../../widgets/layers";
import "../account.css";

export function IntroBody({ text }: { text: string }) {
  return (
    <div>
      {introLines(text).map((l, i) =>
        l.kind === "heading" ? (
          <div key={i} className="sec-row-label" style={{ margin: "8px 0 4px" }}>
            {l.text}
          </div>
        ) : l.kind === "bullet" ? (
          <div key={i}>• {l.text}</div>
        ) : (
          <p key={i} style={{ margin: "4px 0" }}>
            {l.text}
          </p>
        ),
      )}
    </div>
  );
}

export function TemplateIntroPopover({
  anchor,
  template,
  id,
  onClose,
  onPointerEnter,
  onPointerLeave,
}: {
  anchor: HTMLElement;
  template: BotTemplate | null | undefined;
  id: string;
  onClose: () => void;
  onPointerEnter: () => void;
  onPointerLeave: () => void;
}) {
  const [, bump] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  // Put in the body, it is still the dialog's: live above it, not behind it.
  useLayerPart(ref);
  useEffect(() => {
    const re = () => bump((n) => n + 1);
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    const down = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!ref.current?.contains(t) && !anchor.contains(t)) onClose();
    };
    window.addEventListener("resize", re);
    window.addEventListener("scroll", re, true);
    document.addEventListener("keydown", key, true);
    document.addEventListener("pointerdown", down, true);
    return () => {
      window.removeEventListener("resize", re);
      window.removeEventListener("scroll", re, true);
      document.removeEventListener("keydown", key, true);
      document.removeEventListener("pointerdown", down, true);
    };
  }, [anchor, onClose]);
  const r = anchor.getBoundingClientRect();
  const { rect } = computeIntroPopoverRect(
    { top: r.top, bottom: r.bottom, left: r.left, width: r.width },
    { width: window.innerWidth, height: window.innerHeight },
  );
  const intro = String(template?.intro_content ?? "").trim();
  return createPortal(
    <div
      ref={ref}
      id={id}
      role="tooltip"
      aria-label={`${template?.name ?? ""} 介绍`}
      onPointerEnter={onPointerEnter}
      onPointerLeave={onPointerLeave}
      style={{
        position: "fixed",
        top: Math.round(rect.top),
        left: Math.round(rect.left),
        width: Math.round(rect.width),
        height: Math.round(rect.height),
        maxWidth: "calc(100vw - 24px)",
        maxHeight: "calc(100vh - 24px)",
        background: "var(--surface-alt-a80)",
        // Above the dialog it explains.
        zIndex: 100,
        borderRadius: 10,
        padding: 14,
        boxSizing: "border-box",
        display: "flex",
        flexDirection: "column",
        color: "var(--text-strong)",
        backdropFilter: "blur(6px)",
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 8, marginBottom: 8 }}>
        <span className="sec-row-label" style={{ flex: 1 }}>
          {template?.name}
          {template?.category && <span className="chip">{template.category}</span>}
        </span>
        <Button kind="close" aria-label="关闭介绍" title="关闭介绍" onClick={onClose}>
          ×
        </Button>
      </div>
      <div style={{ overflowY: "auto", overflowWrap: "anywhere", flex: 1 }}>
        {intro ? <IntroBody text={intro} /> : "该模板暂未提供介绍。"}
      </div>
    </div>,
    document.body,
  );
}

const pathOfAvatar = (a: string) => {
  if (!/^https?:\/\//i.test(a)) return a;
  try {
    return new URL(a).pathname;
  } catch {
    return a;
  }
};

const NO_TEMPLATES: BotTemplate[] = [];
const NO_KNOWLEDGE: KnowledgeCategory[] = [];
const NO_NAMES: string[] = [];

// Each read logs its failure and fails, so the list from before stays.
const logged =
  <T,>(what: string, read: () => Promise<T>) =>
  async (): Promise<T> => {
    try {
      return await read();
    } catch (e) {
      console.warn(`[CreateBot] ${what}读取失败：`, e);
      throw e;
    }
  };
const loadTemplates = logged("模板", async () => {
  const r = await api.getBotTemplates();
  return Array.isArray(r?.templates) ? r.templates : [];
});
const loadKnowledge = logged("知识分类", async () => {
  const r = await api.getKnowledgeCategories();
  return Array.isArray(r) ? r : [];
});
const loadTemplateCategories = logged("模板分类", async () => {
  const r: unknown = await api.getBotTemplateCategories();
  return Array.isArray(r) ? r.map((c: { category?: unknown } | null) => String(c?.category ?? c)) : [];
});

export function CreateBotFromTemplateModal({
  isOpen,
  onClose,
  onSuccess,
  userId,
  machineHash,
  deviceName,
}: CreateBotModalProps) {
  // Read again at every opening; a failed read keeps what the last one gave.
  const templates = useAsyncData(loadTemplates, "templates", { enabled: isOpen }).data ?? NO_TEMPLATES;
  const tplCategories = useAsyncData(loadTemplateCategories, "categories", { enabled: isOpen }).data ?? NO_NAMES;
  const knowledge = useAsyncData(loadKnowledge, "knowledge", { enabled: isOpen }).data ?? NO_KNOWLEDGE;
  const [active, setActive] = useState("基设");
  const [selected, setSelected] = useState<BotTemplate | null>(null);
  const [avatar, setAvatar] = useState("");
  const draft = useBotDraft();
  const [intro, setIntro] = useState<{ el: HTMLElement; t: BotTemplate } | null>(null);
  const [broken, setBroken] = useState<Set<string>>(new Set());
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const file = useRef<HTMLInputElement>(null);
  const d = useCreateDialog(isOpen, onClose);

  useEffect(() => {
    if (isOpen) setActive("基设");
  }, [isOpen]);
  useEffect(() => {
    if (!isOpen) setIntro(null);
    return () => {
      if (closeTimer.current) clearTimeout(closeTimer.current);
    };
  }, [isOpen]);

  const tabs = useMemo(
    () => tplCategories.filter((c) => templates.some((t) => t.category === c)),
    [tplCategories, templates],
  );
  const current = tabs.length && !tabs.includes(active) ? tabs[0] : active;
  const shown = tabs.length ? templates.filter((t) => t.category === current) : templates;

  const choose = (t: BotTemplate) => {
    setSelected(t);
    setAvatar(pathOfAvatar(String(t.avatar_path ?? "")));
    draft.setName(String(t.name ?? ""));
    draft.setSoul(templateIdentityContent(t));
    draft.setAlias(toPinyin(String(t.name ?? "")));
  };
  const reset = () => {
    setSelected(null);
    setAvatar("");
    draft.clear();
    d.setMessage("");
    d.setRole("worker");
  };
  const close = () => d.close(reset);
  const cancelClose = () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = null;
  };
  const scheduleClose = () => {
    cancelClose();
    closeTimer.current = setTimeout(() => setIntro(null), POPOVER.closeDelayMs);
  };
  const start = () => {
    if (!draft.ready(userId)) return;
    const k = selected ? knowledge.find((c) => c?.name === selected.category) : null;
    const key = k?.category ? String(k.category) : "";
    if (k && k.authorized === false) return d.setDenied("您还没有创建此类机器人的权限，请联系您的Ostrel顾问。");
    void d.run(
      {
        userId,
        ...draft.fields(),
        avatar,
        knowledgeKey: key || undefined,
        machineHash,
        deviceName,
      },
      onSuccess,
      reset,
    );
  };
  const avatarSrc = avatar
    ? /^(https?:\/\/|data:image\/)/i.test(avatar)
      ? avatar
      : absoluteAvatar(avatar, api.baseUrl)
    : undefined;
  const example = toPinyin(selected?.name ?? "") || "xiaozhushou";

  return (
    <>
      <Modal isOpen={isOpen} onClose={close} title="点击头像选择模板" size="lg">
        <div style={{ position: "relative", display: "flex", gap: 20 }}>
          <CreatingOverlay d={d} name={draft.name} />
          <div style={{ width: 300, flex: "none" }}>
            <Button
              kind="tile"
              className="avatar avatar-lg"
              style={{ border: 0, cursor: "pointer", margin: "0 auto", display: "flex" }}
              title="点击更换头像"
              onClick={() => file.current?.click()}
            >
              <AvatarImg src={avatarSrc} fallback={<BotGlyph size={28} />} />
            </Button>
            <div className="sec-row-desc" style={{ textAlign: "center", marginBottom: 8 }}>
              点击更换头像
            </div>
            <input
              ref={file}
              type="file"
              accept="image/*"
              hidden
              onChange={async (e) => {
                const f = e.target.files?.[0];
                if (f) setAvatar(await uploadedAvatar(f));
              }}
            />
            <BotFields
              d={d}
              isOpen={isOpen}
              draft={draft}
              aliasExample={example}
              identityLabel="IDENTITY 设置"
              identityPlaceholder="请输入机器人的 IDENTITY 设置..."
              onCancel={close}
              onCreate={start}
            />
          </div>
          <div style={{ flex: 1, minWidth: 0 }}>
            <div className="sec-block-title">选择模板</div>
            <div className="grid-with-tabs">
              <div
                style={{
                  display: "grid",
                  gridTemplateColumns: "repeat(5, 1fr)",
                  gap: 10,
                  flex: 1,
                  alignContent: "start",
                }}
              >
                {shown.map((t) => {
                  const src = absoluteAvatar(t.avatar_path, api.baseUrl);
                  const tid = `intro-popover-${t.id}`;
                  return (
                    <Button
                      kind="tile"
                      key={t.id}
                      data-testid="template"
                      className={`avatar-grid-item${selected?.id === t.id ? " on" : ""}`}
                      style={{ width: 64, height: 64 }}
                      aria-describedby={intro?.t === t ? tid : undefined}
                      onClick={() => choose(t)}
                      onPointerEnter={(e) => {
                        if (e.pointerType === "touch") return;
                        cancelClose();
                        setIntro({ el: e.currentTarget, t });
                      }}
                      onPointerLeave={(e) => e.pointerType !== "touch" && scheduleClose()}
                      onFocus={(e) => {
                        cancelClose();
                        setIntro({ el: e.currentTarget, t });
                      }}
                      onBlur={scheduleClose}
                    >
                      {src && !broken.has(src) ? (
                        <img src={src} alt="" onError={() => setBroken((b) => new Set(b).add(src))} />
                      ) : (
                        <BotGlyph size={22} />
                      )}
                    </Button>
                  );
                })}
              </div>
              {tabs.length > 0 && (
                <TemplateCategoryTabs
                  categories={tabs.map((c) => ({ category: c }))}
                  activeCategory={current}
                  onSelect={setActive}
                />
              )}
            </div>
          </div>
        </div>
        {intro && isOpen && (
          <TemplateIntroPopover
            anchor={intro.el}
            template={intro.t}
            id={`intro-popover-${intro.t.id}`}
            onClose={() => setIntro(null)}
            onPointerEnter={cancelClose}
            onPointerLeave={scheduleClose}
          />
        )}
      </Modal>
      {/* Outside the picker: a notice raised while the creation goes on outlives the picker closing at its end. */}
      <PermissionDeniedDialog
        isOpen={d.denied !== null}
        onClose={() => d.setDenied(null)}
        message={d.denied ?? undefined}
      />
    </>
  );
}
