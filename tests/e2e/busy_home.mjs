// A home set up as a busy user has it, for the soak benchmark and the whole-program kill
// loop: the companion stand-in (with its speech dist), the scripted model stand-in playing
// the supervisor "ostrel" (with the tickets and monitors tool servers) and the worker
// "writer", and the steps both drive through the window. Also the process tree of one home
// read from /proc, and a seeded random source that prints its seed.
import { execFileSync, spawn } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { homeProcesses, mcpClient, startModel, statFields, within } from "./harness.mjs";

import { seen, textOf, say } from "./page_steps.mjs";

export { homeProcesses, say };
import { DEMO_BOT, DEMO_USER, demoSeed, submitSignIn } from "./signin.mjs";

export const BOT = DEMO_BOT;
export const DM = `${BOT}99${DEMO_USER.id}`;

// The demo user and their main bot bound to `machine`, with only their DM.
export const seedFor = (machine) => demoSeed(machine, { communities: [], invites: [] });

// mulberry32: small, and the same sequence for the same seed on every machine.
export function seeded(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    seed,
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (xs) => xs[Math.floor(next() * xs.length)],
  };
}

// The companion stand-in serving sign-in, the DM and the speech runtime and models.
export async function startSpeechCompanion(standinBinary, buildDir) {
  const state = mkdtempSync(join(tmpdir(), "ostrel-busy-pindle-"));
  writeFileSync(join(state, "seed.json"), JSON.stringify(seedFor("unknown")));
  const child = spawn(
    standinBinary,
    [
      "--state-dir",
      join(state, "s"),
      "--port",
      "0",
      "--seed",
      join(state, "seed.json"),
      "--allow-origin",
      "ostrelai://localhost",
      "--control",
      "--speech-dist",
      join(buildDir, "speech-dist"),
    ],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const url = await new Promise((ok, fail) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) ok(m[1]);
    });
    child.on("exit", (c) => fail(new Error(`companion stand-in ended ${c}`)));
  });
  const control = async (method, path, body) =>
    (
      await fetch(url + path, {
        method,
        headers: { "content-type": "application/json" },
        body: body && JSON.stringify(body),
      })
    ).json();
  return { state, url, control, process: child, catalogue: join(state, "s", "speech-catalogue.json") };
}

const tool = (name, args) => ({ name, arguments: args });
// What the model answers in the busy mix; every text carries the turn's number back.
export const busyRules = [
  {
    when: { last_user: "请派单", last_role: "user", tool_offered: "tickets__ticket_create" },
    answer: {
      capture: "请派单 #(\\d+)",
      content: "好的。",
      tool_calls: [
        tool("tickets__ticket_create", {
          title: "写 n{{1}}",
          task_text: "在 out/n{{1}}.txt 写 hi",
          idempotency_key: "busy-{{1}}",
          acceptance: [{ kind: "file_exists", arg: "out/n{{1}}.txt" }],
        }),
      ],
    },
  },
  { when: { last_user: "请派单", last_role: "tool" }, answer: { capture: "请派单 #(\\d+)", content: "派出了 #{{1}}" } },
  {
    when: { last_user: "【工单契约】", last_role: "user" },
    answer: {
      capture: "在 out/(n\\d+)\\.txt",
      tool_calls: [tool("file_write", { path: "out/{{1}}.txt", content: "hi" })],
    },
  },
  {
    when: { last_user: "【工单契约】", last_role: "tool" },
    answer: { capture: "工单：(\\S+)", content: "写好了。\nDONE {{1}}" },
  },
  { when: { last_user: "闲聊" }, answer: { capture: "闲聊 #(\\d+)", deltas: ["收到", "闲聊", " #{{1}}"] } },
];

