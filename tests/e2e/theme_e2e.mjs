// End to end: 主题 in the real window under Xvfb. With 浅色 the sign-in screen, the 消息 page
// and a dialog are light, measured on the window's own screenshots against the same screens in
// 深色; the choice is on the page before its first screen after a restart; 系统 follows the
// desktop's preference as GTK hands it to the engine, from the window's first frame on; and
// Tab onto a dialog's button rings it in each theme's own focus colour, a pointer press in
// none. Screenshots of both themes go under <build>/page-screens/.
//   node theme_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { signalOwnGroup, startCompanion, startModel, startProgram, within } from "./harness.mjs";
import { byText, checkTally, click, clickUncovered, rightClick, screenshot, seen } from "./page_steps.mjs";
import { FRIEND_DM, deepseekAt, friendDmSeed, firstRun, onWorkbench, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const provider = await startModel(buildDir, ["fake-chat"]);
const DM = FRIEND_DM;
const seedFor = (machineHash) => friendDmSeed(machineHash, { providers: [deepseekAt(provider.base)] });
const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-theme-e2e-");

// The mean brightness (0..255) of a window screenshot, or of one rectangle of it.
function decodePng(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let type = 0;
  const data = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const kind = buf.toString("latin1", pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + len);
    if (kind === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, "8-bit screenshot");
      type = body[9];
    } else if (kind === "IDAT") data.push(body);
    pos += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * bpp;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? px[y * stride + x - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? px[(y - 1) * stride + x - bpp] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      px[y * stride + x] = (line[x] + predictor) & 255;
    }
  }
  return { width, height, bpp, px };
}

function brightness(file, rect) {
  const { width, height, bpp, px } = decodePng(readFileSync(file));
  const r = rect ?? { left: 0, top: 0, right: width, bottom: height };
  let sum = 0;
  let n = 0;
  for (let y = Math.max(0, Math.floor(r.top)); y < Math.min(height, Math.ceil(r.bottom)); y++)
    for (let x = Math.max(0, Math.floor(r.left)); x < Math.min(width, Math.ceil(r.right)); x++) {
      const i = (y * width + x) * bpp;
      sum += (px[i] + px[i + 1] + px[i + 2]) / 3;
      n++;
    }
  return sum / n;
}

// The pixels of one rectangle, to tell whether anything in it changed.
function pixelsOf(file, r) {
  const { width, bpp, px } = decodePng(readFileSync(file));
  const out = [];
  for (let y = Math.floor(r.top) - 4; y < Math.ceil(r.bottom) + 4; y++)
    out.push(px.subarray((y * width + Math.floor(r.left) - 4) * bpp, (y * width + Math.ceil(r.right) + 4) * bpp));
  return Buffer.concat(out);
}

