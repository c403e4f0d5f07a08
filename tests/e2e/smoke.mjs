// The program under Xvfb with --smoke-test=3 must end by itself with status 0.
//   node smoke.mjs <ostrelai binary>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { startXvfb } from "./harness.mjs";

const [binary] = process.argv.slice(2);
const children = [];
const home = mkdtempSync(join(tmpdir(), "ostrel-smoke-"));
let status = null;
try {
  const display = await startXvfb(children);
  const started = Date.now();
  const program = spawn(binary, ["--smoke-test=3"], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, ".local/share"),
      NO_COLOR: "1",
      GDK_BACKEND: "x11",
    },
    stdio: ["ignore", "inherit", "inherit"],
    detached: true,
  });
  children.push(program);
  const code = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve("timeout"), 30000);
    program.on("exit", (c, signal) => {
      clearTimeout(timer);
      resolve(signal ?? c);
    });
  });
  const seconds = (Date.now() - started) / 1000;
  status = { code, seconds };
} finally {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
  rmSync(home, { recursive: true, force: true });
}
test("the program ends by itself with status 0, after the 3 s it was given", () => {
  assert.ok(status, "no status");
  assert.equal(status.code, 0, `status ${status.code} after ${status.seconds.toFixed(1)} s`);
  assert.ok(status.seconds >= 3, `ended after ${status.seconds.toFixed(1)} s`);
});
