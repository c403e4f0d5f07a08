// The processes a check started, found by walking down from it rather than across the whole
// machine (as tests/support/descendants.h does for the test programs). The walk starts at the
// test guard above the check (ostrel_test_guard, a subreaper that adopts what the check's
// processes leave behind when they end), or at the check itself when it runs unguarded.
import { readdirSync, readFileSync, readlinkSync } from "node:fs";

const statAfterName = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
};

function treeTop() {
  for (let pid = process.pid; pid > 1; pid = Number(statAfterName(pid)[1])) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`).endsWith("/ostrel_test_guard")) return pid;
    } catch {
      break;
    }
  }
  return process.pid;
}

// The live (not zombie) processes below the check and its guard, or below `top` when given,
// the check and `top` itself left out: each as { pid, cmd } with its arguments.
export function liveDescendants(top = treeTop()) {
  const out = [];
  const seen = new Set();
  const next = [top];
  while (next.length > 0) {
    const pid = next.pop();
    if (seen.has(pid)) continue;
    seen.add(pid);
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {}
    // A child is listed under the thread that forked it.
    for (const task of tasks) {
      try {
        const children = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
        if (children) next.push(...children.split(/\s+/).map(Number));
      } catch {}
    }
    if (pid === top || pid === process.pid) continue;
    try {
      if (["Z", "X"].includes(statAfterName(pid)[0])) continue;
      out.push({ pid, cmd: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean) });
    } catch {}
  }
  return out;
}
