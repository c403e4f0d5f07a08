// SIGTERM, SIGINT and SIGHUP to the program run its normal exit: the daemon (the stand-in)
// is stopped, the instance lock is free, the exit's last line is in the log, status 0. A
// second signal while the clean-up hangs ends the program at once, still with status 0.
//   node signal_exit.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startXvfb, within } from "./harness.mjs";

const [binary, buildDir] = process.argv.slice(2);
const standin = join(buildDir, "runtime", "brindlex", "linux", "brindlex");
const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}\n     ${e.stack ?? e}`);
  }
}

const config = `schema_version = 3

[agents.ostrel]
channels = ["cli"]
risk_profile = "ostrel"
model_provider = "minimax.ostrel"

[risk_profiles.ostrel]
level = "full"
auto_approve = ["send_message_to_peer"]

[providers.models.minimax.ostrel]
uri = "https://api.example/v1"
model = "m1"
api_key = "sk-test-123456"
`;

function readLog(home) {
  const dir = join(home, ".ostrelai", "logs");
  if (!existsSync(dir)) return "";
  return readdirSync(dir)
    .filter((n) => n.startsWith("ostrelai"))
    .map((n) => readFileSync(join(dir, n), "utf8"))
    .join("\n");
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// The daemon the program started, once the program has reached its HTTP API (it is then
// listening, its signal handling in place): the stand-in's record names its pid.
function daemonPid(record) {
  if (!existsSync(record)) return undefined;
  const entries = readFileSync(record, "utf8").split("\n").filter((l) => l.endsWith("}")).map((l) => JSON.parse(l));
  const started = entries.find((e) => e.kind === "daemon-start");
  if (!started || !entries.some((e) => e.kind === "http" && e.pid === started.pid)) return undefined;
  return started.pid;
}

function recorded(record, kind) {
  if (!existsSync(record)) return false;
  return readFileSync(record, "utf8").split("\n").some((l) => l.endsWith("}") && JSON.parse(l).kind === kind);
}

function lockIsFree(home) {
  try {
    execFileSync("flock", ["-n", join(home, ".ostrelai", "ostrelai.lock"), "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Starts the program with the daemon configured; resolves once the daemon listens.
async function startWithDaemon(display, scenario) {
  const home = mkdtempSync(join(tmpdir(), "ostrel-signal-"));
  mkdirSync(join(home, ".ostrelai", "config"), { recursive: true, mode: 0o700 });
  writeFileSync(join(home, ".ostrelai", "config", "config.toml"), config);
  const record = join(home, "standin-record.jsonl");
  const program = spawn(binary, [], {
    env: {
      ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache"), NO_COLOR: "1",
      NO_AT_BRIDGE: "1", GDK_BACKEND: "x11", OSTRELAI_BRINDLEX: standin, BRINDLEX_STANDIN_RECORD: record,
      ...(scenario ? { BRINDLEX_STANDIN_SCENARIO: scenario } : {}),
    },
    stdio: ["ignore", "ignore", "inherit"],
    detached: true,
  });
  const exited = new Promise((resolve) => program.on("exit", (code, signal) => resolve({ code, signal })));
  const daemon = await within(60000, "the daemon to listen", () => daemonPid(record), 50);
  return { home, record, program, exited, daemon };
}

const children = [];
try {
  const display = await startXvfb(children);

  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    await check(`${signal} stops the daemon, frees the lock and ends with status 0`, async () => {
      const run = await startWithDaemon(display);
      children.push(run.program);
      try {
        assert.equal(lockIsFree(run.home), false, "the running program holds the instance lock");
        assert.ok(alive(run.daemon));
        run.program.kill(signal);
        const { code, signal: killedBy } = await run.exited;
        assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
        assert.equal(alive(run.daemon), false, `daemon ${run.daemon} outlived the program`);
        assert.ok(recorded(run.record, "signal"), "the daemon was not asked to stop");
        assert.equal(lockIsFree(run.home), true, "the instance lock is still held");
        const log = readLog(run.home);
        assert.match(log, new RegExp(`exit_app: 退出进程（收到信号 ${signal}）`));
        assert.match(log, /退出清理完成（\d+ms），退出进程/);
      } finally {
        rmSync(run.home, { recursive: true, force: true });
      }
    });
  }

  await check("a second signal while the daemon will not stop ends the program at once", async () => {
    const run = await startWithDaemon(display, "daemon.shutdown=ignore;daemon.sigterm=ignore");
    children.push(run.program);
    try {
      run.program.kill("SIGTERM");
      // The clean-up now waits for a daemon that ignores its SIGTERM.
      await within(30000, "the daemon to be asked to stop", () => recorded(run.record, "signal"), 20);
      run.program.kill("SIGTERM");
      const { code, signal: killedBy } = await run.exited;
      assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
      const log = readLog(run.home);
      assert.match(log, /退出中再次收到信号 SIGTERM，强制退出进程/);
      assert.doesNotMatch(log, /退出清理完成（\d+ms），退出进程/);
    } finally {
      // A daemon that ignores SIGTERM outlives a forced exit: that is what forcing means.
      for (const pid of [-run.program.pid, run.daemon]) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {}
      }
      rmSync(run.home, { recursive: true, force: true });
    }
  });
} finally {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
}

const failed = results.filter(([, ok]) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
