// What the window checks share: steps in the page taken as a user takes them (find, click,
// type, wait for a selector or a text, pick a visible element by its text, screenshots,
// bridge calls), the image provider stand-in on loopback, a home with a video model set,
// and the tally of named checks.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { within } from "./harness.mjs";

const E = "element-6066-11e4-a52e-4f735466cecf";

// Steps on one driver, for checks that run more than one program.
export const find = (driver, css) => within(20000, css, async () => (await driver.send("POST", driver.s("/element"), { using: "css selector", value: css }))[E]);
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
export const seen = (driver, css, ms = 30000) => within(ms, css, () => driver.exec("return !!document.querySelector(arguments[0])", [css]));
export const gone = (driver, css, ms = 30000) => within(ms, `${css} gone`, async () => !(await driver.exec("return !!document.querySelector(arguments[0])", [css])));
export const textOf = (driver, css) => driver.exec("return document.querySelector(arguments[0])?.textContent ?? null", [css]);
// Two frames first, so the picture shows what the last step changed.
export async function screenshot(driver, file) {
  await driver.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const png = await driver.send("GET", driver.s("/screenshot"));
  writeFileSync(file, Buffer.from(png, "base64"));
  return file;
}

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
    attrOf: (css, name) => driver.exec("return document.querySelector(arguments[0])?.getAttribute(arguments[1]) ?? null", [css, name]),
    waitText: (css, want, ms = textMs) =>
      within(ms, `${css} ≈ ${want}`, async () => {
        const t = await textOf(driver, css);
        return t !== null && (want instanceof RegExp ? want.test(t) : t.includes(want)) ? t : null;
      }),
    shot: (name) => screenshot(driver, join(shots, `${shotPrefix}-${name}.png`)),
    invoke: async (cmd, args = {}) => {
      const r = await driver.call("return await bridge.invoke(arguments[0], arguments[1])", [cmd, args]);
      if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
      return r.value;
    },
    keys: (...values) =>
      driver.send("POST", driver.s("/actions"), { actions: [{ type: "key", id: "k", actions: values.flatMap((v) => [{ type: "keyDown", value: v }, { type: "keyUp", value: v }]) }] }),
  };
  // A visible element by its text (the last one when several match), marked so WebDriver
  // can click it as a user would; answers a selector.
  steps.byText = (text, sel = "button", ms = 20000) =>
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
  steps.clickText = async (text, sel) => steps.click(await steps.byText(text, sel));
  return steps;
}

// The image provider stand-in with its control routes, keeping its state in `stateDir`.
export async function startImageProvider(binary, stateDir, what = "provider-standin") {
  mkdirSync(stateDir, { recursive: true });
  const child = spawn(binary, ["--state-dir", stateDir, "--port", "0", "--control"], { stdio: "ignore" });
  await within(10000, what, () => existsSync(join(stateDir, "port")) || null);
  return { process: child, root: `http://127.0.0.1:${readFileSync(join(stateDir, "port"), "utf8").trim()}` };
}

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
  return { prepared, lib, appDir };
}

// Named checks, counted. A failed one is logged, handed to `onFail` (a screenshot, say)
// and, while `fatal` is set, ends the run.
export function checkTally({ fatal = false, onFail } = {}) {
  const tally = {
    passed: 0,
    failed: 0,
    fatal,
    check: async (what, fn) => {
      try {
        await fn();
        tally.passed++;
        console.log(`ok   ${what}`);
      } catch (e) {
        tally.failed++;
        console.log(`FAIL ${what}: ${e.stack ?? e}`);
        try {
          await onFail?.(tally.failed);
        } catch {}
        if (tally.fatal) throw new Error(`cannot go on after: ${what}`);
      }
    },
    finish: () => {
      console.log(`${tally.passed} passed, ${tally.failed} failed`);
      process.exit(tally.failed ? 1 : 0);
    },
  };
  return tally;
}
