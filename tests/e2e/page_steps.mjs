// What the window checks and page benchmarks share: steps in the page taken as a user takes
// them (find, click, type, clear, wait for a selector or a text, pick a visible element by
// its text, pointer presses, real drags and file drops through xdotool, toasts),
// screenshots, shell calls, a home with a video model set, and named checks under
// node:test that may stop the run.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { within, startImageProvider, programTraces, seedMaterialRoot } from "./harness.mjs";

export { startImageProvider };
// The W3C key of an element reference in WebDriver's answers.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const E = ELEMENT;

// Steps on one driver, for checks that run more than one program.
export const find = (driver, css) =>
  within(
    20000,
    css,
    async () => (await driver.send("POST", driver.s("/element"), { using: "css selector", value: css }))[E],
  );
// The page may draw an element anew between finding and using it: then it is found again.
async function onElement(driver, css, action, body) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const id = await find(driver, css);
    try {
      return await driver.send("POST", driver.s(`/element/${id}/${action}`), body);
    } catch (e) {
      if (!String(e?.message).includes("stale element reference") || Date.now() > deadline) throw e;
    }
  }
}
export const click = (driver, css) => onElement(driver, css, "click", {});
export const type = (driver, css, text) => onElement(driver, css, "value", { text });
export const seen = (driver, css, ms = 30000) =>
  within(ms, css, () => driver.exec("return !!document.querySelector(arguments[0])", [css]));
export const gone = (driver, css, ms = 30000) =>
  within(ms, `${css} gone`, async () => !(await driver.exec("return !!document.querySelector(arguments[0])", [css])));
export const textOf = (driver, css) =>
  driver.exec("return document.querySelector(arguments[0])?.textContent ?? null", [css]);
export const waitText = (driver, css, want, ms = 20000) =>
  within(ms, `${css} ≈ ${want}`, async () => {
    const t = await textOf(driver, css);
    return t !== null && (want instanceof RegExp ? want.test(t) : t.includes(want)) ? t : null;
  });
// Two frames first, so the picture shows what the last step changed.
export async function screenshot(driver, file) {
  await driver.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const png = await driver.send("GET", driver.s("/screenshot"));
  writeFileSync(file, Buffer.from(png, "base64"));
  return file;
}
// A visible element by its text (the last one when several match), marked so WebDriver
// can click it as a user would; answers a selector.
export const byText = (driver, text, sel = "button", ms = 20000) =>
  within(ms, `"${text}" in ${sel}`, async () => {
    const id = await driver.exec(
      `const all = [...document.querySelectorAll(arguments[1])].filter((e) => e.offsetParent !== null && e.textContent.trim().includes(arguments[0]));
       if (!all.length) return null;
       const el = all[all.length - 1];
       el.setAttribute('data-e2e', String(Math.random()));
       return el.getAttribute('data-e2e');`,
      [text, sel],
    );
    return id ? `[data-e2e="${id}"]` : null;
  });
export const clickText = async (driver, text, sel) => click(driver, await byText(driver, text, sel));
// The user's own click, as X delivers it to the window under the pointer: the file dialogs
// and the opener answer only input the window sees natively, which WebDriver's clicks are not.
// `text` picks the element among `sel` by its text, as clickText does.
export async function userClick(driver, display, css, { text, sel } = {}) {
  const target = text === undefined ? css : await byText(driver, text, sel);
  await find(driver, target);
  const [x, y] = await pointerSteps(driver, display).centre(target);
  const env = { ...process.env, DISPLAY: display };
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y)], { env });
  execFileSync("xdotool", ["click", "1"], { env });
}
// 粘贴 in the window's own context menu of a text field, as the user chooses it: a real right
// click on the field, then the menu's first item taken with the keys once the menu shows (a
// new window on the display). `onMenu` runs while it is shown (a screenshot).
export async function nativePaste(driver, display, css, { onMenu } = {}) {
  const env = { ...process.env, DISPLAY: display };
  const windows = () => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", ".*"], { env })
        .toString()
        .trim()
        .split("\n")
        .filter(Boolean).length;
    } catch {
      return 0;
    }
  };
  await find(driver, css);
  const before = windows();
  const [x, y] = await pointerSteps(driver, display).centre(css);
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y)], { env });
  execFileSync("xdotool", ["click", "3"], { env });
  await within(10000, "the window's context menu", () => windows() > before, 100);
  await onMenu?.();
  execFileSync("xdotool", ["key", "Down"], { env });
  execFileSync("xdotool", ["key", "Return"], { env });
}
// A click where a toast or a dialog over the element would take a user's: it waits (up to
// 8 s) for the element's centre to be its own. `scroll` brings it into view first.
const UNCOVERED = `const [css, scroll] = arguments; const e = document.querySelector(css); if (!e) return false;
  if (scroll) e.scrollIntoView({ block: "center" }); const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return !!hit && (hit === e || e.contains(hit))`;
