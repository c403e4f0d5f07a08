import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  getAudioBackendSnapshot,
  maybePlayNotify,
  playSound,
  previewSound,
  probeAudioBackend,
  resetSoundsForTests,
  saveNotifyConfig,
  warmUpNotifySound,
  NOTIFY_SOUNDS,
} from "../src/chat/sounds";

// Every timing entry, with its fields as written.
const logged = vi.hoisted(() => [] as Array<[string, Record<string, unknown>]>);
vi.mock("../src/timing/timing", () => ({
  timingLog: (key: string, fields: Record<string, unknown> = {}) => {
    logged.push([key, fields]);
    return Promise.resolve();
  },
}));

// A webview's audio pieces, each answering as a test tells it.
let playAnswer: () => Promise<void>;
// What the element shows once it played; what the context starts as and reports.
let afterPlay: Partial<Pick<FakeAudio, "currentTime" | "error">>;
let contextState: string;
let latencies: { baseLatency?: number; outputLatency?: number };
let fetched: string[];
let contextPlays: number;
let contextsMade: number;
let loads: string[];
class FakeAudio {
  private url = "";
  get src() {
    return this.url;
  }
  set src(value: string) {
    this.url = value;
    loads.push(value);
  }
  volume = 1;
  muted = false;
  currentTime = 0;
  preload = "";
  paused = true;
  ended = false;
  duration = 0.8;
  readyState = 4;
  networkState = 1;
  error: { code: number; message: string } | null = null;
  async play() {
    await playAnswer();
    this.paused = false;
    Object.assign(this, afterPlay);
  }
  pause() {}
  load() {}
  removeAttribute() {}
  addEventListener() {}
  removeEventListener() {}
}
class FakeContext {
  constructor() {
    contextsMade++;
    Object.assign(this, latencies);
  }
  state = contextState;
  sampleRate = 44100;
  destination = {};
  async resume() {
    this.state = "running";
  }
  async decodeAudioData() {
    return {};
  }
  createBufferSource() {
    return { connect() {}, start: () => void contextPlays++ };
  }
}
const rejectWith = (name: string) => () => Promise.reject(Object.assign(new Error(name), { name }));

beforeEach(() => {
  // The element's after-play entry waits on a timer: one test's must not land in the next.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  resetSoundsForTests();
  fetched = [];
  contextPlays = 0;
  contextsMade = 0;
  loads = [];
  logged.length = 0;
  afterPlay = {};
  contextState = "running";
  latencies = { baseLatency: 0.005333, outputLatency: 0.021 };
  playAnswer = () => Promise.resolve();
  const store = new Map<string, string>();
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
  });
  vi.stubGlobal("Audio", FakeAudio);
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("fetch", async (url: string) => {
    fetched.push(url);
    return new Response(new Uint8Array([1, 2, 3]));
  });
  let made = 0;
  URL.createObjectURL = () => `blob:${++made}`;
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("notification sounds", () => {
  it.each([
    ["1.5 s apart: one sound", 1500, 1],
    ["2.5 s apart: two", 2500, 2],
  ])("%s", (_n, gap, count) => {
    const t0 = 1_000_000;
    const played = [
      maybePlayNotify({ senderId: "b", selfId: "a", msgAgeMs: 0 }, t0),
      maybePlayNotify({ senderId: "b", selfId: "a", msgAgeMs: 0 }, t0 + gap),
    ];
    expect(played.filter(Boolean)).toHaveLength(count);
  });

  it("the user's own message and a switched-off setting play nothing and fetch nothing", async () => {
    expect(maybePlayNotify({ senderId: "a", selfId: "a", msgAgeMs: 0 })).toBe(false);
    saveNotifyConfig({ enabled: false });
    expect(maybePlayNotify({ senderId: "b", selfId: "a", msgAgeMs: 0 })).toBe(false);
    await Promise.resolve();
    expect(fetched).toEqual([]);
  });

  it("an unknown stored sound plays soft", async () => {
    localStorage.setItem("pindle-notify", JSON.stringify({ enabled: true, sound: "gong" }));
    maybePlayNotify({ senderId: "b", selfId: "a", msgAgeMs: 0 }, 5_000_000);
    await vi.waitFor(() => expect(fetched).toEqual(["/notify/soft.mp3"]));
  });

  it("the same sound again rewinds the element it loaded; another sound loads its own", async () => {
    for (const id of ["ding", "ding", "ding", "pop", "pop", "ding"]) await playSound(id);
    expect(loads).toEqual(["blob:1", "blob:2", "blob:1"]);
  });

  it("NotSupportedError twice marks the back end broken without trying the audio context", async () => {
    playAnswer = rejectWith("NotSupportedError");
    await playSound("ding");
    expect(getAudioBackendSnapshot()).toMatchObject({
      status: "broken",
      origin: "notify",
      errorName: "NotSupportedError",
    });
    expect(contextPlays).toBe(0);
  });

  it("a merely refused element falls back to the audio context", async () => {
    playAnswer = rejectWith("NotAllowedError");
    await playSound("ding");
    expect(contextPlays).toBe(1);
    expect(getAudioBackendSnapshot().status).toBe("unknown");
  });

  it("the warm-up readies every sound's bytes and leaves the audio output off until a fallback needs it", async () => {
    warmUpNotifySound();
    await vi.waitFor(() => expect(fetched).toHaveLength(NOTIFY_SOUNDS.length));
    expect(new Set(fetched)).toEqual(new Set(NOTIFY_SOUNDS.map((s) => `/notify/${s.file}`)));
    expect(contextsMade).toBe(0);
    await playSound("ding");
    expect(contextsMade).toBe(0);
    playAnswer = rejectWith("NotAllowedError");
    await playSound("pop");
    await playSound("pop");
    expect([contextsMade, contextPlays]).toEqual([1, 2]);
    // The fallback decodes the bytes the warm-up fetched.
    expect(fetched).toHaveLength(NOTIFY_SOUNDS.length);
  });

  it("a probe within 3 s answers from its cache unless told not to", async () => {
    let made = 0;
    const make = () => {
      made++;
      const el = new FakeAudio() as any;
      el.play = () => Promise.reject(Object.assign(new Error("x"), { name: "NotSupportedError" }));
      return el;
    };
    expect(await probeAudioBackend({ createElement: make })).toBe("broken");
    expect(await probeAudioBackend({ createElement: make })).toBe("broken");
    expect(made).toBe(1);
    await probeAudioBackend({ createElement: make, useCache: false });
    expect(made).toBe(2);
  });
});

