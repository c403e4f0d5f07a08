import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  beginViewSwitch,
  finishViewSwitch,
  noteInputDelay,
  setMessageCounter,
  setTimingEnvForTests,
  startFreezeWindow,
  stepViewSwitch,
  type EntryList,
  type TimingEnv,
} from "../src/timing/timing";

// A page of our own: a clock, animation frames every 16 ms unless the page is "busy",
// timers, optional long-task observers and a message list whose height tests set.
function fakePage(opts: { longTasks?: boolean } = {}) {
  let now = 1000;
  let nextId = 1;
  let frames = new Map<number, (t: number) => void>();
  const timers = new Map<number, { at: number; cb: () => void }>();
  const observers = new Map<string, (list: EntryList) => void>();
  // The performance timeline's marks and measures, by name.
  const entries = new Set<string>();
  const page = {
    entries,
    height: 500 as number | null,
    docHeight: 900,
    get now() {
      return now;
    },
    // Runs due timers up to `until`, in time order.
    runTimers(until: number) {
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = Math.max(now, due[1].at);
        due[1].cb();
      }
      now = until;
    },
    // One frame after `ms`; timers due before it run first.
    frame(ms = 16) {
      page.runTimers(now + ms);
      const run = frames;
      frames = new Map();
      for (const cb of run.values()) cb(now);
    },
    // The page is busy: time passes with no frame and no timer.
    busy(ms: number) {
      now += ms;
    },
    frames(n: number, ms = 16) {
      for (let i = 0; i < n; i++) page.frame(ms);
    },
    longTask(startOffset: number, duration: number) {
      observers.get("longtask")?.({ getEntries: () => [{ startTime: now + startOffset, duration }] });
    },
    env: {
      now: () => now,
      frame: (cb) => {
        const id = nextId++;
        frames.set(id, cb);
        return id;
      },
      cancelFrame: (id) => void frames.delete(id),
      later: (cb, ms) => {
        const id = nextId++;
        timers.set(id, { at: now + Math.max(ms, 4), cb }); // nested timers are clamped to 4 ms
        return id;
      },
      cancelLater: (id) => void timers.delete(id as number),
      observe: (type, onReport) => {
        if (!opts.longTasks && type === "longtask") return null;
        if (type !== "longtask") return null;
        observers.set(type, onReport);
        return { disconnect: () => void observers.delete(type) };
      },
      mark: (name) => void entries.add(`mark:${name}`),
      measure: (name) => void entries.add(`measure:${name}`),
      clearEntries: (names) => {
        for (const name of names) {
          entries.delete(`mark:${name}`);
          entries.delete(`measure:${name}`);
        }
      },
      listHeight: () => page.height,
      documentHeight: () => page.docHeight,
      visibility: () => "visible",
      nodeCount: () => 42,
      messageNodeCount: () => 7,
      bodyHeight: () => 800,
    } satisfies TimingEnv,
  };
  return page;
}

let lines: string[] = [];
beforeEach(() => {
  lines = [];
  vi.spyOn(console, "info").mockImplementation((line: string) => void lines.push(line.replace(/^\[timing\] /, "")));
});
afterEach(() => {
  setTimingEnvForTests(null);
  vi.restoreAllMocks();
});

const named = (prefix: string) => lines.filter((l) => l.startsWith(prefix + " ") || l === prefix);

