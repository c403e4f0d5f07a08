// The whole program killed mid-work, over and over: each trial drives one piece of work
// from the page (a configuration batch from the settings' task limits, a design job, a
// ticket judged on the board, a large file imported, a speech model downloaded, a monitor
// created by an agent's tool server while the program watches, a credential answered in
// its prompt), SIGKILLs `ostrelai` at a seeded random moment, starts it again on the same
// home and checks that what the page was told had happened is there, nothing is half
// done, every SQLite file passes integrity_check, the killed run's daemon and tool servers
// are gone, and the page shows what the files hold. Shared by the suite's check (20
// trials) and the benchmark (200).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  existsSync,
  linkSync,
  openSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { grabDisplay, startProgram, within } from "./harness.mjs";
import { pageSteps, pressCardButton, startImageProvider, ticketCard } from "./page_steps.mjs";
import {
  startSpeechCompanion,
  seeded,
  signIn,
  homeProcesses,
  programPids,
  alive,
  filesMatching,
  integrityCheck,
  sqlite,
  mcpClient,
  DM,
  BOT,
} from "./busy_home.mjs";

export const KINDS = ["config", "design", "ticket", "asset", "speech", "monitor", "credential"];
// Milliseconds after the page's request within which the kill falls: about the length of
// each kind of work here, so kills land before, during and after it.
const killWithin = { config: 1500, design: 1500, ticket: 400, asset: 1500, speech: 700, monitor: 400, credential: 150 };

