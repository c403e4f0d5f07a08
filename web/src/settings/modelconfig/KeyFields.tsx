// The key and address fields of the model settings: each carries the paste menu, since the
// webview's own context menu is suppressed.
import { useState, type InputHTMLAttributes } from "react";
import { Button } from "../../widgets/Button";
import { usePasteContextMenu } from "./pasteMenu";

export function PasteInput(props: InputHTMLAttributes<HTMLInputElement> & { "data-testid"?: string }) {
  const paste = usePasteContextMenu();
  return (
    <>
      <input {...props} {...paste.props} />
      {paste.menuNode}
    </>
  );
}

interface FieldProps {
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  testId: string;
}

export function UrlField({ value, onChange, placeholder, testId }: FieldProps) {
  return (
    <PasteInput
      className="field"
      data-testid={testId}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// A secret typed in the clear only while the user asks to see it.
export function SecretField({ value, onChange, placeholder, testId }: FieldProps) {
  const [shown, setShown] = useState(false);
  const paste = usePasteContextMenu();
  return (
    <div className="password-row">
      <input
        className="field"
        data-testid={testId}
        type={shown ? "text" : "password"}
        autoComplete="off"
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        {...paste.props}
      />
      <Button type="button" kind="link" className="password-toggle" onClick={() => setShown((v) => !v)}>
        {shown ? "隐藏" : "显示"}
      </Button>
      {paste.menuNode}
    </div>
  );
}

// A key typed in a row: Enter saves it, Escape drops it.
export function InlineKeyInput({
  onEnter,
  onEscape,
  ...props
}: InputHTMLAttributes<HTMLInputElement> & { "data-testid"?: string; onEnter(): void; onEscape(): void }) {
  return (
    <PasteInput
      className="field field-sm"
      autoComplete="off"
      {...props}
      onKeyDown={(e) => {
        if (e.key === "Enter") onEnter();
        if (e.key === "Escape") onEscape();
      }}
    />
  );
}
