// The project's brief: a box that grows with its text up to a limit, and a handle that
// drags it taller (the dragged height is remembered).
import { useLayoutEffect, useRef, useState } from "react";
import { briefCountText, BRIEF_MAX } from "../rules/video";
import { BRIEF_HEIGHT_KEY, briefBoxHeight, readSavedHeight } from "./briefSaver";

export function BriefField({
  value,
  width,
  onChange,
  onBlur,
}: {
  value: string;
  // The pane's width: a narrower box wraps into more lines.
  width: number;
  onChange: (text: string) => void;
  onBlur: () => void;
}) {
  const [dragged, setDragged] = useState<number | null>(readSavedHeight());
  const [boxHeight, setBoxHeight] = useState(96);
  const box = useRef<HTMLTextAreaElement>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const old = el.style.height;
    el.style.height = "0px";
    const natural = el.scrollHeight;
    el.style.height = old;
    const h = briefBoxHeight(natural, dragged);
    setBoxHeight((x) => (Math.abs(x - h) < 0.5 ? x : h));
  }, [value, dragged, width]);

  const startDrag = (e: React.PointerEvent) => {
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    const y0 = e.clientY;
    const h0 = boxHeight;
    let last = h0;
    const move = (ev: PointerEvent) => {
      last = Math.max(96, Math.min(320, h0 + ev.clientY - y0));
      setDragged(last);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      try {
        localStorage.setItem(BRIEF_HEIGHT_KEY, String(Math.round(last)));
      } catch {
        // the height is only not remembered
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <div className="wk-field">
      <div className="wk-section-head">
        <b>需求描述</b>
        <span className="wk-hint">原文进交接消息，一个字不改写</span>
        <span className="wk-hint" style={{ marginLeft: "auto" }}>
          {briefCountText(value.length)}
        </span>
      </div>
      <div className="wk-brief-box">
        <textarea
          ref={box}
          className="wk-textarea"
          style={{ width: "100%", boxSizing: "border-box", height: boxHeight }}
          maxLength={BRIEF_MAX}
          value={value}
          placeholder="一句话说清楚要什么片子：给谁看、多长、什么感觉。"
          data-testid="brief"
          onChange={(e) => onChange(e.target.value)}
          onBlur={onBlur}
        />
        <span className="wk-brief-handle" title="拖动调整高度（最高 320）" onPointerDown={startDrag}>
          ◢
        </span>
      </div>
      <span className="wk-hint">自动长到 200 后框内滚动 · 可拖到 320</span>
    </div>
  );
}