export async function killLoop({
  binary,
  buildDir,
  pindle,
  provider,
  trials,
  seed,
  bigMiB = 48,
  kinds: only = KINDS,
  log = console.log,
}) {
  const rng = seeded(seed ?? Math.floor(Math.random() * 2 ** 31));
  log(`kill loop: ${trials} trials, seed ${rng.seed} (pass it again to replay)`);
  const companion = await startSpeechCompanion(pindle, buildDir);
  const home = mkdtempSync(join(tmpdir(), "ostrel-kill-"));
  const imageProvider = await startImageProvider(provider, join(home, "provider"));

  const data = join(home, "home", ".ostrelai");
  const configDir = join(data, "config");
  const superagent = join(data, "superagent");
  const lib = join(home, "lib");
  mkdirSync(join(lib, "incoming"), { recursive: true });
  mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const node = join(buildDir, "runtime", "node", "linux", "node");
  writeFileSync(
    join(configDir, "config.toml"),
    'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n[mcp]\nenabled = true\n\n' +
      `[[mcp.servers]]\nname = "tickets"\ntransport = "stdio"\ncommand = "${node}"\n` +
      `args = ["${join(buildDir, "runtime", "ostrel-tickets", "mcp-server.js")}", "--db", "${join(superagent, "tickets.db")}", "--loop", "${join(superagent, "loop.json")}", "--agent", "ostrel", "--version", "2.0.3"]\n\n` +
      '[mcp_bundles.ostrel-tickets]\nservers = ["tickets"]\n\n' +
      '[agents.ostrel]\nchannels = ["cli"]\nrisk_profile = "ostrel"\nmodel_provider = "minimax.ostrel"\nmcp_bundles = ["ostrel-tickets"]\n\n' +
      '[agents.writer]\nchannels = ["cli"]\nrisk_profile = "writer"\nmodel_provider = "minimax.ostrel"\n\n' +
      '[peer_groups.hub_writer]\nchannel = "cli"\nagents = ["ostrel", "writer"]\n\n' +
      '[risk_profiles.ostrel]\nlevel = "full"\n\n[risk_profiles.writer]\nlevel = "full"\nblock_high_risk_commands = false\n\n' +
      '[providers.models.minimax.ostrel]\nuri = "https://api.example/v1"\nmodel = "m1"\napi_key = "sk-kill-123456"\n',
  );
  writeFileSync(join(configDir, "standin-scenario.json"), "{}");
  writeFileSync(
    join(data, "video.json"),
    JSON.stringify({ models: [{ provider: "minimax", model: "video-01", name: "视频", apiKey: "sk-kill-key" }] }),
  );
  const big = join(home, "big.bin");
  execFileSync("head", ["-c", String(bigMiB << 20), "/dev/urandom"], {
    stdio: ["ignore", openSync(big, "w"), "inherit"],
  });
  const bigBytes = statSync(big).size;
  const product = join(lib, "incoming", "cup.png");
  execFileSync("ffmpeg", [
    "-v",
    "error",
    "-y",
    "-f",
    "lavfi",
    "-i",
    "color=c=0x3366cc:s=64x64",
    "-frames:v",
    "1",
    "-f",
    "image2",
    "-c:v",
    "png",
    product,
  ]);

  const extraEnv = {
    PINDLE_API: companion.url,
    OSTRELAI_SPEECH_CATALOGUE: companion.catalogue,
    OSTRELAI_MINIMAX_API_ROOT: imageProvider.root,
  };
  let run;
  let steps;
  let signedIn = false;
  let productId;
  const figures = { trials: 0, acknowledged: 0, killedBefore: 0, byKind: {}, swept: 0, driverStuck: 0, failures: [] };
  let rooted = false;
  const shots = join(buildDir, "e2e-shots");
  mkdirSync(shots, { recursive: true });
  // Some starts after a kill leave WebKitWebDriver without an answer to its first script
  // while the program's main loop is idle and the window drawn: counted, shown, and that
  // start replaced by another (the program ended through its own exit path).
  const start = async (again = true) => {
    try {
      await startOnce();
    } catch (e) {
      if (!again || !String(e.message).includes("waiting for the page")) throw e;
      figures.driverStuck++;
      log(`     the web driver did not answer on this start (${figures.driverStuck} so far): starting again`);
      await run.cleanup({ keep: true });
      await startOnce();
    }
  };
  const startOnce = async () => {
    run = await startProgram({ binary, buildDir, keepHome: home, extraEnv, materialRoot: lib });
    steps = pageSteps(run.driver, { shots, shotPrefix: "kill-loop" });
    await within(60000, "the page", () => run.driver.exec("return document.readyState === 'complete' || null")).catch(
      (e) => {
        // The screen as X has it: WebDriver may be the part that is stuck.
        try {
          grabDisplay(run.display, join(shots, `kill-loop-stuck-${Date.now()}.png`));
        } catch {}
        if (process.env.OSTREL_KILL_GDB) {
          for (const pid of programPids(binary, home)) {
            try {
              log(
                execFileSync("gdb", ["-p", String(pid), "-batch", "-ex", "thread apply 1 bt 25"], { timeout: 60000 })
                  .toString()
                  .slice(0, 6000),
              );
            } catch (g) {
              log(`gdb: ${g.message}`);
            }
          }
        }
        throw e;
      },
    );
    signedIn = false;
    if (!rooted) {
      await steps.invoke("work_settings_set", { materialRoot: lib });
      rooted = true;
    }
  };
  const ensureSignedIn = async (first = false) => {
    if (signedIn) return;
    await signIn(run.driver, companion.control, { first });
    signedIn = true;
  };
  const card = (title) => ticketCard(run.driver, title);
  const say = async (text) => {
    await steps.click("[data-testid=editor]");
    await steps.type("[data-testid=editor]", text);
    await steps.type("[data-testid=editor]", "\uE007");
  };
  const tmpLeft = (dir, re = /\.tmp|\.part$|\.partial$/) => filesMatching(dir, re).map((f) => f.path);

  // Each kind: `prepare` (before the kill timer), `act` (the page's request; resolves once
  // the page was told it happened), and `verify` on the restarted program.
  const kinds = {
    config: {
      prepare: async () => ({
        before: await steps.invoke("task_limits_get"),
        want: { toolIterations: rng.int(10, 400), minutes: rng.int(5, 240) },
      }),
      act: (s) => steps.invoke("task_limits_set", s.want),
      verify: async (s, acked) => {
        // A batch the kill cut short is put in order by the daemon's start.
        await within(
          60000,
          "the batch record settled",
          () => !readdirSync(configDir).some((n) => /tmp|batch/i.test(n)),
          250,
        ).catch((e) => {
          throw new Error(`${e.message}: ${readdirSync(configDir).join(", ")}`);
        });
        const now = await steps.invoke("task_limits_get");
        const pair = (v) => `${v.toolIterations}/${v.timeoutMinutes ?? v.minutes}`;
        if (acked) assert.equal(pair(now), pair(s.want), "an acknowledged batch is kept");
        else
          assert.ok(
            [pair(s.before), pair(s.want)].includes(pair(now)),
            `before ${pair(s.before)}, wanted ${pair(s.want)}, now ${pair(now)}`,
          );
      },
    },
    asset: {
      prepare: async (n) => {
        const name = `big-${n}.bin`;
        // Only files the user chose or that lie in the material root are taken.
        const path = join(lib, "incoming", name);
        linkSync(big, path);
        return { name, path };
      },
      act: async (s) => {
        const r = await steps.invoke("asset_import", { paths: [s.path], category: "scene", folder: "" });
        assert.equal(r.imported, 1, JSON.stringify(r));
      },
      verify: async (s, acked) => {
        const listed = await steps.invoke("asset_list", { category: "scene", folder: "" });
        const items = listed.assets;
        const mine = items.filter((i) => JSON.stringify(i).includes(s.name.replace(/\.bin$/, "")));
        if (acked)
          assert.equal(mine.length, 1, `the acknowledged import is listed: ${JSON.stringify(items).slice(0, 300)}`);
        // No file of it in the material root short of its full size.
        for (const f of filesMatching(lib, new RegExp(s.name.replace(/\.bin$/, "").replace(/-/g, "\\-"))))
          assert.equal(f.bytes, bigBytes, `whole: ${f.path}`);
        assert.ok(mine.length <= 1, "imported once");
        assert.deepEqual(tmpLeft(lib), [], "no temporary file left in the material root");
        rmSync(s.path);
      },
    },
    design: {
      prepare: async () => {
        if (!productId) {
          const imported = await steps.invoke("asset_import", { paths: [product], category: "prop" });
          productId = imported.items[0].id;
        }
        return {};
      },
      act: async (s) => {
        const created = await steps.invoke("design_job_create", {
          input: {
            productAssetId: productId,
            productName: "保温杯",
            templateIds: ["ec-detail", "ec-scene"],
            vars: { product_name: "保温杯", scene: "书房" },
          },
        });
        s.jobId = created.id;
        return created;
      },
      verify: async (s, acked) => {
        const db = join(lib, ".ostrel-work", "index.db");
        if (acked) assert.ok(await steps.invoke("design_job_get", { jobId: s.jobId }), "the acknowledged job is there");
        // Every job settles: nothing stays running across the restart.
        await within(
          90000,
          "every design item settled",
          () => sqlite(db, "SELECT count(*) FROM design_job_items WHERE status IN ('running','queued')") === "0",
          500,
        );
        if (acked) {
          const job = await steps.invoke("design_job_get", { jobId: s.jobId });
          assert.ok(
            ["done", "failed", "partial", "completed"].includes(job.status) ||
              job.items.every((i) => ["done", "failed"].includes(i.status)),
            JSON.stringify(job).slice(0, 300),
          );
        }
      },
    },
    speech: {
      prepare: async () => {
        await steps.invoke("delete_voice_model", { id: "paraformer-zh-int8" }).catch(() => undefined);
        return {};
      },
      act: async () => {
        await steps.invoke("download_voice_model", { id: "paraformer-zh-int8" });
        await within(
          120000,
          "the model installed",
          async () => (await steps.invoke("voice_model_status", { id: "paraformer-zh-int8" })).state === "installed",
          50,
        );
      },
      verify: async (s, acked) => {
        const st = await steps.invoke("voice_model_status", { id: "paraformer-zh-int8" });
        if (acked) assert.equal(st.state, "installed", "an installed model stays installed");
        if (st.state !== "installed") {
          await steps.invoke("download_voice_model", { id: "paraformer-zh-int8" });
          await within(
            120000,
            "the download again",
            async () => (await steps.invoke("voice_model_status", { id: "paraformer-zh-int8" })).state === "installed",
            200,
          );
        }
        assert.deepEqual(tmpLeft(join(data, "models")), [], "no partial download left");
      },
    },
    monitor: {
      prepare: async (n) => ({ name: `监控 ${n}` }),
      act: async (s) => {
        const m = mcpClient(
          node,
          [
            join(buildDir, "runtime", "ostrel-monitors", "mcp-server.js"),
            "--db",
            join(superagent, "monitors.db"),
            "--version",
            "2.0.3",
          ],
          { HOME: join(home, "home") },
        );
        try {
          await m.send("initialize", {
            protocolVersion: "2024-11-05",
            capabilities: {},
            clientInfo: { name: "kill", version: "1" },
          });
          await m.call("create_monitor", {
            name: s.name,
            kind: "http",
            spec: { url: `${companion.url}/health`, expect_status: 200 },
            interval_secs: 60,
            rule: { consecutive_bad: 1 },
            notify: { mode: "ui" },
          });
        } finally {
          m.stop();
        }
      },
      verify: async (s, acked) => {
        const list = await steps.invoke("monitor_list", {});
        const names = list.monitors.map((e) => e.monitor.name);
        if (acked) assert.ok(names.includes(s.name), `${s.name} in ${names}`);
      },
    },
    ticket: {
      needsSignIn: true,
      prepare: async (n) => {
        const title = `核验 ${n}`;
        await say(
          `::mcp tickets__ticket_create ${JSON.stringify({ title, task_text: "::blocked 需要人看一眼", idempotency_key: `kill-${n}`, acceptance: [{ kind: "file_exists", arg: "out/x.png" }] })}`,
        );
        await within(120000, `${title} 等你核验`, async () => (await card(title))?.text.includes("等你核验"), 250);
        return { title };
      },
      act: async (s) => {
        await pressCardButton(run.driver, s.title, "判未完成");
        await steps.seen(".wb-dialog textarea");
        await steps.type(".wb-dialog textarea", "缺东西");
        await steps.clickText("确认未完成", ".wb-dialog button");
        await within(20000, "失败", async () => (await card(s.title))?.state === "failed", 50);
      },
      verify: async (s, acked) => {
        const db = join(superagent, "tickets.db");
        const row = sqlite(db, `SELECT id, state FROM tickets WHERE title='${s.title}'`).split("|");
        if (acked) assert.equal(row[1], "failed", "the judged ticket stays failed");
        await within(30000, "the card as the file has it", async () => (await card(s.title))?.state === row[1], 250);
      },
    },
    credential: {
      needsSignIn: true,
      // A request still open at the start is asked at once, over the sign-in screen too.
      verifiesBeforeSignIn: true,
      prepare: async (n) => {
        const dir = join(configDir, "data", "cred-requests");
        mkdirSync(dir, { recursive: true, mode: 0o700 });
        const id = (n.toString(16) + "a".repeat(32)).slice(0, 32);
        const host = `h${n}.example.org`;
        writeFileSync(
          join(dir, `req-${id}.json`),
          JSON.stringify({ id, host, kind: "site", reason: "登录", created_at_ms: Date.now(), timeout_ms: 600000 }),
          { mode: 0o600 },
        );
        await steps.waitText(".prompt.cred", host, 30000);
        await steps.type(".prompt.cred input[placeholder='输入你在该站点的账号']", "alice");
        await steps.type(".prompt.cred input[placeholder='输入你在该站点的密码']", `pw-${n}`);
        return { id, host, dir, secret: `pw-${n}` };
      },
      act: async (s) => {
        await steps.click(".prompt.cred button[type=submit]");
        await within(
          20000,
          "the prompt closed",
          async () => !((await steps.textOf(".prompt.cred")) ?? "").includes(s.host),
          50,
        );
      },
      verify: async (s, acked) => {
        const res = join(s.dir, `res-${s.id}.json`);
        if (acked) assert.ok(existsSync(res), "an answer the prompt took is on disk");
        if (existsSync(res)) {
          const r = JSON.parse(readFileSync(res, "utf8"));
          assert.equal(r.status, "ok");
          assert.equal(r.secret, s.secret);
        } else {
          // Not answered: the prompt asks again, its fields empty, and the user fills them in again.
          await steps.waitText(".prompt.cred", s.host, 30000);
          await steps.type(".prompt.cred input[placeholder='输入你在该站点的账号']", "alice");
          await steps.type(".prompt.cred input[placeholder='输入你在该站点的密码']", s.secret);
          await steps.click(".prompt.cred button[type=submit]");
          await within(20000, "answered again", () => existsSync(res), 100);
          assert.equal(JSON.parse(readFileSync(res, "utf8")).secret, s.secret);
        }
        assert.deepEqual(
          readdirSync(s.dir).filter((n) => n.startsWith(".")),
          [],
          "no temporary exchange file",
        );
        rmSync(join(s.dir, `req-${s.id}.json`), { force: true });
        rmSync(res, { force: true });
      },
    },
  };

  // Our own display and web driver of the current run, and the session-bus helpers that
  // GTK started for the home, ended by pid.
  const abandon = () => {
    const ours = [];
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = readFileSync(`/proc/${name}/stat`, "utf8");
        const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        if (ppid === process.pid && /^(Xvfb|WebKitWebDriver)$/.test(comm)) ours.push(Number(name));
      } catch {}
    }
    for (const p of homeProcesses(home)) if (/^(dbus-|at-spi|gnome-keyring)/.test(p.comm)) ours.push(p.pid);
    for (const pid of ours) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
  };
  const checkAfterRestart = async (previous) => {
    for (const db of filesMatching(data, /\.db$/).concat(filesMatching(lib, /\.db$/))) {
      assert.equal(integrityCheck(db.path), "ok", `integrity_check of ${db.path}`);
    }
    // The killed run's daemon and tool servers are swept by the new one.
    if (previous.survivors.length) {
      await within(
        60000,
        `the killed run's ${previous.survivors.map((p) => p.comm).join(", ")} swept`,
        () => previous.survivors.every((p) => !alive(p.pid)),
        250,
      );
      figures.swept += previous.survivors.length;
    }
  };

  let firstSignIn = true;
  try {
    await start();
    for (let n = 1; n <= trials; n++) {
      const kind = only[(n - 1) % only.length];
      const k = kinds[kind];
      try {
        if (k.needsSignIn) await ensureSignedIn(firstSignIn);
        firstSignIn &&= !k.needsSignIn;
        const s = await k.prepare(n);
        const delay = rng.int(0, killWithin[kind]);
        let acked = false;
        let failedAct = null;
        const acting = k.act(s).then(
          () => (acked = true),
          (e) => (failedAct = e),
        );
        await new Promise((r) => setTimeout(r, delay));
        const pids = programPids(binary, home);
        assert.equal(pids.length, 1, `one program: ${pids}`);
        for (const pid of pids) process.kill(pid, "SIGKILL");
        await within(10000, "the program to die", () => pids.every((p) => !alive(p)));
        const wasAcked = acked;
        await Promise.race([acting, new Promise((r) => setTimeout(r, 2000))]);
        if (wasAcked) figures.acknowledged++;
        else figures.killedBefore++;
        void failedAct;
        // The killed run is left as a crash leaves it: only its display and web driver go,
        // by pid (the harness's clean-up would end the whole process group, the daemon too).
        abandon();
        const survivors = homeProcesses(home).filter(
          (p) => !/^(WebKit|Xvfb|dbus-|at-spi|gnome-keyring|sherpa-onnx)/.test(p.comm),
        );
        figures.byKind[kind] = (figures.byKind[kind] ?? 0) + 1;
        await start();
        if (k.needsSignIn && !k.verifiesBeforeSignIn) await ensureSignedIn();
        await checkAfterRestart({ survivors });
        await k.verify(s, wasAcked);
        if (k.needsSignIn) await ensureSignedIn();
        figures.trials++;
        log(
          `ok   trial ${n} ${kind}: killed ${delay} ms in, ${wasAcked ? "acknowledged" : "not yet acknowledged"}, ${survivors.length} left to sweep (${survivors.map((p) => p.comm).join(", ")})`,
        );
      } catch (e) {
        figures.failures.push(`trial ${n} ${kind}: ${e.stack ?? e}`);
        log(`FAIL trial ${n} ${kind}: ${e.stack ?? e}`);
        // A failed trial tells what the program logged and what runs: a run in the whole suite
        // is seldom replayed under the same load.
        for (const f of filesMatching(join(data, "logs"), /^ostrelai/))
          log(`--- ${f.path}\n${readFileSync(f.path, "utf8").split("\n").slice(-60).join("\n")}`);
        log(
          `--- processes: ${homeProcesses(home)
            .map((p) => `${p.pid} ${p.comm}`)
            .join(", ")}`,
        );
        await steps?.shot(`fail-${n}`).catch(() => undefined);
        // A fresh program for the next trial, without the failed trial's open credential
        // request (it would be asked over the next sign-in).
        await run?.cleanup({ keep: true }).catch(() => undefined);
        rmSync(join(configDir, "data", "cred-requests"), { recursive: true, force: true });
        for (const p of homeProcesses(home)) {
          try {
            process.kill(p.pid, "SIGKILL");
          } catch {}
        }
        await start();
      }
    }
  } finally {
    await run?.cleanup({ keep: true }).catch(() => undefined);
    for (const p of homeProcesses(home)) {
      try {
        process.kill(p.pid, "SIGKILL");
      } catch {}
    }
    companion.process.kill("SIGTERM");
    imageProvider.process.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
    rmSync(companion.state, { recursive: true, force: true });
  }
  void DM;
  void BOT;
  return { seed: rng.seed, ...figures };
}
