// The Debian package that package_test.mjs made, unpacked into a scratch root with dpkg -x:
// the installed program starts from there under Xvfb with --smoke-test and ends by itself.
//   node package_start.mjs <build dir>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { signalOwnGroup, startXvfb } from "../e2e/harness.mjs";

const buildDir = resolve(process.argv[2]);
const deb = join(buildDir, "package-test", "ostrelai.deb");
const scratch = mkdtempSync(join(tmpdir(), "ostrel-package-start-"));
const children = [];
let ok = false;
try {
  assert.ok(existsSync(deb), `no ${deb}: package_deb makes it`);
  const root = join(scratch, "root");
  execFileSync("dpkg", ["-x", deb, root]);
  const display = await startXvfb(children);
  const home = join(scratch, "home");
  mkdirSync(home);
  const program = spawn(join(root, "usr/bin/ostrelai"), ["--smoke-test=3"], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_CACHE_HOME: join(home, ".cache"),
      NO_COLOR: "1",
      NO_AT_BRIDGE: "1",
      GDK_BACKEND: "x11",
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  children.push(program);
  let stderr = "";
  program.stderr.on("data", (d) => (stderr += d));
  const code = await new Promise((done) => {
    const timer = setTimeout(() => done("timeout"), 90000);
    program.on("exit", (c, signal) => {
      clearTimeout(timer);
      done(signal ?? c);
    });
  });
  assert.equal(code, 0, stderr.slice(-4000));
  // It found the runtime folder the package installed, not the build tree's
  // (the browser-control package is installed from it at the first start).
  const runtime = join(root, "usr/lib/ostrelai/runtime");
  const logs = join(home, ".ostrelai", "logs");
  const logged = existsSync(logs)
    ? readdirSync(logs)
        .map((n) => readFileSync(join(logs, n), "utf8"))
        .join("\n")
    : "";
  assert.ok(
    (stderr + logged).includes(`${runtime}/ostrel-chrome`),
    `no log line names ${runtime}:\n${stderr.slice(-4000)}`,
  );
  ok = true;
  console.log("ok   the installed program starts from the scratch root with --smoke-test and ends by itself");
} catch (e) {
  console.log(`FAIL the installed program starts from the scratch root\n     ${e.stack ?? e}`);
} finally {
  for (const child of children.reverse()) signalOwnGroup(child, "SIGKILL");
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