// Every frame of the screen from before the program starts: small raw frames to measure, and
// larger pictures of the same frames in `dir` (frame-0001.png …) to look at. `start` is
// `onDisplay` of startProgram: it resolves once the first frame, of the empty screen, is in.
const FRAME = { width: 160, height: 100 };
function frameRecorder(dir) {
  const frames = [];
  let child;
  let exited;
  return {
    frames,
    start: (display) =>
      new Promise((resolve, reject) => {
        child = spawn(
          "ffmpeg",
          [
            ...["-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", "25"],
            ...["-video_size", "1600x1000", "-i", display],
            ...[
              "-filter_complex",
              `[0]split[m][s];[m]scale=${FRAME.width}:${FRAME.height}:flags=area[m2];[s]scale=800:500[s2]`,
            ],
            ...["-map", "[m2]", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
            ...["-map", "[s2]", join(dir, "frame-%04d.png")],
          ],
          { stdio: ["ignore", "pipe", "inherit"], detached: true },
        );
        exited = new Promise((r) => child.once("exit", r));
        const size = FRAME.width * FRAME.height * 3;
        let pending = Buffer.alloc(0);
        child.stdout.on("data", (d) => {
          pending = Buffer.concat([pending, d]);
          while (pending.length >= size) {
            frames.push(pending.subarray(0, size));
            pending = pending.subarray(size);
          }
          if (frames.length) resolve(child);
        });
        child.on("error", reject);
        child.on("exit", (code) => reject(new Error(`the frame recorder ended early (${code})`)));
      }),
    stop: async () => {
      if (!child) return;
      signalOwnGroup(child, "SIGTERM");
      await exited;
    },
  };
}

// The share of a frame the window covers (anything brighter than the empty black screen),
// and the share of that which is light.
function frameLook(frame) {
  let shown = 0;
  let light = 0;
  for (let i = 0; i < frame.length; i += 3) {
    const v = (frame[i] + frame[i + 1] + frame[i + 2]) / 3;
    if (v > 8) shown++;
    if (v > 170) light++;
  }
  const all = frame.length / 3;
  return { shown: shown / all, light: shown ? light / shown : 0 };
}

const rectOf = (driver, css) =>
  driver.exec(
    "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }",
    [css],
  );
const themeOf = (driver) => driver.exec("return document.documentElement.dataset.theme ?? null");
const shot = (driver, name) => screenshot(driver, join(shots, `e2e-theme-${name}.png`));

// The theme's focus colour as the page resolves it, as [r, g, b].
const focusColour = async (driver) =>
  (
    await driver.exec(
      "const p = document.createElement('div'); p.style.color = 'var(--focus)'; document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return c",
    )
  )
    .match(/\d+/g)
    .slice(0, 3)
    .map(Number);

// The sides of a rectangle with the colour just outside it (1 to 6 pixels out, at the
// side's middle and its quarters), as the 2-pixel outline 2 pixels out draws it.
function ringSides(file, r, [cr, cg, cb]) {
  const { width, height, bpp, px } = decodePng(readFileSync(file));
  const near = (x, y) => {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const i = (y * width + x) * bpp;
    return Math.max(Math.abs(px[i] - cr), Math.abs(px[i + 1] - cg), Math.abs(px[i + 2] - cb)) <= 10;
  };
  const along = (a, b) => [0.25, 0.5, 0.75].map((f) => Math.round(a + (b - a) * f));
  const out = [1, 2, 3, 4, 5, 6];
  const sides = {
    top: along(r.left, r.right).map((x) => out.map((k) => [x, Math.floor(r.top) - k])),
    right: along(r.top, r.bottom).map((y) => out.map((k) => [Math.ceil(r.right) - 1 + k, y])),
    bottom: along(r.left, r.right).map((x) => out.map((k) => [x, Math.ceil(r.bottom) - 1 + k])),
    left: along(r.top, r.bottom).map((y) => out.map((k) => [Math.floor(r.left) - k, y])),
  };
  return Object.entries(sides)
    .filter(([, probes]) => probes.every((line) => line.some(([x, y]) => near(x, y))))
    .map(([side]) => side);
}

let run;
const tally = checkTally({
  fatal: true,
  onFail: async (n) => run && shot(run.driver, `failed-${n}`).catch(() => undefined),
});
const { check } = tally;
const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-theme-"));
const env = { PINDLE_API: companion.url, GTK_THEME: "Adwaita" };
const start = async (extra = {}) => {
  run = await startProgram({
    binary,
    buildDir,
    keepHome: home,
    extraEnv: { ...env, ...extra },
  });
  return run.driver;
};

const chooseTheme = async (d, label) => {
  if (!(await d.exec("return !!document.querySelector('[data-testid=user-settings]')")))
    await clickUncovered(d, "[data-testid=op-user]");
  await seen(d, "[data-testid=user-settings]");
  await clickUncovered(d, "[data-testid=settings-nav-appearance]");
  await click(d, await byText(d, label, "[data-testid=user-settings] button.choice"));
};
const closeSettings = async (d) => {
  await click(d, "[data-testid=settings-close]");
  await within(10000, "settings closed", async () =>
    d.exec("return !document.querySelector('[data-testid=user-settings]')"),
  );
};
const toMessages = async (d) => {
  await click(d, "[data-testid=op-messages]");
  await seen(d, "[data-testid=dm-list]");
  await click(d, DM);
  await within(15000, "the DM history", () =>
    d.exec(
      "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes('周末见？'))",
    ),
  );
};
const openExport = async (d) => {
  await rightClick(d, DM);
  await seen(d, "[data-testid=context-menu]");
  await d.exec(
    "[...document.querySelectorAll('[data-testid=context-menu] .menu-item')].find((b) => b.textContent === '导出聊天记录').click()",
  );
  await seen(d, "[data-testid=export-dialog]");
};
const closeExport = async (d) => {
  await click(d, await byText(d, "取消", "[data-testid=export-dialog] button"));
  await within(10000, "the export dialog closed", async () =>
    d.exec("return !document.querySelector('[data-testid=export-dialog]')"),
  );
};

// Tab onto 确认导出 in the export dialog, after a pointer press on it: the press leaves the
// button as it was, the Tab rings it in the theme's focus colour (`--focus`).
const focusRing = async (d, look) => {
  await openExport(d);
  const confirm = "[data-testid=export-confirm]";
  const r = await rectOf(d, confirm);
  const colour = await focusColour(d);
  const unfocused = await shot(d, `export-unfocused-${look}`);
  const before = pixelsOf(unfocused, r);
  assert.deepEqual(ringSides(unfocused, r, colour), [], "a ring in the focus colour before any focus");
  // A pointer pressed on the button and let go beside it: no click, and no ring.
  const el = await d.exec("return document.querySelector(arguments[0])", [confirm]);
  const origin = Object.keys(el).find((k) => k.startsWith("element-"));
  await d.send("POST", d.s("/actions"), {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          {
            type: "pointerMove",
            duration: 0,
            origin: { [origin]: el[origin] },
            x: 0,
            y: 0,
          },
          { type: "pointerDown", button: 0 },
          {
            type: "pointerMove",
            duration: 0,
            origin: "viewport",
            x: Math.round(r.left) - 60,
            y: Math.round(r.top) - 40,
          },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  assert.equal(await d.exec("return document.querySelector(arguments[0]).matches(':focus-visible')", [confirm]), false);
  const pressed = await shot(d, `export-pressed-${look}`);
  assert.ok(pixelsOf(pressed, r).equals(before), "a pointer press left a ring");
  assert.deepEqual(ringSides(pressed, r, colour), [], "a pointer press left the focus colour round the button");
  // Tab from the dialog until the button holds the focus, as a user would.
  await within(10000, "确认导出 focused by Tab", async () => {
    await d.send("POST", d.s("/actions"), {
      actions: [
        {
          type: "key",
          id: "kb",
          actions: [
            { type: "keyDown", value: "\uE004" },
            { type: "keyUp", value: "\uE004" },
          ],
        },
      ],
    });
    return d.exec("return document.activeElement === document.querySelector(arguments[0])", [confirm]);
  });
  assert.equal(await d.exec("return document.querySelector(arguments[0]).matches(':focus-visible')", [confirm]), true);
  const focused = await shot(d, `export-focused-${look}`);
  assert.ok(!before.equals(pixelsOf(focused, r)), "the focused 确认导出 looks the same as before");
  // The ring is the theme's own, not the engine's: the focus colour on every side.
  assert.deepEqual(ringSides(focused, r, colour), ["top", "right", "bottom", "left"], `no ${colour} ring`);
  await closeExport(d);
  return colour;
};

const dark = {};
const light = {};
try {
  let d = await start();
  await check("深色, the first start: sign-in, 消息 and the export dialog drawn dark", async () => {
    await seen(d, "[data-testid=firstrun]");
    assert.equal(await themeOf(d), "dark");
    dark.firstrun = brightness(await shot(d, "dark-firstrun"));
    await seedDevice(d, companion, seedFor);
    await firstRun(d);
    await seen(d, "[data-testid=signin-account]", 120000);
    dark.signin = brightness(await shot(d, "dark-signin"));
    await submitSignIn(d, { remember: true });
    await onWorkbench(d);
    await shot(d, "dark-workbench");
    await toMessages(d);
    dark.messages = brightness(await shot(d, "dark-messages"));
    await openExport(d);
    dark.dialog = brightness(await shot(d, "dark-export"), await rectOf(d, "[data-testid=export-dialog]"));
    await closeExport(d);
    for (const [k, v] of Object.entries(dark)) assert.ok(v < 80, `${k} ${v.toFixed(0)} is not dark`);
  });

  let darkRing;
  await check("Tab onto 确认导出 rings it in 深色's focus colour; a pointer press on it leaves none", async () => {
    darkRing = await focusRing(d, "dark");
  });

  await check("浅色: the window turns light at once, 消息 and a dialog well above the dark ones", async () => {
    await chooseTheme(d, "浅色");
    await within(10000, "data-theme light", async () => (await themeOf(d)) === "light");
    light.settings = brightness(await shot(d, "light-settings"), await rectOf(d, "[data-testid=user-settings]"));
    await closeSettings(d);
    await toMessages(d);
    light.messages = brightness(await shot(d, "light-messages"));
    await openExport(d);
    light.dialog = brightness(await shot(d, "light-export"), await rectOf(d, "[data-testid=export-dialog]"));
    await closeExport(d);
    assert.ok(light.messages > dark.messages + 100, `消息 ${light.messages.toFixed(0)} vs ${dark.messages.toFixed(0)}`);
    assert.ok(light.dialog > dark.dialog + 100, `dialog ${light.dialog.toFixed(0)} vs ${dark.dialog.toFixed(0)}`);
    assert.ok(light.settings > 170, `settings ${light.settings.toFixed(0)}`);
  });

  await check("浅色: Tab onto 确认导出 rings it in 浅色's own focus colour; a pointer press none", async () => {
    await toMessages(d);
    const lightRing = await focusRing(d, "light");
    assert.notDeepEqual(lightRing, darkRing, "浅色 rings in 深色's focus colour");
  });

  await check("浅色 is kept: after a restart the first screen is light from its first frame", async () => {
    // The native side reads the drawn theme at the next start, for the window's background
    // before the page has drawn.
    const look = join(home, "home", ".ostrelai", "window-look.json");
    await within(20000, "the drawn theme kept for the native side", () =>
      /"theme":\s*"light"/.test(readFileSync(look, "utf8")),
    );
    await run.cleanup({ keep: true });
    d = await start();
    // The theme is on the document as soon as the first screen is: it is set before the
    // entry module renders anything.
    await within(60000, "the first screen", async () => d.exec("return !!document.querySelector('#root > *')"));
    assert.equal(await themeOf(d), "light");
    await seen(d, "[data-testid=signin-account]", 60000);
    const first = brightness(await shot(d, "light-signin"));
    assert.ok(first > dark.signin + 100, `the sign-in screen ${first.toFixed(0)} vs ${dark.signin.toFixed(0)}`);
    // The account and password were remembered: signing in is one press.
    await click(d, "[data-testid=signin-submit]");
    await onWorkbench(d, 60000);
    await shot(d, "light-workbench");
  });

  await check("系统 after a light run follows a dark desktop from the window's first frame", async () => {
    await chooseTheme(d, "系统");
    // This desktop is light (GTK_THEME=Adwaita): the run drew light to its end.
    await within(10000, "系统 on a light desktop", async () => (await themeOf(d)) === "light");
    await closeSettings(d);
    const look = join(home, "home", ".ostrelai", "window-look.json");
    await within(20000, "the drawn theme kept as following the desktop", () =>
      /"system":\s*true/.test(readFileSync(look, "utf8")),
    );
    await run.cleanup({ keep: true });
    const pictures = mkdtempSync(join(tmpdir(), "ostrel-e2e-theme-frames-"));
    const recorder = frameRecorder(pictures);
    try {
      run = await startProgram({
        binary,
        buildDir,
        keepHome: home,
        extraEnv: { ...env, GTK_THEME: "Adwaita:dark" },
        onDisplay: recorder.start,
      });
      d = run.driver;
      await within(60000, "the page", async () => d.exec("return !!document.querySelector('#root > *')"));
      assert.equal(await d.exec("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
      assert.equal(await themeOf(d), "dark");
      await seen(d, "[data-testid=workbench], [data-testid=signin-account]", 60000);
      const shown = brightness(await shot(d, "system-dark"));
      assert.ok(shown < 80, `a dark desktop drew ${shown.toFixed(0)}`);
      // A few frames more, so the recorder has caught up with the page as drawn.
      const drawn = recorder.frames.length;
      await within(30000, "frames after the page", () => recorder.frames.length >= drawn + 5);
      await recorder.stop();
      const looks = recorder.frames.map(frameLook);
      const first = looks.findIndex((l) => l.shown > 0.3);
      assert.ok(first > 0, `the recorder saw the window open (${looks.length} frames)`);
      // The first frames of the window and the first the page drew, to look at.
      const picture = (i, name) =>
        copyFileSync(
          join(pictures, `frame-${String(i + 1).padStart(4, "0")}.png`),
          join(shots, `e2e-theme-system-dark-${name}.png`),
        );
      for (let k = 0; k < 4 && first + k < looks.length; k++) picture(first + k, `frame-${k}`);
      const painted = recorder.frames.findIndex((f, i) => i > first && !f.equals(recorder.frames[first]));
      if (painted > 0) picture(painted, "frame-page");
      const light = looks.map((l, i) => ({ i, ...l })).filter((l) => l.light > 0.2);
      assert.deepEqual(
        light.map((l) => `frame ${l.i - first}: ${(l.light * 100).toFixed(0)}% light`),
        [],
        "a light frame before the dark page",
      );
    } finally {
      await recorder.stop();
      rmSync(pictures, { recursive: true, force: true });
    }
  });
} finally {
  await run?.cleanup();
  await companion.stop();
  provider.stop();
}
