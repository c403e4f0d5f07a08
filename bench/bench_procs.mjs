// Helpers the page benchmarks share: the processes a run started (found by the home in
// their environment) and their resident memory, and when a process started.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";

// The pids whose environment names `home`, without the driver and the display server.
export function runProcesses(home) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/environ`, "utf8").includes(home)) continue;
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (cmd.includes("WebKitWebDriver") || cmd.includes("Xvfb")) continue;
      out.push({
        pid: Number(name),
        cmd,
        exe: (() => {
          try {
            return readlinkSync(`/proc/${name}/exe`);
          } catch {
            return "";
          }
        })(),
      });
    } catch {}
  }
  return out;
}

// Resident memory in MiB of the run's processes whose command line holds `what` (all
// of them when it is empty).
export function rssOf(home, what = "") {
  let kb = 0;
  for (const p of runProcesses(home)) {
    if (what && !p.cmd.includes(what)) continue;
    try {
      const m = readFileSync(`/proc/${p.pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
      if (m) kb += Number(m[1]);
    } catch {}
  }
  return kb / 1024;
}

// The run's processes whose command line holds `what`, in MiB: resident, and of it the
// anonymous memory (heaps, JIT code, decoded pictures), the shared memory, and what is
// mapped from files (libraries, fonts), from /proc/<pid>/smaps_rollup.
export function memoryOf(home, what = "") {
  const sum = { rss: 0, anon: 0, shmem: 0, file: 0 };
  for (const p of runProcesses(home)) {
    if (what && !p.cmd.includes(what)) continue;
    try {
      const text = readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8");
      const kb = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+)`, "m"))?.[1] ?? 0);
      sum.rss += kb("Rss") / 1024;
      sum.anon += kb("Anonymous") / 1024;
      sum.shmem += kb("Shmem") / 1024;
    } catch {}
  }
  sum.file = sum.rss - sum.anon - sum.shmem;
  return sum;
}
export const describeMemory = (m) =>
  `${m.rss.toFixed(0)} MiB (anonymous ${m.anon.toFixed(0)}, files ${m.file.toFixed(0)}, shared ${m.shmem.toFixed(0)})`;

// When a process started, in milliseconds since the epoch (to the clock tick, 10 ms). The
// start is counted back from the uptime read now: the boot time in /proc/stat is rounded
// down to the second and drifts from the wall clock, which put every start up to a second
// (here about one) too early.
export function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[19]);
  const now = Date.now();
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return now - (uptime - ticks / 100) * 1000;
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const range = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;
