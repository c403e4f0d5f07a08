// The poster measure of a machine with Debian's Noto CJK fonts, read with fontkit: the
// widths a canvas in the window gets for the same text.
import * as fontkit from "fontkit";

const DIR = "/usr/share/fonts/opentype/noto";
type Face = { unitsPerEm: number; layout(text: string): { advanceWidth: number } };

const faces = new Map<string, Face>();
function face(weight: number): Face {
  const name = weight >= 600 ? "Bold" : "Regular";
  let f = faces.get(name);
  if (!f) {
    const collection = fontkit.openSync(`${DIR}/NotoSansCJK-${name}.ttc`) as unknown as { getFont(ps: string): Face };
    f = collection.getFont(`NotoSansCJKsc-${name}`);
    faces.set(name, f);
  }
  return f;
}

// Shaping is the slow part and the fitter asks for the same texts at many sizes: the
// width per pixel of font size is kept per face and text.
const perPixel = new Map<string, number>();
export function notoMeasure(text: string, size: number, weight: number): number {
  const f = face(weight);
  const key = `${weight >= 600 ? "b" : "r"}|${text}`;
  let w = perPixel.get(key);
  if (w === undefined) {
    w = f.layout(text).advanceWidth / f.unitsPerEm;
    perPixel.set(key, w);
  }
  return w * size;
}
