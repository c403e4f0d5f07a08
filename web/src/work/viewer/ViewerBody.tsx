// What the viewer's stage shows for one asset: the image, text or player, or why it cannot.
import type { MutableRefObject, ReactNode } from "react";
import type { Asset, AssetSrc, AssetText } from "../client";
import { formatBytes, type ViewMode } from "./rules";
import { Button } from "../../widgets/Button";

export interface ViewerMedia {
  url?: string;
  error?: string;
}

export function ViewerBody({
  item,
  mode,
  src,
  text,
  playing,
  media,
  mediaRef,
  onPlay,
  onCopy,
}: {
  item: Asset;
  mode: ViewMode;
  src: AssetSrc | null;
  text: AssetText | null;
  playing: boolean;
  media: ViewerMedia | null;
  mediaRef: MutableRefObject<HTMLMediaElement | null>;
  onPlay: () => void;
  onCopy: () => void;
}): ReactNode {
  if (mode === "none")
    return (
      <div className="wk-viewer-msg">
        <div>这一类素材应用内不预览</div>
        <div className="wk-hint">用系统应用打开即可</div>
      </div>
    );
  if (mode === "text" && text)
    return text.ok ? (
      <pre className="wk-viewer-text">{text.text}</pre>
    ) : (
      <div className="wk-viewer-msg">
        <div>{text.tooLarge ? "文件较大，用系统应用打开" : text.message || "应用内打不开这个文件"}</div>
        <div className="wk-hint">{formatBytes(Number(text.bytes ?? item.bytes ?? 0))}</div>
      </div>
    );
  if (src && !src.ok)
    return (
      <div className="wk-viewer-msg">
        <div>
          {src.reason === "outside_root"
            ? "这个文件不在素材目录里，应用内不打开；用系统应用打开即可"
            : src.message || "应用内打不开这个文件"}
        </div>
        <div className="wk-hint">{item.absPath}</div>
        <Button shape="field" size="small" onClick={onCopy}>
          复制路径
        </Button>
      </div>
    );
  if (!src) return <div className="wk-viewer-msg">正在读取…</div>;
  if (mode === "image") return <img src={src.url} alt={item.name} />;
  if (!playing)
    return (
      <div className="wk-viewer-msg">
        <Button kind="plain" className="wk-play-big" onClick={onPlay}>
          播放 {item.name}
        </Button>
        <div className="wk-hint">点一下才开始读盘（不预加载）</div>
      </div>
    );
  if (media?.error) return <div className="wk-viewer-msg">{media.error}</div>;
  if (!media?.url) return <div className="wk-viewer-msg">正在读取…</div>;
  const keep = (el: HTMLMediaElement | null) => void (mediaRef.current = el);
  if (mode === "audio") return <audio ref={keep} src={media.url} controls preload="none" />;
  return <video ref={keep} src={media.url} controls autoPlay preload="none" />;
}