// A data root whose daemon runs the supervisor with the tickets and monitors servers and
// the worker, both answered by `modelBase`.
export function writeBusyConfig(home, buildDir, modelBase) {
  const data = join(home, "home", ".ostrelai");
  const configDir = join(data, "config");
  const superagent = join(data, "superagent");
  mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const node = join(buildDir, "runtime", "node", "linux", "node");
  const tickets = join(buildDir, "runtime", "ostrel-tickets", "mcp-server.js");
  writeFileSync(
    join(configDir, "config.toml"),
    'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n[mcp]\nenabled = true\n\n' +
      `[[mcp.servers]]\nname = "tickets"\ntransport = "stdio"\ncommand = "${node}"\n` +
      `args = ["${tickets}", "--db", "${join(superagent, "tickets.db")}", "--loop", "${join(superagent, "loop.json")}", "--agent", "ostrel", "--version", "2.0.3"]\n\n` +
      '[mcp_bundles.ostrel-tickets]\nservers = ["tickets"]\n\n' +
      '[agents.ostrel]\nchannels = ["cli"]\nrisk_profile = "ostrel"\nmodel_provider = "custom.ostrel"\nmcp_bundles = ["ostrel-tickets"]\n\n' +
      '[agents.writer]\nchannels = ["cli"]\nrisk_profile = "writer"\nmodel_provider = "custom.ostrel"\n\n' +
      '[peer_groups.hub_writer]\nchannel = "cli"\nagents = ["ostrel", "writer"]\n\n' +
      '[risk_profiles.ostrel]\nlevel = "full"\nblock_high_risk_commands = false\n\n' +
      '[risk_profiles.writer]\nlevel = "full"\nblock_high_risk_commands = false\n\n' +
      `[providers.models.custom.ostrel]\nuri = "${modelBase}"\nmodel = "qwen-busy"\napi_key = "sk-busy-local-1"\n`,
  );
  return { data, configDir, superagent };
}

export async function startBusyModel(buildDir) {
  const model = await startModel(buildDir, ["qwen-busy"]);
  await model.rules(busyRules);
  return model;
}

export async function signIn(driver, control, { first }) {
  await seen(driver, "[data-testid=signin-account]", 120000);
  if (first) {
    const identity = await driver.call("return await shell.invoke('get_device_identity')");
    await control("POST", "/__control/reset", { seed: seedFor(identity.value.id) });
  }
  await submitSignIn(driver, { remember: false });
  await seen(driver, "[data-testid=workbench]", 60000);
  await seen(driver, "[data-testid=editor]");
  await within(
    90000,
    "AI 在线",
    async () => (await textOf(driver, "[data-testid=connection-status]"))?.includes("AI 在线"),
    250,
  );
}

export const botPosted = async (control, text) =>
  (await control("GET", "/__control/rows/messages")).rows.some(
    (m) => m.channel_id === DM && m.sender_id === BOT && m.content.includes(text),
  );

// The kill loop and the soak benchmark take the harness's tool-server client from here.
export { mcpClient };

export function sampleProcess(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (k) => Number(status.match(new RegExp(`^${k}:\\s+(\\d+)`, "m"))?.[1] ?? 0);
  let fds = 0;
  try {
    fds = readdirSync(`/proc/${pid}/fd`).length;
  } catch {}
  // Anonymous against file-backed and shared pages: a heap that grows shows in the first;
  // libraries paged in as more code runs, in the second.
  return {
    rssKb: field("VmRSS"),
    anonKb: field("RssAnon"),
    fileKb: field("RssFile"),
    shmemKb: field("RssShmem"),
    threads: field("Threads"),
    fds,
  };
}

// The program's own processes for `home` (not the web driver or WebKit's helpers).
export function programPids(binary, home) {
  const real = realpathSync(binary);
  return homeProcesses(home)
    .filter((p) => {
      try {
        return readlinkSync(`/proc/${p.pid}/exe`) === real;
      } catch {
        return false;
      }
    })
    .map((p) => p.pid);
}

export function alive(pid) {
  try {
    return statFields(pid).rest[0] !== "Z";
  } catch {
    return false;
  }
}

// Files under `dir` (recursively) whose names match `re`, with their sizes.
export function filesMatching(dir, re, out = []) {
  if (!existsSync(dir)) return out;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) filesMatching(p, re, out);
    else if (e.isFile() && re.test(e.name)) {
      try {
        out.push({ path: p, bytes: statSync(p).size });
      } catch {}
    }
  }
  return out;
}

export function integrityCheck(db) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, "PRAGMA integrity_check;"]).toString().trim();
}

export const sqlite = (db, query) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, query]).toString().trim();
