// The program under Xvfb with --smoke-test=3 must end by itself with status 0.
//   node smoke.mjs <ostrelai binary>
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startXvfb } from "./harness.mjs";

const [binary] = process.argv.slice(2);
const children = [];
const home = mkdtempSync(join(tmpdir(), "ostrel-smoke-"));
let status = 1;
try {
  const display = await startXvfb(children);
  const started = Date.now();
  const program = spawn(binary, ["--smoke-test=3"], {
    env: { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, ".local/share"), NO_COLOR: "1", GDK_BACKEND: "x11" },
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
  console.log(`smoke: status ${code} after ${seconds.toFixed(1)} s`);
  status = code === 0 && seconds >= 3 ? 0 : 1;
} finally {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
  rmSync(home, { recursive: true, force: true });
}
console.log(status === 0 ? "1 passed, 0 failed" : "0 passed, 1 failed");
process.exit(status);
