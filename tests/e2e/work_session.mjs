// The work page's window checks and benchmarks share this: the program on a configured
// home under Xvfb, the companion stand-in seeded with the demo user, its bot bound to this
// device and their DM; sign-in as a user types it; and the driver's helpers for clicking,
// typing, waiting, screenshots and real pointer drags (xdotool).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { configuredHome, startCompanion, startProgram, within } from "./harness.mjs";
import { pageSteps } from "./page_steps.mjs";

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

  const steps = pageSteps(driver, { shots, shotPrefix });
  const { click, type, seen, invoke } = steps;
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
  return { run, driver, home, userHome, companion, ...steps, centre, xdo, dragPointer, dropFiles, signIn, openWork, cleanup };
}
