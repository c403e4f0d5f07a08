// The page's one button. `shape` is where it stands (compact rows of settings and the
// workbench, a dialog's or form's foot, the work pages' 40px fields and the composer, the
// hover actions over a card's picture), `kind` what it does. A link and a close button look
// the same wherever they stand, so they take no shape; nor do the kinds that drop the
// button look for the look of what they are: a tab or segmented choice, a whole clickable
// row, a tile (a card, an avatar, a swatch), a chip or a control drawn by its bar (`plain`),
// and the title bar's window controls. Their own layout class comes as `className`.
// Everything else passes to the element as it is, `type`, `role` and `aria-*` included: a
// button in a form still submits it unless told otherwise.
import { forwardRef, type ButtonHTMLAttributes } from "react";
import "./button.css";

export type ButtonKind =
  | "primary"
  | "secondary"
  | "danger"
  | "ghost"
  | "icon"
  | "ok"
  | "warn"
  | "close"
  | "link"
  | "tab"
  | "row"
  | "tile"
  | "plain"
  | "window";

const unshaped: ReadonlySet<ButtonKind> = new Set(["close", "link", "tab", "row", "tile", "plain", "window"]);
export type ButtonShape = "compact" | "dialog" | "field" | "overlay";
export type ButtonSize = "medium" | "small";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  kind?: ButtonKind;
  shape?: ButtonShape;
  size?: ButtonSize;
}

export function buttonClass(
  { kind = "secondary", shape = "compact", size = "medium" }: Pick<ButtonProps, "kind" | "shape" | "size">,
  extra?: string,
): string {
  const shaped = !unshaped.has(kind);
  return [
    "ui-btn",
    shaped ? `ui-btn-${shape}` : "",
    `ui-btn-${kind}`,
    size === "small" ? "ui-btn-small" : "",
    extra ?? "",
  ]
    .filter(Boolean)
    .join(" ");
}

// A close button's glyph (× or ✕) is no name to read out: its title names it unless it has a name of its own.
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { kind, shape, size, className, ...rest },
  ref,
) {
  const label = rest["aria-label"] ?? (kind === "close" ? rest.title : undefined);
  return <button ref={ref} {...rest} aria-label={label} className={buttonClass({ kind, shape, size }, className)} />;
});
