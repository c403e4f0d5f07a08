import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import {
  forgetDeviceCachesForTests,
  getDeviceIdentity,
  getDeviceName,
  getMachineHash,
  getMachineHashRaw,
  matchesDevice,
  osFromNavigator,
} from "../src/device/identity";
import { forgetOnce, once, peekOnce, timingLine, timingLog } from "../src/timing/timing";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  });
  return data;
}

describe("device identity", () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  beforeEach(() => {
    forgetDeviceCachesForTests();
    vi.stubGlobal("navigator", {
      platform: "Linux x86_64",
      userAgent: "Mozilla/5.0 (X11; Linux x86_64)",
      hardwareConcurrency: 8,
      language: "zh-CN",
    });
    vi.stubGlobal("screen", { width: 1600, height: 1000 });
  });
  afterEach(() => {
    shell?.remove();
    vi.unstubAllGlobals();
  });

  it("asks once and keeps the suffixed id", async () => {
    const data = memoryStorage();
    shell = installFakeShell({ get_device_identity: () => ({ base: "m1", id: "m1_ostrelai", name: "Test PC" }) });
    expect(await getMachineHash()).toBe("m1_ostrelai");
    expect(await getMachineHash()).toBe("m1_ostrelai");
    expect(shell.calls.filter((c) => c.cmd === "get_device_identity")).toHaveLength(1);
    expect(data.get("machine_hash")).toBe("m1_ostrelai");
  });

  it.each([
    ["a stored browser id is reused", { machine_hash_raw: "browser-abc" }, "browser-abc"],
    ["a stored machine_ value is not", { machine_hash_raw: "machine_old" }, "browser-"],
    ["nothing stored makes one", {}, "browser-"],
  ])("without native answers: %s", async (_, stored, prefix) => {
    const data = memoryStorage(stored);
    shell = installFakeShell({});
    const raw = await getMachineHashRaw();
    expect(raw.startsWith(prefix)).toBe(true);
    expect(data.get("machine_hash_raw")).toBe(raw);
    expect(await getMachineHash()).toBe(raw);
    expect(await getDeviceIdentity()).toEqual({ base: raw, id: raw, name: "Linux PC" });
  });

  it("a native name wins unless it is empty or unknown", async () => {
    memoryStorage();
    shell = installFakeShell({ get_device_name: () => "Unknown Device" });
    expect(await getDeviceName()).toBe("Linux PC");
    forgetDeviceCachesForTests();
    shell.remove();
    shell = installFakeShell({ get_device_name: () => "dev-box" });
    expect(await getDeviceName()).toBe("dev-box");
  });

  it.each([
    ["Linux x86_64", "", "Linux"],
    ["", "Mozilla (iPhone; CPU like Mac OS X)", "iOS"],
    ["", "Linux; Android 13", "Android"],
    ["MacIntel", "", "macOS"],
    ["", "", "Unknown"],
  ])("osFromNavigator(%j, %j) → %s", (p, ua, os) => expect(osFromNavigator(p, ua)).toBe(os));

  it("matchesDevice needs a non-empty id", () => {
    expect(matchesDevice("", { base: "", id: "", name: "" })).toBe(false);
    expect(matchesDevice("m1", { base: "m", id: "m1", name: "" })).toBe(true);
  });
});

describe("timing log and once", () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => {
    shell?.remove();
    forgetOnce();
  });

  it("sends the lines in order to the timing log, none to the error log, even when a send is slow", async () => {
    const got: string[] = [];
    const errors: string[] = [];
    let first = true;
    shell = installFakeShell({
      log_frontend_error: async ({ message }) => void errors.push(message),
      log_frontend_timing: async ({ message }) => {
        if (first) {
          first = false;
          await new Promise((r) => setTimeout(r, 15));
        }
        got.push(message);
      },
    });
    timingLog("a", { n: 1 });
    timingLog("b");
    await timingLog("c", { n: 3 });
    expect(got).toEqual([timingLine("a", { n: 1 }), timingLine("b"), timingLine("c", { n: 3 })]);
    expect(got[0]).toBe("[timing] a n=1");
    expect(errors).toEqual([]);
  });

  it("once runs a key's load once per page, waits for one in flight and retries a failed one", async () => {
    let runs = 0;
    const work = async () => ++runs;
    expect(await Promise.all([once("k", work), once("k", work)])).toEqual([
      { skipped: false, value: 1 },
      { skipped: true },
    ]);
    expect(peekOnce("k")).toBe(1);
    await expect(once("bad", async () => Promise.reject(new Error("x")))).rejects.toThrow("x");
    expect(peekOnce("bad")).toBeUndefined();
    expect(await once("bad", work)).toEqual({ skipped: false, value: 2 });
    expect(await once("bad", work)).toEqual({ skipped: true });
  });

  it.each([
    [{ n: 1 }, "[timing] k n=1"],
    [{ ms: 12.345, x: 0.04 }, "[timing] k ms=12.3 x=0"],
    [{ a: null, b: undefined, c: "v" }, "[timing] k c=v"],
    [{ bad: NaN, big: Infinity }, "[timing] k bad=NaN big=Infinity"],
    [{ flag: true, neg: -3.26 }, "[timing] k flag=true neg=-3.3"],
  ])("timingLine(%j)", (fields, line) => expect(timingLine("k", fields)).toBe(line));
});

describe("shell bindings", () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());
  it("send the arguments the shell expects", async () => {
    const { openUrl, revealItemInDir, readImage, open } = await import("../src/shell/bindings");
    shell = installFakeShell({
      "plugin:opener|open_url": () => null,
      "plugin:opener|reveal_item_in_dir": () => null,
      "plugin:clipboard-manager|read_image": () => 7,
      "plugin:image|rgba": () => btoa(String.fromCharCode(1, 2, 3, 255)),
      "plugin:dialog|open": () => null,
    });
    await openUrl("https://x.example");
    await revealItemInDir("/tmp/a");
    const image = await readImage();
    expect(Array.from(await image.rgba())).toEqual([1, 2, 3, 255]);
    expect(await open({ purpose: "material_root", start: "material_root" })).toBeNull();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:opener|open_url", { url: "https://x.example", with: undefined }],
      ["plugin:opener|reveal_item_in_dir", { paths: ["/tmp/a"] }],
      ["plugin:clipboard-manager|read_image", {}],
      ["plugin:image|rgba", { rid: 7 }],
      ["plugin:dialog|open", { options: { purpose: "material_root", start: "material_root" } }],
    ]);
  });
});