export async function clickUncovered(driver, css, { scroll = true } = {}) {
  await find(driver, css);
  await within(8000, `${css} uncovered`, () => driver.exec(UNCOVERED, [css, scroll])).catch(() => undefined);
  // Found again for the click: the page may have drawn it anew while the wait went on.
  return onElement(driver, css, "click", {});
}
// Select all and delete, as a user would: the field's own change handling sees it.
// Types a message into the composer and sends it with Enter, as a user does.
export async function say(driver, text) {
  await click(driver, "[data-testid=editor]");
  await type(driver, "[data-testid=editor]", text);
  await type(driver, "[data-testid=editor]", "\uE007");
}
export const wipe = (driver, css) => type(driver, css, "\uE009a\uE000\uE003");
// Marks the first element under `scope` matching `css` whose text is `label` (or holds it,
// with `contains`; enabled, with `enabled`), so WebDriver can click it where a user would.
let marks = 0;
export async function mark(driver, scope, css, label, { enabled = true, contains = false } = {}) {
  const id = `m${++marks}`;
  await within(20000, `${label} in ${scope}`, () =>
    driver.exec(
      `const [scope, css, label, enabled, contains, id] = arguments;
       for (const root of document.querySelectorAll(scope)) {
         const e = [...root.querySelectorAll(css)].find((x) => (contains ? x.textContent.includes(label) : x.textContent.trim() === label) && !(enabled && x.disabled));
         if (e) { e.setAttribute("data-e2e", id); return true; }
       }
       return false;`,
      [scope, css, label, enabled, contains, id],
    ),
  );
  return `[data-e2e="${id}"]`;
}
// Every text the elements matching `css` showed, kept by an observer of the test: a state the
// page shows for a moment (a retry's count) is seen even when the test's next poll, slowed by
// a loaded machine, comes after it has gone. An element is noted when it comes and each time
// its text changes, so two toasts of the same text count twice.
const WATCH_TEXTS = `const css = arguments[0]; window.__textsSeen = window.__textsSeen || {};
  if (!window.__textsSeen[css]) { const seen = (window.__textsSeen[css] = []); const last = new WeakMap();
    const note = () => { for (const e of document.querySelectorAll(css)) { const t = e.textContent; if (last.get(e) !== t) { last.set(e, t); seen.push(t); } } };
    note(); new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true }); }`;