describe("view-switch trace", () => {
  it("runs t0, t5 after two frames, t3, a stable list as t6, the cost and ends at the tail", () => {
    const page = fakePage();
    setTimingEnvForTests(page.env);
    setMessageCounter(() => 12);
    beginViewSwitch("chan:1", "chan:0", { kind: "channel" });
    expect(lines[0]).toBe("view.switch.t0 key=chan:1 from=chan:0 kind=channel");
    page.frames(2);
    expect(named("view.switch.t5")).toEqual(["view.switch.t5 key=chan:1 from=chan:0 dt=32 view=two-frames n=12"]);
    stepViewSwitch("t3", { view: "list", n: 12 });
    stepViewSwitch("t3", { view: "list", n: 12 }); // once per step and view
    expect(named("view.switch.t3")).toHaveLength(1);
    page.frames(2); // the same height twice: stable
    expect(named("view.switch.t6")).toEqual(["view.switch.t6 key=chan:1 from=chan:0 dt=64 view=stable h=500 n=12"]);
    expect(named("view.switch.cost")).toEqual([
      "view.switch.cost key=chan:1 from=chan:0 totalMs=64 longTaskMs=0 taskCount=0 msgCount=12 lt=unsupported",
    ]);
    // The tail timer armed by t3 ends it.
    expect(named("view.switch.long")).toHaveLength(0);
    page.runTimers(page.now + 350);
    expect(named("view.switch.long")).toEqual([
      "view.switch.long key=chan:1 from=chan:0 end=tail n=0 max=0 total=382 lt=unsupported detail=",
    ]);
  });

  it("records frame gaps and long tasks, at most twenty, in the long line's detail", () => {
    const page = fakePage({ longTasks: true });
    setTimingEnvForTests(page.env);
    beginViewSwitch("dm:9", "chan:1");
    page.frame(16);
    page.frame(80); // a gap of 80 ms starting 16 ms after t0
    page.longTask(-70, 64.25);
    finishViewSwitch("manual");
    const long = named("view.switch.long")[0];
    expect(long).toBe(
      "view.switch.long key=dm:9 from=chan:1 end=manual n=2 max=80 total=96 lt=observer detail=16:80,26:64.3L",
    );
    expect(named("view.switch.cost")[0]).toContain("longTaskMs=64.3 taskCount=1");

    let grow = 0;
    page.env.listHeight = () => (grow += 1); // never stable: the trace stays open
    beginViewSwitch("dm:10", "dm:9");
    page.frames(30, 60);
    finishViewSwitch();
    expect(named("view.switch.long")[1]).toMatch(/ n=20 /);
  });

  it("a new switch ends the current one with next; an unsettled list gives t6 timeout; no frames end it at 8 s", () => {
    const page = fakePage();
    setTimingEnvForTests(page.env);
    page.height = null; // no message list: the document's height counts
    beginViewSwitch("a", "x");
    beginViewSwitch("b", "a");
    expect(named("view.switch.long")[0]).toMatch(/^view\.switch\.long key=a from=x end=next /);
    // The page grows on every frame: the stability test (from 600 ms) gives up after 3 s.
    let h = 0;
    page.env.documentHeight = () => (h += 10);
    page.frames(250);
    expect(named("view.switch.t6")).toHaveLength(1);
    expect(named("view.switch.t6")[0]).toMatch(/ view=timeout h=\d+ n=0$/);
    expect(named("view.switch.long")[1]).toMatch(/^view\.switch\.long key=b from=a end=tail .*total=36\d\d/);
    // A page that draws no frame at all: the 8 s timer ends the trace.
    beginViewSwitch("c", "b");
    page.runTimers(page.now + 8000);
    expect(named("view.switch.t6")).toHaveLength(1);
    expect(named("view.switch.long")[2]).toMatch(/^view\.switch\.long key=c from=b end=timeout .*total=8000/);
  });

  it("leaves no marks or measures once a switch has ended, however it ended", () => {
    const page = fakePage();
    setTimingEnvForTests(page.env);
    for (let i = 0; i < 50; i++) {
      beginViewSwitch(`chan:${i % 3}`, "chan:x");
      page.frames(2);
      stepViewSwitch("t3", { view: "list", n: 1 });
      if (i % 2) beginViewSwitch("work", `chan:${i % 3}`); // ended by the next switch
      page.frames(4);
      page.runTimers(page.now + 9000); // the tail, or the 8 s timeout
    }
    expect(named("view.switch.t3").length).toBeGreaterThan(0);
    expect([...page.entries]).toEqual([]);
  });

  it("steps without a current trace write nothing", () => {
    setTimingEnvForTests(fakePage().env);
    stepViewSwitch("t3", { view: "list" });
    finishViewSwitch();
    expect(lines).toEqual([]);
  });
});

describe("input delay", () => {
  it.each([
    [950, "view.switch.input key=k delayMs=50 nowMs=1000", false],
    [850, "view.switch.input key=k delayMs=150 nowMs=1000", true],
    [0, "view.switch.input key=k delayMs=-1 nowMs=1000", false],
    [1200, "view.switch.input key=k delayMs=-1 nowMs=1000", false],
    [-200_000, "view.switch.input key=k delayMs=-1 nowMs=1000", false],
  ])("event time %d", (eventTime, line, slow) => {
    setTimingEnvForTests(fakePage().env);
    noteInputDelay("k", eventTime);
    expect(lines[0]).toBe(line);
    expect(named("view.switch.input.slow")).toHaveLength(slow ? 1 : 0);
    if (slow)
      expect(named("view.switch.input.slow")[0]).toBe(
        "view.switch.input.slow key=k delayMs=150 nowMs=1000 vis=visible sinceFrame=-1 busy=0",
      );
  });
});

describe("freeze window", () => {
  it("counts frames, drops before and after t6, heartbeat stalls, and ends after 1.5 s", () => {
    const page = fakePage();
    setTimingEnvForTests(page.env);
    startFreezeWindow("chan:2", "chan:1");
    expect(lines[0]).toBe("view.freeze.start seq=1 key=chan:2 from=chan:1 windowMs=1500");
    page.frames(3);
    page.frame(70); // a drop before t6
    beginViewSwitch("chan:2", "chan:1");
    stepViewSwitch("t3", { view: "list" });
    page.frames(2); // stable: t6 noted in the window
    page.busy(200);
    page.frame(16); // a drop after t6, also a heartbeat stall
    page.runTimers(page.now + 1500);
    const frames = named("view.freeze.frames")[0];
    expect(frames).toMatch(
      /^view\.freeze\.frames seq=1 key=chan:2 spanMs=1500 frames=7 drops=2 maxGap=216 jankMs=252.6$/,
    );
    expect(named("view.freeze.after6")[0]).toBe(
      "view.freeze.after6 seq=1 key=chan:2 t6Ms=150 drops=1 maxGap=216 jankMs=199.3",
    );
    expect(named("view.freeze.dom")[0]).toBe(
      "view.freeze.dom seq=1 key=chan:2 nodes=42 msgNodes=7 bodyH=800 listH=500",
    );
    expect(named("view.freeze.heartbeat")[0]).toMatch(
      /^view\.freeze\.heartbeat seq=1 key=chan:2 beats=\d+ stalls=1 maxBeatMs=20\d$/,
    );
    expect(named("view.freeze.obs")[0]).toBe(
      "view.freeze.obs seq=1 key=chan:2 loaf=unsupported paint=unsupported end=window",
    );
    startFreezeWindow("chan:3", "chan:2");
    startFreezeWindow("chan:4", "chan:3");
    expect(named("view.freeze.obs")[1]).toMatch(/seq=2 .* end=next$/);
  });
});
