// SIGTERM, SIGINT and SIGHUP to the program run its normal exit: the daemon (the stand-in)
// and the browser bridge are stopped, the instance lock is free, the exit's last line is in
// the log, status 0. A bridge left by a killed run is retired at the next start. A
// second signal while the clean-up hangs ends the program at once, still with status 0. A
// monitor check still running at exit is ended and does not hold up the daemon's stop.
//   node signal_exit.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { processAlive as alive, programLog, startXvfb, within } from "./harness.mjs";
import { checkTally } from "./page_steps.mjs";
import { liveDescendants } from "./descendants.mjs";

const [binary, buildDir] = process.argv.slice(2);
const standin = resolve(buildDir, "runtime", "brindlex", "linux", "brindlex");
const children = [];
const { check } = checkTally();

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

const readLog = (home) => programLog(join(home, ".ostrelai", "logs"));

// The daemon the program started, once the program has found it ready and paired.
function daemonPid(home) {
  const log = readLog(home);
  if (!log.includes("网关已配对")) return undefined;
  const m = log.match(/ensure_gateway_running: 运行时已就绪 port=\d+ pid=Some\((\d+)\)/);
  return m ? Number(m[1]) : undefined;
}

// The web views' helper processes may still write their caches for a moment after the
// program ended: end them with the program's group, then remove the home once it holds still.
async function removeHome(run) {
  try {
    process.kill(-run.program.pid, "SIGKILL");
  } catch {}
  await within(
    30000,
    `removing ${run.home}`,
    () => {
      rmSync(run.home, { recursive: true, force: true });
      return true;
    },
    100,
  );
}

// The browser bridge that the program keeps, once it has recorded itself.
function bridgePid(home) {
  try {
    const record = JSON.parse(readFileSync(join(home, ".ostrelai", "chrome-bridge", "bridge.json"), "utf8"));
    return alive(record.pid) ? record.pid : undefined;
  } catch {
    return undefined;
  }
}