export const watchTexts = (driver, css) => driver.exec(WATCH_TEXTS, [css]);
export const textsShown = (driver, css) => driver.exec("return (window.__textsSeen || {})[arguments[0]] || []", [css]);
export async function textSeen(driver, css, part, ms = 30000) {
  await watchTexts(driver, css);
  return within(
    ms,
    `${css} showing ${part}`,
    async () => (await textsShown(driver, css)).some((t) => t.includes(part)),
    250,
  ).catch(async (e) => {
    throw new Error(`${e.message}; shown: ${JSON.stringify(await textsShown(driver, css))}`);
  });
}
// Every toast the page showed (toasts leave after 4 s).
const TOAST = "[data-testid=toast] .toast-message";
export const watchToasts = (driver) => watchTexts(driver, TOAST);
export const toastsShown = (driver) => textsShown(driver, TOAST);
export const toastSeen = (driver, part, ms = 30000) => textSeen(driver, TOAST, part, ms);
// The work page opened from the op bar with `steps` (pageSteps): the workbench gone, 工作 lit.
export async function openWorkPage(driver, { click, seen }) {
  await click("[data-testid=op-work]");
  await seen("[data-testid=work-page]");
  await within(10000, "the workbench gone, 工作 lit", () =>
    driver.exec(
      "return !document.querySelector('[data-testid=workbench]') && document.querySelector('[data-testid=op-work]').classList.contains('op-active')",
    ),
  );
}
// The community's first channel (# 大厅) in front after sign-in. The landing on the workbench
// may still come after sign-in on a busy machine; a user who finds it in front clicks 群组
// again (once uncovered, `scroll` as clickUncovered takes it).
export const onFirstChannel = (driver, { scroll = true } = {}) =>
  within(
    60000,
    "the first channel",
    async () => {
      if ((await textOf(driver, "[data-testid=channel-header]")) === "# 大厅") return true;
      await clickUncovered(driver, "[data-testid=op-groups]", { scroll });
      return (await textOf(driver, "[data-testid=channel-header]")) === "# 大厅";
    },
    2000,
  );
// The user settings opened (from the op bar, unless they are open already) at `section`, each
// click once its element is uncovered (`scroll` as clickUncovered takes it).
export async function openSettingsSection(driver, section, { scroll = true } = {}) {
  if (!(await driver.exec("return !!document.querySelector('[data-testid=user-settings]')")))
    await clickUncovered(driver, "[data-testid=op-user]", { scroll });
  await seen(driver, "[data-testid=user-settings]");
  await clickUncovered(driver, `[data-testid=settings-nav-${section}]`, { scroll });
  await seen(driver, `[data-testid=settings-section-${section}]`);
}
// A file's picture loaded in the page through convertFileSrc: the call's answer, its value the
// picture's [width, height].
export const loadPicture = (driver, path) =>
  driver.call(
    `const img = document.createElement('img');
     img.src = shell.convertFileSrc(arguments[0]);
     document.body.appendChild(img);
     await new Promise((ok, no) => { img.onload = ok; img.onerror = () => no('the picture did not load'); });
     return [img.naturalWidth, img.naturalHeight];`,
    [path],
  );
// The ticket card whose title holds `title`, as {state, text, id}; null while there is none.
export const ticketCard = (driver, title) =>
  driver.exec(
    "const c = [...document.querySelectorAll('[data-testid=ticket-card]')].find((x) => x.querySelector('.ticket-title-text')?.textContent.includes(arguments[0])); return c ? { state: c.dataset.state, text: c.textContent, id: c.dataset.ticketId } : null;",
    [title],
  );
// The button `label` of the ticket card whose title holds `title`, once it is enabled, clicked.
export const pressCardButton = (driver, title, label) =>
  within(20000, `${label} on ${title}`, () =>
    driver.exec(
      "const c = [...document.querySelectorAll('[data-testid=ticket-card]')].find((x) => x.querySelector('.ticket-title-text')?.textContent.includes(arguments[0])); const b = c && [...c.querySelectorAll('.ticket-actions button')].find((x) => x.textContent.trim() === arguments[1] && !x.disabled); if (!b) return false; b.click(); return true;",
      [title, label],
    ),
  );
// A button by its visible text inside `scope`, once it is enabled, clicked in the page.
export const pressButton = (driver, scope, text) =>
  within(20000, `the button ${text}`, () =>
    driver.exec(
      "const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => x.textContent.trim() === arguments[1] && !x.disabled); if (!b) return false; b.click(); return true;",
      [scope, text],
    ),
  );
