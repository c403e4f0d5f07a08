import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  getAudioBackendSnapshot,
  maybePlayNotify,
  playSound,
  probeAudioBackend,
  resetSoundsForTests,
  saveNotifyConfig,
  warmUpNotifySound,
  NOTIFY_SOUNDS,
} from "../src/chat/sounds";

// A webview's audio pieces, each answering as a test tells it.
let playAnswer: () => Promise<void>;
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
  play() {
    return playAnswer();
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
  }
  state = "running";
  sampleRate = 44100;
  destination = {};
  async resume() {}
  async decodeAudioData() {
    return {};
  }
  createBufferSource() {
    return { connect() {}, start: () => void contextPlays++ };
  }
}
const rejectWith = (name: string) => () => Promise.reject(Object.assign(new Error(name), { name }));

beforeEach(() => {
  resetSoundsForTests();
  fetched = [];
  contextPlays = 0;
  contextsMade = 0;
  loads = [];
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
afterEach(() => vi.unstubAllGlobals());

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
