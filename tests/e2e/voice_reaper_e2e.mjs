// The real program under Xvfb reclaims a recognition worker idle for 20 minutes and leaves
// one idle for a minute running, registration and all, when it exits.
//   node voice_reaper_e2e.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { test } from "node:test";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, startXvfb, within } from "./harness.mjs";
import { runFailed } from "./page_steps.mjs";

const [binary, buildDir] = process.argv.slice(2);
const workerProgram = join(buildDir, "stand-ins", "sherpa", "bin", "sherpa-onnx-offline-websocket-server");
const children = [];
const home = mkdtempSync(join(tmpdir(), "ostrel-reaper-"));
const dataRoot = join(home, ".ostrelai");
const workersDir = join(dataRoot, "models", "asr", ".workers");
// Each finding is a named check of its own.
const check = (what, ok) => test(what, () => assert.ok(ok));

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// A stand-in worker started the way the program starts one, registered as last used `idleMs` ago.
async function startWorker(modelId, idleMs) {
  const port = await freePort();
  const modelDir = join(home, `model-${modelId}`);
  mkdirSync(modelDir, { recursive: true });
  writeFileSync(join(modelDir, "model.int8.onnx"), JSON.stringify({ engine: "fixed", text: "open the door" }));
  const worker = spawn(
    workerProgram,
    [
      `--port=${port}`,
      "--num-threads=1",
      "--num-work-threads=1",
      "--max-batch-size=1",
      "--max-utterance-length=600",
      `--log-file=${join(dataRoot, "logs", "sherpa-asr.log")}`,
      `--paraformer=${join(modelDir, "model.int8.onnx")}`,
    ],
    { stdio: "ignore", detached: true },
  );
  children.push(worker);
  worker.exited = new Promise((resolve) => worker.once("exit", () => resolve(true)));
  await within(20000, `worker ${modelId} listening`, () => accepts(port));
  const now = Date.now();
  const registration = {
    modelId,
    engine: "paraformer",
    port,
    pid: worker.pid,
    startedAtUnix: Math.floor(now / 1000),
    modelDir,
    bin: workerProgram,
    lastUsedMs: now - idleMs,
    inFlight: 0,
  };
  writeFileSync(join(workersDir, `${modelId}.json`), JSON.stringify(registration, null, 2));
  return { worker, port };
}

try {
  mkdirSync(workersDir, { recursive: true });
  mkdirSync(join(dataRoot, "logs"), { recursive: true });
  const stale = await startWorker("paraformer-zh-int8", 20 * 60 * 1000);
  const fresh = await startWorker("sensevoice-small-int8", 60 * 1000);

  const display = await startXvfb(children);
  const program = spawn(binary, ["--smoke-test=5"], {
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
  const code = await new Promise((resolve) => program.once("exit", (c, signal) => resolve(signal ?? c)));
  check(`the program ends by itself with status 0 (${code})`, code === 0);

  // The reaper's first pass runs at start-up, well inside the five seconds.
  const stoppedInTime = await Promise.race([
    stale.worker.exited,
    new Promise((r) => setTimeout(() => r(false), 20000)),
  ]);
  check("the worker idle 20 minutes was stopped", stoppedInTime === true);
  check("its registration is gone", !existsSync(join(workersDir, "paraformer-zh-int8.json")));
  const logs = readdirSync(join(dataRoot, "logs"))
    .filter((f) => f.startsWith("ostrelai.log"))
    .map((f) => readFileSync(join(dataRoot, "logs", f), "utf8"))
    .join("\n");
  check("the log names the reclaimed worker", /语音常驻进程 paraformer-zh-int8 空闲超过 15 分钟.*已回收/.test(logs));

  check("the worker idle a minute still answers after the exit", await accepts(fresh.port));
  check("and keeps its registration", existsSync(join(workersDir, "sensevoice-small-int8.json")));
  check("and was not reclaimed", !/sensevoice-small-int8 空闲超过/.test(logs));
} catch (e) {
  await runFailed(e);
} finally {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
  rmSync(home, { recursive: true, force: true });
}