// A WebDriver pointer press with `button` (0 left, 2 right) at `x`, `y` from the element's
// centre; `scroll` brings the element into view first.
export async function press(driver, css, button, { x = 0, y = 0, scroll = false } = {}) {
  const el = await find(driver, css);
  if (scroll) await driver.exec("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", [css]);
  await driver.send("POST", driver.s("/actions"), {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: { [E]: el }, x, y },
          { type: "pointerDown", button },
          { type: "pointerUp", button },
        ],
      },
    ],
  });
  await driver.send("DELETE", driver.s("/actions")).catch(() => undefined);
}
export const rightClick = (driver, css, options) => press(driver, css, 2, options);
// A command's answer, or its error thrown.
export async function invoke(driver, cmd, args = {}) {
  const r = await driver.call("return await shell.invoke(arguments[0], arguments[1])", [cmd, args]);
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}
// A driver that is always the one `get()` answers: steps bound to it follow a restarted
// program.
export const liveDriver = (get) => ({
  send: (...a) => get().send(...a),
  s: (path) => get().s(path),
  exec: (...a) => get().exec(...a),
  call: (...a) => get().call(...a),
});

// The same steps bound to one driver, with more. Screenshots land in `shots` as
// `<shotPrefix>-<name>.png`; `textMs` is how long a text wait lasts unless told.
export function pageSteps(driver, { shots, shotPrefix, textMs = 20000 } = {}) {
  const steps = {
    find: (css) => find(driver, css),
    click: (css) => click(driver, css),
    type: (css, text) => type(driver, css, text),
    seen: (css, ms) => seen(driver, css, ms),
    gone: (css, ms) => gone(driver, css, ms),
    textOf: (css) => textOf(driver, css),
    // As a user clears a field: WebDriver's own clear sets the value behind the page's
    // back, and a controlled field can put its old text back before the next keys land.
    clear: (css) => wipe(driver, css),
    attrOf: (css, name) =>
      driver.exec("return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null", [css, name]),
    waitText: (css, want, ms = textMs) => waitText(driver, css, want, ms),
    shot: (name) => screenshot(driver, join(shots, `${shotPrefix}-${name}.png`)),
    invoke: (cmd, args) => invoke(driver, cmd, args),
    keys: (...values) =>
      driver.send("POST", driver.s("/actions"), {
        actions: [
          {
            type: "key",
            id: "k",
            actions: values.flatMap((v) => [
              { type: "keyDown", value: v },
              { type: "keyUp", value: v },
            ]),
          },
        ],
      }),
    byText: (text, sel, ms) => byText(driver, text, sel, ms),
    clickText: (text, sel) => clickText(driver, text, sel),
  };
  return steps;
}

