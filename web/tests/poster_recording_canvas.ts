// A canvas whose 2D context records every call and property set, for checking what the
// poster renderer draws without a browser.
export type Op = { op: string; args: unknown[] };

export interface RecordingCanvas {
  width: number;
  height: number;
  ops: Op[];
  sizesAtEncode: { width: number; height: number }[];
  getContext(kind: string): any;
  toDataURL(type?: string): string;
}

// A 1×1 PNG: what a real encoder gives is irrelevant here, only that there are bytes.
const PNG_1X1 =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

export function recordingCanvas(
  width = 300,
  height = 150,
  opts: { noContext?: boolean; emptyEncode?: boolean } = {},
): RecordingCanvas {
  const ops: Op[] = [];
  const canvas: RecordingCanvas = {
    width,
    height,
    ops,
    sizesAtEncode: [],
    getContext: () => (opts.noContext ? null : ctx),
    toDataURL: () => {
      canvas.sizesAtEncode.push({ width: canvas.width, height: canvas.height });
      return opts.emptyEncode ? "data:," : PNG_1X1;
    },
  };
  const gradient = (kind: string, args: unknown[]) => {
    const g = {
      kind,
      args,
      stops: [] as [number, string][],
      addColorStop: (o: number, c: string) => g.stops.push([o, c]),
    };
    return g;
  };
  const target: Record<string, unknown> = { canvas };
  const ctx: any = new Proxy(target, {
    get(t, key: string) {
      if (key in t) return t[key];
      if (key === "createLinearGradient")
        return (...args: unknown[]) => {
          const g = gradient("linear", args);
          ops.push({ op: key, args: [...args, g] });
          return g;
        };
      if (key === "measureText") return (text: string) => ({ width: text.length * 10 });
      return (...args: unknown[]) => {
        ops.push({ op: key, args });
      };
    },
    set(t, key: string, value) {
      t[key] = value;
      ops.push({ op: `=${key}`, args: [value] });
      return true;
    },
  });
  return canvas;
}

export const opsNamed = (ops: Op[], name: string) => ops.filter((o) => o.op === name);
