// The full-window viewer: one asset of a list, stepped with the arrow keys; audio and
// video load nothing until the user asks to play. It is a modal dialog: the focus stays in
// it and goes back to what opened it.
import { useContext, useEffect, useRef, useState, useEffectEvent } from "react";
import {
  copyText,
  defaultReveal,
  errorText,
  readAssetText,
  resolveAssetSrc,
  type Asset,
  type AssetSrc,
  type AssetText,
} from "../client";
import { clampIndex, isTypingTarget, keyAction, metaLine, positionText, VIEWER_MEDIA_LIMIT, viewMode } from "./rules";
import { ViewerBody, type ViewerMedia } from "./ViewerBody";
import { releaseMedia } from "../../lib/releaseMedia";
import { Button } from "../../widgets/Button";
import { Dialog } from "../../widgets/Dialog";
import { isTopLayer, LayerContext } from "../../widgets/layers";

// WebKitGTK's media player loads only data:, blob:, file: and http(s) addresses, never the
// asset scheme, so audio and video play from a blob of the file's bytes; larger files than
// the limit open in the system's player.
export async function mediaBlobUrl(url: string): Promise<string> {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`读文件失败（${res.status}）`);
  const length = Number(res.headers.get("Content-Length"));
  if (Number.isFinite(length) && length > VIEWER_MEDIA_LIMIT) throw new Error("文件较大，用系统应用打开");
  return URL.createObjectURL(await res.blob());
}

