// Benchmark, not a test: the page's shaping of the member column and the bots section in
// Node — grouping 5,000 channel members (search off and on) and grouping 60 bots on 4
// devices — median and 95th percentile over 200 runs each.
//   node bench/page_bots.mjs
// BENCH_QUICK=1: 50 members and 2 runs each.
// The real-window half (the bots section from open to drawn) waits for the settings
// dialog that holds the section.
import { buildSync } from "../web/node_modules/esbuild/lib/main.js";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { sized } from "./quick.mjs";

const web = fileURLToPath(new URL("../web/src/", import.meta.url));
const out = mkdtempSync(join(tmpdir(), "ostrel-bench-bots-"));
buildSync({
  entryPoints: [join(web, "members/memberRules.ts"), join(web, "settings/bots/botRules.ts")],
  outdir: out,
  format: "esm",
  bundle: true,
  platform: "node",
  outExtension: { ".js": ".mjs" },
});
const { groupMembers, applyPresence } = await import(join(out, "members", "memberRules.mjs"));
const { groupBotsByDevice, newestFirst } = await import(join(out, "settings", "bots", "botRules.mjs"));
rmSync(out, { recursive: true, force: true });

const STATUSES = ["online", "busy", "idle", "offline", "invisible"];
const MEMBERS = sized(5000, 50);
const members = Array.from({ length: MEMBERS }, (_, i) => ({
  id: String(200000 + i),
  name: `成员${i} member${i}`,
  memberType: i % 10 === 0 ? "bot" : "user",
  status: STATUSES[i % 5],
  permissionLevel: i === 17 ? 5 : 1 + (i % 4),
  identityGroupId: i % 7 === 0 ? undefined : `g${i % 12}`,
  identityGroupName: `组${i % 12}`,
  identityGroupSortOrder: i % 12 === 3 ? undefined : i % 12,
}));
const presence = Object.fromEntries(members.map((m, i) => [m.id, STATUSES[(i * 3) % 5]]));
const answer = {
  devices: Array.from({ length: 4 }, (_, d) => ({
    device_id: d === 0 ? "m1" : `pc${d}`,
    device_name: `PC ${d}`,
    machine_status: d % 2 ? "online" : "offline",
    bots: Array.from({ length: 15 }, (_, b) => ({
      bot_id: String(300000000 + d * 100 + b),
      name: `Bot ${d}-${b}`,
      create_time: new Date(2025, 0, 1 + b).toISOString(),
    })),
  })),
};

function measure(name, fn, runs = sized(200, 2)) {
  for (let i = 0; i < sized(20, 1); i++) fn();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    t.push(performance.now() - t0);
  }
  t.sort((a, b) => a - b);
  console.log(
    `${name}: median ${t[Math.floor(runs / 2)].toFixed(3)} ms, p95 ${t[Math.floor(runs * 0.95)].toFixed(3)} ms`,
  );
}

measure(`${MEMBERS} members: presence + grouping`, () => groupMembers(applyPresence(members, presence, {}), ""));
measure(`${MEMBERS} members: grouping with a search`, () => groupMembers(members, "member4"));
measure("60 bots on 4 devices: groups + newest first", () =>
  groupBotsByDevice(answer, "m1", "PC 0").groups.map((g) => newestFirst(g.bots)),
);
