// An avatar picture that gives way to its stand-in when it cannot be loaded: a missing
// file would otherwise show the webview's broken-image box. Bots stand in as the icon
// set's robot (a drawing, so no font has to carry an emoji for it).
import { useState, type ReactNode } from "react";
import { Bot } from "lucide-react";

export function BotGlyph({ size = 18 }: { size?: number }) {
  return <Bot size={size} aria-label="机器人" data-testid="bot-glyph" />;
}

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
  const [broken, setBroken] = useState<string | null>(null);
  if (!src || broken === src) return <>{fallback}</>;
  return <img className={className} src={src} alt={alt} onError={() => setBroken(src)} />;
}
