// The poster measure of a machine with Debian's Noto CJK fonts, read with fontkit: the
// widths a canvas in the window gets for the same text. WebKit rounds each glyph's
// advance to whole pixels (hinted metrics) and adds the font's kerning unrounded, so this
// does too. Shared by the engine tables and the window check.
import * as fontkit from "fontkit";

const DIR = "/usr/share/fonts/opentype/noto";
const faces = new Map();
function face(weight) {
  const name = weight >= 600 ? "Bold" : "Regular";
  let f = faces.get(name);
  if (!f) {
    f = fontkit.openSync(`${DIR}/NotoSansCJK-${name}.ttc`).getFont(`NotoSansCJKsc-${name}`);
    faces.set(name, f);
  }
  return f;
}

// Shaping is the slow part and the fitter asks for the same texts at many sizes: the
// advances and kerning of a text are kept per face.
const shaped = new Map();
function shape(text, weight) {
  const key = `${weight >= 600 ? "b" : "r"}|${text}`;
  let s = shaped.get(key);
  if (!s) {
    const f = face(weight);
    const run = f.layout(text);
    s = {
      em: f.unitsPerEm,
      advances: run.glyphs.map((g) => g.advanceWidth),
      kerning: run.positions.reduce((sum, p, i) => sum + p.xAdvance - run.glyphs[i].advanceWidth, 0),
    };
    shaped.set(key, s);
  }
  return s;
}

/** @param {string} text @param {number} size @param {number} weight @returns {number} */
export function notoMeasure(text, size, weight) {
  const s = shape(text, weight);
  const k = size / s.em;
  return s.advances.reduce((sum, a) => sum + Math.round(a * k), 0) + s.kerning * k;
}