describe("the timing entries of a played sound", () => {
  // The entries whose key ends in one of these, in the order written.
  const entries = (...ends: string[]) => logged.filter(([key]) => ends.some((e) => key.endsWith(e)));
  const contextSteps = [".t3", ".t4", ".t5", ".t6"];
  const any = expect.any(Number);
  const refused = rejectWith("NotAllowedError");

  it.each([
    {
      name: "the audio context's first use: made, resumed from suspended, the sound fetched and decoded",
      run: () => playSound("pop"),
      ends: contextSteps,
      want: [
        [
          "notify.play.t3",
          { state: "suspended", sampleRate: 44100, baseLatency: "0.005333", outputLatency: "0.021", reused: false },
        ],
        ["notify.play.t4", { stateBefore: "suspended", stateAfter: "running", resumeMs: any }],
        ["notify.play.t5", { cacheHit: false, bytes: 3, fetchMs: any, decodeMs: any, sound: "pop" }],
        ["notify.play.t6", { started: true }],
      ],
    },
    {
      name: "its second use: the same running context, the decoded sound from the cache",
      run: async () => {
        await playSound("pop");
        logged.length = 0;
        await playSound("pop");
      },
      ends: contextSteps,
      want: [
        [
          "notify.play.t3",
          { state: "running", sampleRate: 44100, baseLatency: "0.005333", outputLatency: "0.021", reused: true },
        ],
        ["notify.play.t5", { cacheHit: true, bytes: 0, fetchMs: 0, decodeMs: 0, sound: "pop" }],
        ["notify.play.t6", { started: true }],
      ],
    },
    {
      name: "a preview under its own tag, from a webview that reports no latencies and starts running",
      setup: () => {
        contextState = "running";
        latencies = {};
      },
      run: () => previewSound("ding"),
      ends: contextSteps,
      want: [
        [
          "notify.preview.t3",
          { state: "running", sampleRate: 44100, baseLatency: "-1", outputLatency: "-1", reused: false },
        ],
        ["notify.preview.t5", { cacheHit: false, bytes: 3, fetchMs: any, decodeMs: any, sound: "ding" }],
        ["notify.preview.t6", { started: true }],
      ],
    },
    {
      name: "the element's state after a sound that played on",
      setup: () => {
        playAnswer = () => Promise.resolve();
        afterPlay = { currentTime: 0.3 };
      },
      run: () => playSound("tap", { via: "message" }),
      ends: [".after"],
      want: [
        [
          "notify.play.after",
          {
            paused: false,
            ended: false,
            currentTime: 0.3,
            duration: 0.8,
            readyState: 4,
            networkState: 1,
            volume: 1,
            muted: false,
            errorCode: 0,
            errorMessage: "",
            advanced: true,
            playCount: 1,
            sound: "tap",
            via: "message",
          },
        ],
      ],
    },
    {
      name: "the element's state after a start the media back end then failed",
      setup: () => {
        playAnswer = () => Promise.resolve();
        afterPlay = { error: { code: 4, message: "MEDIA_ERR_SRC_NOT_SUPPORTED" } };
      },
      run: () => previewSound("tap"),
      ends: [".after"],
      want: [
        [
          "notify.play.after",
          {
            paused: false,
            ended: false,
            currentTime: 0,
            duration: 0.8,
            readyState: 4,
            networkState: 1,
            volume: 1,
            muted: false,
            errorCode: 4,
            errorMessage: "MEDIA_ERR_SRC_NOT_SUPPORTED",
            advanced: false,
            playCount: 1,
            sound: "tap",
            via: "preview",
          },
        ],
      ],
    },
  ])("$name", async ({ setup, run, ends, want }) => {
    playAnswer = refused;
    contextState = "suspended";
    setup?.();
    await run();
    // The element's entry comes 300 ms after its start (waitFor moves the fake clock on).
    await vi.waitFor(() => expect(entries(...ends)).toHaveLength(want.length));
    const got = entries(...ends);
    expect(got).toEqual(want);
    // Each entry's fields in the order they are written.
    expect(got.map(([k, f]) => [k, Object.keys(f)])).toEqual(want.map(([k, f]) => [k, Object.keys(f as object)]));
  });
});
