// The microphones the voice section lists. WebKitGTK keeps a handful of descriptors open for
// every device enumeration and every capture request (a device monitor each), so a section
// that asks on each visit runs a long session out of descriptors: the list is asked for once
// per page and again only when the devices change or the user asks; the silent permission
// probe that makes the names readable runs once per page.
export interface MicSource {
  enumerateDevices?: () => Promise<{ kind: string; deviceId: string; label: string }[]>;
  getUserMedia?: (c: { audio: true }) => Promise<{ getTracks(): { stop(): void }[] }>;
}
export type ProbeResult = "granted" | "failed" | "unsupported";

export function micDeviceCache<D extends { kind: string; deviceId: string; label: string }>(
  source: () => MicSource | undefined,
) {
  let inputs: Promise<D[]> | null = null;
  let probe: Promise<ProbeResult> | null = null;
  const list = (fresh = false): Promise<D[]> => {
    if (!inputs || fresh) {
      const asked = (async () => {
        const all = ((await source()?.enumerateDevices?.()) ?? []) as D[];
        return all.filter((d) => d.kind === "audioinput");
      })();
      inputs = asked;
      // A failed enumeration is asked again next time.
      asked.catch(() => {
        if (inputs === asked) inputs = null;
      });
    }
    return inputs;
  };
  const probeOnce = (): Promise<ProbeResult> => {
    probe ??= (async () => {
      const md = source();
      if (!md?.getUserMedia) return "unsupported";
      try {
        const s = await md.getUserMedia({ audio: true });
        s.getTracks().forEach((t) => t.stop());
        await list(true);
        return "granted";
      } catch {
        return "failed";
      }
    })();
    return probe;
  };
  return { list, probeOnce };
}

export const microphones = micDeviceCache<MediaDeviceInfo>(
  () => globalThis.navigator?.mediaDevices as MicSource | undefined,
);
