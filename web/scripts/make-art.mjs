// Draws the application's own avatar and window icons (no outside artwork): a dark
// disc with an accent ring and a bright core. Run once; the PNGs are committed.
//   node scripts/make-art.mjs
import { writeFileSync, mkdirSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size, pixel) {
  const raw = Buffer.alloc((size * 4 + 1) * size);
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel((x + 0.5) / size, (y + 0.5) / size);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const mix = (a, b, t) => Math.round(a + (b - a) * t);
const clamp = (v) => Math.max(0, Math.min(1, v));

function avatar(u, v) {
  const dx = u - 0.5, dy = v - 0.5;
  const r = Math.hypot(dx, dy);
  const edge = clamp((0.5 - r) * 60);
  if (edge <= 0) return [0, 0, 0, 0];
  const angle = Math.atan2(dy, dx);
  const t = (angle + Math.PI) / (2 * Math.PI);
  // accent ring from #5865F2 to #8B5CF6
  const ring = clamp(1 - Math.abs(r - 0.36) * 22);
  const core = clamp((0.17 - r) * 30);
  let cr = 0x1e, cg = 0x1f, cb = 0x22;
  cr = mix(cr, mix(0x58, 0x8b, t), ring); cg = mix(cg, mix(0x65, 0x5c, t), ring); cb = mix(cb, mix(0xf2, 0xf6, t), ring);
  cr = mix(cr, 0xf2, core); cg = mix(cg, 0xf3, core); cb = mix(cb, 0xf5, core);
  return [cr, cg, cb, Math.round(255 * edge)];
}

const out = [
  [join(here, "../public/ostrel_avatar.png"), 256],
  [join(here, "../../src/manifest/icons/32x32.png"), 32],
  [join(here, "../../src/manifest/icons/128x128.png"), 128],
  [join(here, "../../src/manifest/icons/128x128@2x.png"), 256],
];
for (const [path, size] of out) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, png(size, avatar));
}
console.log("art written");