function lockIsFree(home) {
  try {
    execFileSync("flock", ["-n", join(home, ".ostrelai", "ostrelai.lock"), "true"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Starts the program with the daemon configured; resolves once the daemon is ready.
// `scenario` is what the stand-in daemon reads from its configuration folder.
async function startWithDaemon(display, scenario, reuseHome) {
  const home = reuseHome ?? mkdtempSync(join(tmpdir(), "ostrel-signal-"));
  const configDir = join(home, ".ostrelai", "config");
  mkdirSync(configDir, { recursive: true, mode: 0o700 });
  if (!reuseHome) writeFileSync(join(configDir, "config.toml"), config);
  if (scenario) writeFileSync(join(configDir, "standin-scenario.json"), JSON.stringify(scenario));
  const program = spawn(binary, [], {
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
      OSTRELAI_BRINDLEX: standin,
    },
    stdio: ["ignore", "ignore", "inherit"],
    detached: true,
  });
  children.push(program);
  // The watchdog ends any exit within 20 s; this bound leaves room for a loaded machine.
  const exited = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program did not end")), 90000);
    program.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
  exited.catch(() => undefined);
  const run = { home, program, exited, daemon: undefined };
  try {
    run.daemon = await within(60000, "the daemon to be ready", () => daemonPid(home), 50);
  } catch (e) {
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  return run;
}

try {
  const display = await startXvfb(children);

  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    await check(`${signal} stops the daemon, frees the lock and ends with status 0`, async () => {
      const run = await startWithDaemon(display);
      try {
        assert.equal(lockIsFree(run.home), false, "the running program holds the instance lock");
        assert.ok(alive(run.daemon));
        const bridge = await within(60000, "the browser bridge to run", () => bridgePid(run.home), 50);
        run.program.kill(signal);
        const { code, signal: killedBy } = await run.exited;
        assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
        assert.equal(alive(run.daemon), false, `daemon ${run.daemon} outlived the program`);
        assert.equal(alive(bridge), false, `browser bridge ${bridge} outlived the program`);
        assert.equal(lockIsFree(run.home), true, "the instance lock is still held");
        const log = readLog(run.home);
        assert.match(log, new RegExp(`exit_app: 退出进程（收到信号 ${signal}）`));
        assert.match(log, /boot: 退出清理完成（\d+ms，上限 \d+ms）/, "the daemon's part of the exit did not complete");
        assert.match(log, /退出清理完成（\d+ms），退出进程/);
      } finally {
        await removeHome(run);
      }
    });
  }

  await check(
    "a bridge left by a killed run is retired at the next start, and the new one ends with its program",
    async () => {
      const first = await startWithDaemon(display);
      let old;
      let second;
      try {
        old = await within(60000, "the browser bridge to run", () => bridgePid(first.home), 50);
        // No exit sequence runs: what the program started is left as a crash leaves it.
        process.kill(-first.program.pid, "SIGKILL");
        await first.exited;
        // The daemon's own leftover handling is another check's; here it simply goes.
        try {
          process.kill(first.daemon, "SIGKILL");
        } catch {}
        await within(30000, "the killed program's daemon to go", () => !alive(first.daemon) || undefined, 100);
        assert.equal(alive(old), true, "the bridge survived the killed program (what the next start must handle)");
        second = await startWithDaemon(display, undefined, first.home);
        const next = await within(
          60000,
          "a new bridge",
          () => {
            const pid = bridgePid(first.home);
            return pid !== undefined && pid !== old ? pid : undefined;
          },
          50,
        );
        await within(30000, `the old bridge ${old} to be retired`, () => !alive(old) || undefined, 100);
        assert.match(readLog(first.home), /启动自检：旧桥已换代|清理残留子进程 pid=\d+ kind=chrome-bridge/);
        second.program.kill("SIGTERM");
        const { code } = await second.exited;
        assert.equal(code, 0);
        assert.equal(alive(next), false, `browser bridge ${next} outlived the program`);
      } finally {
        if (old && alive(old)) process.kill(old, "SIGKILL");
        await removeHome(second ?? first);
      }
    },
  );

  await check(
    "exit while a monitor's shell check with a long time-out runs ends the check and still stops the daemon",
    async () => {
      const run = await startWithDaemon(display);
      // Among this check's own processes: a stranger's sleep of the same length is not ours.
      const marker = `sleep ${6000 + (process.pid % 997)}`;
      const checkPids = () =>
        liveDescendants()
          .filter((p) => p.cmd.join(" ").includes(marker))
          .map((p) => p.pid);
      try {
        const db = join(run.home, ".ostrelai", "superagent", "monitors.db");
        const spec = JSON.stringify({ command: marker, timeout_ms: 600000 });
        const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
        const insert = `INSERT INTO monitors (id, name, goal, kind, spec, interval_secs, rule, notify, state, state_since,
        next_run_at, created_at, updated_at) VALUES ('m-exit', 'exit probe', '', 'shell', '${spec}', 60,
        '{"consecutive_bad":1}', '{}', 'unknown', '${now}', 0, '${now}', '${now}')`;
        // The scheduler makes the database at its start.
        await within(
          60000,
          "the monitor database",
          () => {
            execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, insert], { stdio: "ignore" });
            return true;
          },
          200,
        );
        await within(60000, "the shell check to run", () => checkPids().length > 0 || undefined, 100);
        run.program.kill("SIGTERM");
        const { code, signal: killedBy } = await run.exited;
        assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
        assert.equal(alive(run.daemon), false, `daemon ${run.daemon} outlived the program`);
        assert.deepEqual(checkPids(), [], "the check's processes outlived the program");
        const log = readLog(run.home);
        assert.match(log, /boot: 退出清理完成（\d+ms，上限 \d+ms）/, "the daemon's part of the exit did not complete");
        assert.match(log, /退出清理完成（\d+ms），退出进程/);
      } finally {
        for (const pid of checkPids()) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {}
        }
        await removeHome(run);
      }
    },
  );

  await check("a second signal while the daemon will not stop ends the program at once", async () => {
    const run = await startWithDaemon(display, { "daemon.shutdown": "ignore", "daemon.sigterm": "ignore" });
    try {
      run.program.kill("SIGTERM");
      // The clean-up has started; it now waits for a daemon that ignores its SIGTERM.
      await within(30000, "the exit sequence to start", () => readLog(run.home).includes("后台清理后退出"), 20);
      run.program.kill("SIGTERM");
      const { code, signal: killedBy } = await run.exited;
      assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null });
      const log = readLog(run.home);
      assert.match(log, /退出中再次收到信号 SIGTERM，强制退出进程/);
      assert.doesNotMatch(log, /退出清理完成（\d+ms），退出进程/);
    } finally {
      // A daemon that ignores SIGTERM outlives a forced exit (that is what forcing means),
      // and so may the web views' helpers for a moment.
      for (const pid of [run.daemon, -run.program.pid]) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {}
      }
      await removeHome(run);
    }
  });
} finally {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
}
