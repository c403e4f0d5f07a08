// An avatar picture that gives way to its stand-in when it cannot be loaded: a missing
// file would otherwise show the webview's broken-image box. Bots stand in as the icon
// set's robot (a drawing, so no font has to carry an emoji for it).
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Bot } from "lucide-react";

export function BotGlyph({ size = 18 }: { size?: number }) {
  return <Bot size={size} aria-label="机器人" data-testid="bot-glyph" />;
}

// Pictures this page has drawn once: a list drawn again shows them at once.
const loaded = new Set<string>();

// Until its picture has arrived the stand-in is what shows, the picture loading unseen
// beside it: drawn at once, a picture still on its way (or one that never comes) is the
// webview's broken-image box for as long as the request takes.
export function AvatarImg({
  src,
  className,
  fallback,
  alt = "",
}: {
  src: string | null | undefined;
  className?: string;
  fallback: ReactNode;
  alt?: string;
}) {
  const [settled, setSettled] = useState<{ src: string; ok: boolean } | null>(null);
  const img = useRef<HTMLImageElement | null>(null);
  const ok = !src ? false : settled?.src === src ? settled.ok : loaded.has(src) ? true : null;
  const arrived = () => {
    if (!src) return;
    loaded.add(src);
    setSettled({ src, ok: true });
  };
  // A picture from the cache is complete before the first paint: no stand-in flashes for it.
  useLayoutEffect(() => {
    const el = img.current;
    if (ok === null && el && el.complete && el.naturalWidth > 0) arrived();
  });
  if (!src || ok === false) return <>{fallback}</>;
  const picture = (
    <img
      ref={img}
      className={className}
      src={src}
      alt={alt}
      style={ok ? undefined : { display: "none" }}
      onLoad={ok ? undefined : arrived}
      onError={() => {
        loaded.delete(src);
        setSettled({ src, ok: false });
      }}
    />
  );
  if (ok) return picture;
  // The picture first: once it has arrived it stays the same element.
  return (
    <>
      {picture}
      {fallback}
    </>
  );
}
