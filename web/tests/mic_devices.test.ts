import { describe, expect, it } from "vitest";
import { micDeviceCache } from "../src/settings/voice/micDevices";

type Dev = { kind: string; deviceId: string; label: string };
function fakeSource({ failEnumerate = 0, capture = "ok" as "ok" | "denied" | "none" } = {}) {
  const calls = { enumerate: 0, capture: 0, stopped: 0 };
  let granted = false;
  const source = {
    enumerateDevices: async (): Promise<Dev[]> => {
      calls.enumerate++;
      if (calls.enumerate <= failEnumerate) throw new Error("busy");
      return [
        { kind: "audioinput", deviceId: "a", label: granted ? "USB" : "" },
        { kind: "videoinput", deviceId: "v", label: "" },
      ];
    },
    getUserMedia:
      capture === "none"
        ? undefined
        : async () => {
            calls.capture++;
            if (capture === "denied") throw new Error("NotAllowedError");
            granted = true;
            return { getTracks: () => [{ stop: () => void calls.stopped++ }] };
          },
  };
  return { source, calls };
}

describe("the voice section's microphone list", () => {
  it("asks the devices once however often the section is opened, and again when told", async () => {
    const { source, calls } = fakeSource();
    const mics = micDeviceCache<Dev>(() => source);
    for (let visit = 0; visit < 20; visit++) expect((await mics.list()).map((d) => d.deviceId)).toEqual(["a"]);
    expect(calls.enumerate).toBe(1);
    await mics.list(true);
    expect(calls.enumerate).toBe(2);
  });

  it.each([
    ["granted", "ok", "granted", 1, "USB"],
    ["denied", "denied", "failed", 0, ""],
    ["no capture at all", "none", "unsupported", 0, ""],
  ] as const)("the permission probe runs once per page: %s", async (_, capture, want, stops, label) => {
    const { source, calls } = fakeSource({ capture });
    const mics = micDeviceCache<Dev>(() => source);
    for (let visit = 0; visit < 10; visit++) expect(await mics.probeOnce()).toBe(want);
    expect(calls.capture).toBe(capture === "none" ? 0 : 1);
    expect(calls.stopped).toBe(stops);
    expect((await mics.list())[0].label).toBe(label);
  });

  it("a failed enumeration is not kept", async () => {
    const { source, calls } = fakeSource({ failEnumerate: 1 });
    const mics = micDeviceCache<Dev>(() => source);
    await expect(mics.list()).rejects.toThrow("busy");
    expect((await mics.list()).length).toBe(1);
    expect(calls.enumerate).toBe(2);
  });
});