// Real pointer work on the program's display through xdotool: an element's centre on the
// screen (the window's place plus the page's), drags moved in steps so GTK and WebKit see
// a start, motion and a drop, and files dropped from the GTK drag source (`dragSource`),
// which lives until the page has read the file list: `until` waits for the page.
export function pointerSteps(driver, display) {
  const centre = async (css) => {
    const win = await driver.send("GET", driver.s("/window/rect"));
    const r = await driver.exec(
      "const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2, window.outerHeight - window.innerHeight];",
      [css],
    );
    return [Math.round(win.x + r[0]), Math.round(win.y + r[2] + r[1])];
  };
  const xdo = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString();
  const dragPointer = async (from, to, { release = true, onHold } = {}) => {
    xdo("mousemove", "--sync", String(from[0]), String(from[1]));
    xdo("mousedown", "1");
    const steps = 12;
    for (let i = 1; i <= steps; i++) {
      const x = Math.round(from[0] + ((to[0] - from[0]) * i) / steps);
      const y = Math.round(from[1] + ((to[1] - from[1]) * i) / steps);
      xdo("mousemove", "--sync", String(x), String(y));
      await driver.call("await new Promise((r) => requestAnimationFrame(r))");
    }
    if (onHold) await onHold();
    if (release) xdo("mouseup", "1");
  };
  const dropFiles = async (dragSource, paths, css, { onHold, until }) => {
    const src = spawn(dragSource, ["10", "10", ...paths], {
      env: { ...process.env, DISPLAY: display, GDK_BACKEND: "x11" },
      stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      await new Promise((ok, fail) => {
        src.stdout.on("data", (d) => String(d).includes("ready") && ok());
        src.on("exit", (c) => fail(new Error(`drag source ended ${c}`)));
      });
      await dragPointer([50, 50], await centre(css), { onHold });
      await until();
    } finally {
      src.kill();
    }
  };
  return { centre, xdo, dragPointer, dropFiles };
}

// Takes a path in a GTK file chooser as a user does: `first` keys (Alt+Home, say), Ctrl+L,
// the path over whatever the location bar holds, Return. Under load GTK can take the first
// keys before its location bar is realized and drop them (a path without its leading "/"),
// so while the chooser is still open the step is made again; `isOpen` tells. `takesKeys`
// waits until the chooser takes keys (dialogKeys in the harness).
export async function takeInChooser(xdo, path, { isOpen, first = [], shot, takesKeys }) {
  // The chooser takes no key until it has waited (greyed), as the log tells.
  await takesKeys?.();
  for (let attempt = 1; ; attempt++) {
    for (const keys of first) xdo("key", "--clearmodifiers", keys);
    xdo("key", "--clearmodifiers", "ctrl+l");
    xdo("key", "--clearmodifiers", "ctrl+a");
    xdo("type", "--delay", "20", path);
    shot?.(attempt);
    xdo("key", "Return");
    try {
      return await within(20000, "the chooser closed", () => !isOpen());
    } catch (e) {
      if (attempt === 3 || !isOpen()) throw e;
    }
  }
}

// A failure between the checks, reported as one of them, so the run still cleans up.
export const runFailed = (e) =>
  test("the steps between the checks", () => {
    throw e;
  });

// A fresh home whose video model points at the image provider stand-in, with an empty
// incoming folder in its material root.
export function designHome() {
  const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
  const lib = join(prepared, "lib");
  const appDir = join(prepared, "home", ".ostrelai");
  mkdirSync(join(lib, "incoming"), { recursive: true });
  mkdirSync(appDir, { recursive: true });
  writeFileSync(
    join(appDir, "video.json"),
    JSON.stringify({ models: [{ provider: "minimax", model: "video-01", name: "视频", apiKey: "sk-e2e-key" }] }),
  );
  // The root as the user picked it in an earlier run: the page cannot name one itself.
  seedMaterialRoot(prepared, lib);
  return { prepared, lib, appDir };
}

// Named checks under node:test. A failed one is handed to `onFail` (a screenshot, say)
// and, while `fatal` is set, the checks after it are skipped: they cannot go on.
export function checkTally({ fatal = false, onFail } = {}) {
  let failed = 0;
  let stoppedAt = null;
  const tally = {
    fatal,
    get failed() {
      return failed;
    },
    // A failure a caller counts itself, outside the checks, still fails the run.
    set failed(n) {
      if (n > failed) runFailed(new Error("a failure counted outside the checks"));
      failed = n;
    },
    check: (what, fn) =>
      test(what, stoppedAt ? { skip: `cannot go on after: ${stoppedAt}` } : {}, async () => {
        try {
          await fn();
        } catch (e) {
          failed++;
          if (tally.fatal) stoppedAt = what;
          if (String(e?.message).includes("invalid session id") && !tally.traced) {
            tally.traced = true;
            console.log(`the window is gone; what the program left:\n${programTraces()}`);
          }
          try {
            await onFail?.(failed);
          } catch {}
          throw e;
        }
      }),
    // node:test reports and sets the exit status; kept for the callers that end with it.
    finish: () => undefined,
  };
  return tally;
}

// For a page script of a dialog check: `__note(what)` gives the two handlers that note what a
// call of the page's was answered in `__asked` (read once the dialog closed), `__sh` is the
// shell, and `__save()` asks a save dialog and writes the page's content wherever it answers.
export const SAVE_NOTES = `window.__asked = [];
    window.__sh = window.__SHELL_INTERNALS__;
    window.__note = (what) => [
      (v) => window.__asked.push([what, v === undefined ? "ok" : v]),
      (e) => window.__asked.push([what, String(e)]),
    ];
    window.__save = () => window.__sh.invoke("plugin:dialog|save", { options: { purpose: "chat_export", suggestedName: "chat.txt" } })
      .then((path) => path === null ? null : window.__sh.invoke("write_file", { path, content: "页面的内容" }).then(() => path))
      .then(...window.__note("save"));`;
