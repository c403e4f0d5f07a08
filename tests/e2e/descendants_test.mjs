// The checks' walk for their leftovers reads only what is below its root: a process with the
// same argument beside the root is not among them, and neither is one that has ended but is
// not yet reaped. Usage: node --test descendants_test.mjs
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import assert from "node:assert/strict";

import { liveDescendants } from "./descendants.mjs";
import { within } from "./waits.mjs";

const state = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0];
  } catch {
    return "?";
  }
};

test("a walk from a root finds what is below it, not what runs beside it or has ended", async () => {
  // X: an argument no other process has, and a duration sleep takes.
  const x = `4100.${process.pid}`;
  // A: a shell that starts Z (X among its arguments; it ends when told on fd 3) and B (sleep X),
  // tells their pids, then becomes a sleep that never reaps Z.
  const a = spawn(
    "sh",
    ["-c", `sh -c 'read l <&3' z "$1" & z=$!; sleep "$1" & echo "$z $!"; exec sleep 5000`, "a", x],
    {
      stdio: ["ignore", "pipe", "inherit", "pipe"],
    },
  );
  // C runs with X beside A.
  const c = spawn("sleep", [x], { stdio: "ignore" });
  let b;
  try {
    let told = "";
    a.stdout.on("data", (d) => (told += d));
    let z;
    [z, b] = await within(20000, "A's children", () => {
      const pids = told.trim().split(/\s+/).map(Number);
      return told.endsWith("\n") && pids.length === 2 ? pids : undefined;
    });
    // Once A is the sleep, nothing reaps Z when it ends.
    await within(20000, "A's sleep", () => readFileSync(`/proc/${a.pid}/cmdline`, "utf8") === "sleep\u00005000\u0000");
    a.stdio[3].end("\n");
    const withX = (found, pid) => found.some((d) => d.pid === pid && d.cmd.includes(x));
    // B and C have run sleep once their arguments read X; A has become the sleep that leaves Z.
    await within(20000, "B below A, C below the check, Z ended", () => {
      const fromA = liveDescendants(a.pid);
      return withX(fromA, b) && withX(liveDescendants(), c.pid) && state(z) === "Z" ? fromA : undefined;
    });
    const fromA = liveDescendants(a.pid);
    assert.ok(withX(fromA, b), "B, A's child with X, was not found from A");
    assert.ok(!fromA.some((d) => d.pid === c.pid), "C runs beside A, not below it, and was found from A");
    assert.equal(state(z), "Z", "Z should have ended unreaped");
    assert.ok(!fromA.some((d) => d.pid === z), "Z has ended and was found");
    assert.ok(!fromA.some((d) => d.pid === a.pid), "the root itself was listed");
  } finally {
    // B first, while A (which never reaps) holds its number; then A and C, children of ours.
    // Not through the walk under test: a broken walk must not widen what is killed.
    try {
      if (readFileSync(`/proc/${a.pid}/task/${a.pid}/children`, "utf8").trim().split(" ").includes(String(b)))
        process.kill(b, "SIGKILL");
    } catch {}
    a.kill("SIGKILL");
    c.kill("SIGKILL");
    a.stdout.destroy();
  }
});