export function AssetViewer({
  items,
  index,
  onIndexChange,
  onClose,
  resolve = resolveAssetSrc,
  readText = readAssetText,
  reveal = defaultReveal,
  copy = copyText,
  loadMedia = mediaBlobUrl,
}: {
  items: Asset[];
  index: number;
  onIndexChange: (i: number) => void;
  onClose: () => void;
  resolve?: (path: string) => Promise<AssetSrc>;
  readText?: (path: string) => Promise<AssetText | null>;
  reveal?: (path: string) => Promise<unknown>;
  copy?: (text: string) => Promise<boolean>;
  loadMedia?: (url: string) => Promise<string>;
}) {
  const count = items.length;
  const shown = count ? Math.min(Math.max(Math.trunc(index) || 0, 0), count - 1) : 0;
  const item = count ? items[shown] : null;
  const mode = item ? viewMode(item.mediaKind) : "none";
  const [src, setSrc] = useState<AssetSrc | null>(null);
  const [text, setText] = useState<AssetText | null>(null);
  const [playing, setPlaying] = useState(false);
  const [media, setMedia] = useState<ViewerMedia | null>(null);
  const [hint, setHint] = useState("");
  const mediaRef = useRef<HTMLMediaElement | null>(null);
  const stageRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    document.querySelectorAll("audio, video").forEach((m) => {
      try {
        (m as HTMLMediaElement).pause();
      } catch {
        // nothing playing there
      }
    });
  }, []);

  // The readers are called as they are when a file is shown; a new reader does not read the
  // same file again.
  const readTextOf = useEffectEvent((path: string) => readText(path));
  const resolveOf = useEffectEvent((path: string) => resolve(path));
  const loadMediaOf = useEffectEvent((url: string) => loadMedia(url));
  const itemId = item?.id;
  const itemPath = item?.absPath;
  useEffect(() => {
    setSrc(null);
    setText(null);
    setPlaying(false);
    setMedia(null);
    setHint("");
    if (itemPath === undefined || mode === "none") return;
    let on = true;
    const path = itemPath;
    if (mode === "text") {
      readTextOf(path).then(
        (t) => on && setText(t),
        (e) => on && setText({ ok: false, message: errorText(e) }),
      );
    } else {
      resolveOf(path).then(
        (r) => on && setSrc(r),
        (e) => on && setSrc({ ok: false, reason: "ipc_failed", message: errorText(e) }),
      );
    }
    return () => {
      on = false;
    };
  }, [itemId, itemPath, mode]);

  // Release the file when the player goes.
  useEffect(() => {
    const m = mediaRef.current;
    return () => {
      if (!m) return;
      try {
        releaseMedia(m);
      } catch {
        // an element that cannot play has nothing to release
      }
    };
  }, [playing, itemId, media?.url]);

  // The blob goes with its player; a load that ends after the player went drops its blob.
  useEffect(() => {
    if (!playing || !src?.ok) return;
    let on = true;
    let url: string | undefined;
    loadMediaOf(src.url).then(
      (u) => {
        url = u;
        if (on) setMedia({ url: u });
        else URL.revokeObjectURL(u);
      },
      (e) => on && setMedia({ error: errorText(e) }),
    );
    return () => {
      on = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [playing, src]);

  useEffect(() => {
    if (media?.url) mediaRef.current?.play?.()?.catch?.(() => {});
  }, [media?.url]);

  if (!item) return null;
  const step = (d: number) => {
    const next = clampIndex(shown, d, count);
    if (next !== shown) onIndexChange(next);
  };
  const tooLarge = typeof item.bytes === "number" && item.bytes > VIEWER_MEDIA_LIMIT;
  const play = () => {
    if (tooLarge) return setHint("文件较大，用系统应用打开");
    setPlaying(true);
  };
  const doCopy = async () => setHint((await copy(item.absPath)) ? "路径已复制" : "复制失败");
  const doReveal = async () => {
    try {
      await reveal(item.absPath);
      setHint("");
    } catch (e) {
      setHint(`无法在文件管理器中显示：${errorText(e)}`);
    }
  };

  return (
    <Dialog
      portal
      lockScroll
      onClose={onClose}
      label="查看素材"
      className="wk-viewer"
      data-testid="asset-viewer"
      // The stage around the item is this dialog's backdrop: a click on it closes.
      onClick={(e) => e.target === stageRef.current && onClose()}
    >
      <StepKeys onStep={step} />
      <Button kind="close" title="关闭（Esc）" onClick={onClose}>
        ×
      </Button>
      <div ref={stageRef} className="wk-viewer-stage">
        <Button
          kind="plain"
          className="wk-viewer-nav"
          style={{ left: 16 }}
          disabled={shown <= 0}
          onClick={() => step(-1)}
          title="上一个"
        >
          ‹
        </Button>
        <ViewerBody
          item={item}
          mode={mode}
          src={src}
          text={text}
          playing={playing}
          media={media}
          mediaRef={mediaRef}
          onPlay={play}
          onCopy={() => void doCopy()}
        />
        <Button
          kind="plain"
          className="wk-viewer-nav"
          style={{ right: 16 }}
          disabled={shown >= count - 1}
          onClick={() => step(1)}
          title="下一个"
        >
          ›
        </Button>
      </div>
      <div className="wk-viewer-bar">
        <span className="wk-grow" title={item.relPath}>
          {metaLine(item)}
        </span>
        {hint && <span>{hint}</span>}
        <span>{positionText(shown, count)}</span>
        <Button shape="field" size="small" onClick={() => void doReveal()}>
          在文件管理器中显示
        </Button>
        <Button shape="field" size="small" onClick={() => void doCopy()}>
          复制路径
        </Button>
      </div>
    </Dialog>
  );
}

// The arrow keys step while the viewer is the topmost layer and nobody is typing; Escape
// belongs to the dialog, so a viewer opened over another dialog closes alone.
function StepKeys({ onStep }: { onStep: (d: number) => void }) {
  const layer = useContext(LayerContext);
  const live = useRef(onStep);
  live.current = onStep;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target) || (layer && !isTopLayer(layer))) return;
      const a = keyAction(e.key);
      if (a !== "prev" && a !== "next") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      live.current(a === "prev" ? -1 : 1);
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [layer]);
  return null;
}
