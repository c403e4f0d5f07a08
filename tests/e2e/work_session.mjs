// The work page's window checks and benchmarks share this: the program on a configured
// home under Xvfb, the companion stand-in seeded with the demo user, its bot bound to this
// device and their DM; sign-in as a user types it; and the driver's helpers for clicking,
// typing, waiting, screenshots and real pointer drags (xdotool).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { configuredHome, startCompanion, startProgram, within } from "./harness.mjs";

const E = "element-6066-11e4-a52e-4f735466cecf";

export const seedFor = (machineHash) => ({
  users: [{ id: "100001", username: "demo", password: "demo123456", phone: "13800000001", exp: 60 }],
  bots: [{ id: "300000001", owner_id: "100001", name: "Ostrel", token: "bt-e2e-ostrel", machine_hash: machineHash, device_name: "e2e" }],
  bindings: [{ agent_id: "harrowen/ostrel", machine_hash: machineHash, bot_id: "300000001", uid: "100001" }],
  communities: [{ id: "10000001", name: "演示社区", owner_id: "100001", categories: [{ id: "20000001", name: "文字频道", channels: [{ id: "100000000001", name: "大厅" }] }] }],
  dms: [{ members: ["300000001", "100001"] }],
});

// `prepareHome(userHome)` writes files the program reads at start.
export async function startWorkSession({ binary, buildDir, standinBinary, extraEnv = {}, prepareHome, windowManager, shotPrefix = "work" }) {
  const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-e2e-workpindle-");
  const home = configuredHome();
  const userHome = join(home, "home");
  if (prepareHome) prepareHome(userHome);
  const run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion.url, ...extraEnv }, windowManager });
  const driver = run.driver;
  const shots = join(buildDir, "page-screens");
  mkdirSync(shots, { recursive: true });

  const find = (css) => within(20000, css, async () => (await driver.send("POST", driver.s("/element"), { using: "css selector", value: css }))[E]);
  const click = async (css) => driver.send("POST", driver.s(`/element/${await find(css)}/click`), {});
  const type = async (css, text) => driver.send("POST", driver.s(`/element/${await find(css)}/value`), { text });
  const seen = (css, ms = 30000) => within(ms, css, () => driver.exec("return !!document.querySelector(arguments[0])", [css]));
  const gone = (css, ms = 30000) => within(ms, `${css} gone`, async () => !(await driver.exec("return !!document.querySelector(arguments[0])", [css])));
  const textOf = (css) => driver.exec("return document.querySelector(arguments[0])?.textContent ?? null", [css]);
  const waitText = (css, want, ms = 20000) =>
    within(ms, `${css} ≈ ${want}`, async () => {
      const t = await textOf(css);
      return t !== null && (want instanceof RegExp ? want.test(t) : t.includes(want)) ? t : null;
    });
  // A visible element by its text (the last one when several match), as a selector.
  const byText = (text, sel = "button", ms = 20000) =>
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
  const clickText = async (text, sel) => click(await byText(text, sel));
  const keys = (...values) =>
    driver.send("POST", driver.s("/actions"), { actions: [{ type: "key", id: "k", actions: values.flatMap((v) => [{ type: "keyDown", value: v }, { type: "keyUp", value: v }]) }] });
  const shot = async (name) => {
    await driver.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const png = await driver.send("GET", driver.s("/screenshot"));
    const file = join(shots, `${shotPrefix}-${name}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  };
  const invoke = async (cmd, args = {}) => {
    const r = await driver.call("return await bridge.invoke(arguments[0], arguments[1])", [cmd, args]);
    if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  // Screen position of an element's centre: the window's place plus the page's.
  const centre = async (css) => {
    const win = await driver.send("GET", driver.s("/window/rect"));
    const r = await driver.exec(
      "const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2, window.outerHeight - window.innerHeight];",
      [css],
    );
    return [Math.round(win.x + r[0]), Math.round(win.y + r[2] + r[1])];
  };
  const xdo = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: run.display } });
  // Pointer moves in steps, so GTK and WebKit see a drag start, motion and a drop.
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
  // Files dropped from the GTK drag source onto `css`; `onHold` runs while over. The
  // source lives until the page has read the file list: `until` waits for the page.
  const dropFiles = async (dragSource, paths, css, { onHold, until }) => {
    const src = spawn(dragSource, ["10", "10", ...paths], { env: { ...process.env, DISPLAY: run.display, GDK_BACKEND: "x11" }, stdio: ["ignore", "pipe", "inherit"] });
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

  // Sign-in lands on the supervisor's workbench once that DM is known; only then is a
  // click elsewhere kept.
  const signIn = async () => {
    await seen("[data-testid=signin-account]", 90000);
    const identity = await invoke("get_device_identity");
    await companion.control("POST", "/__control/reset", { seed: seedFor(identity.id) });
    await type("[data-testid=signin-account]", "100001");
    await type("[data-testid=signin-password]", "demo123456");
    if (await driver.exec("return document.querySelector('[data-testid=signin-remember]').checked")) await click("[data-testid=signin-remember]");
    await click("[data-testid=signin-submit]");
    await within(60000, "signed in, on the workbench", async () => !(await driver.exec("return !!document.querySelector('[data-testid=signin]')")) && (await driver.exec("return !!document.querySelector('[data-testid=workbench]')")));
  };
  const openWork = async () => {
    await click("[data-testid=op-work]");
    await seen("[data-testid=work-page]");
    await within(10000, "the workbench gone, 工作 lit", () => driver.exec("return !document.querySelector('[data-testid=workbench]') && document.querySelector('[data-testid=op-work]').classList.contains('op-active')"));
  };
  const cleanup = async () => {
    await run.cleanup();
    companion.process.kill("SIGTERM");
  };
  return { run, driver, home, userHome, companion, find, click, type, seen, gone, textOf, waitText, byText, clickText, keys, shot, invoke, centre, xdo, dragPointer, dropFiles, signIn, openWork, cleanup };
}
