import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "./fake-shell";
import {
  currentLabel,
  detectPlatform,
  emit,
  emitTo,
  forgetPlatformForTests,
  heldListeners,
  inShell,
  invoke,
  listen,
  once,
} from "./shell";

let fake: ReturnType<typeof installFakeShell> | undefined;
afterEach(() => {
  fake?.remove();
  fake = undefined;
  forgetPlatformForTests();
});

describe("invoke", () => {
  it("rejects outside the shell and passes through inside it", async () => {
    expect(inShell()).toBe(false);
    await expect(invoke("get_app_version")).rejects.toMatch(/not running inside the desktop shell/);
    fake = installFakeShell({ get_app_version: () => "2.0.3" }, "canvas");
    expect(inShell()).toBe(true);
    expect(currentLabel()).toBe("canvas");
    await expect(invoke("get_app_version")).resolves.toBe("2.0.3");
    await expect((invoke as unknown as (cmd: string) => Promise<unknown>)("xyz")).rejects.toBe("Command xyz not found");
  });

  it("keeps error objects as they are", async () => {
    fake = installFakeShell({
      bq_send: () => {
        throw { kind: "busy", message: "m", hint: "h" };
      },
    });
    await expect(invoke("bq_send", { agent: "a", content: "c" })).rejects.toEqual({
      kind: "busy",
      message: "m",
      hint: "h",
    });
  });
});

describe("events", () => {
  it("listen registers a callback and unlisten forgets it", async () => {
    fake = installFakeShell({ "plugin:event|listen": () => 41, "plugin:event|unlisten": () => null });
    const seen: unknown[] = [];
    const unlisten = await listen<number>("bq:frame", (e) => seen.push(e.payload));
    const [call] = fake.calls;
    expect(call).toEqual({
      cmd: "plugin:event|listen",
      args: { event: "bq:frame", target: { kind: "Any" }, handler: 1 },
    });
    fake.fire(1, "bq:frame", 7);
    expect(seen).toEqual([7]);
    unlisten();
    expect(fake.callbacks.has(1)).toBe(false);
    expect(fake.calls[1]).toEqual({ cmd: "plugin:event|unlisten", args: { event: "bq:frame", eventId: 41 } });
  });

  it("a window label becomes an AnyLabel target, and a failed listen forgets its callback", async () => {
    fake = installFakeShell({ "plugin:event|listen": () => 1 });
    await listen("canvas://show", () => undefined, { target: "canvas" });
    expect(fake.calls[0].args.target).toEqual({ kind: "AnyLabel", label: "canvas" });
    fake.remove();
    fake = installFakeShell({});
    await expect(listen("x", () => undefined)).rejects.toBeDefined();
    expect(fake.callbacks.size).toBe(0);
  });

  it("once hears one event and unsubscribes before its handler runs", async () => {
    fake = installFakeShell({ "plugin:event|listen": () => 5, "plugin:event|unlisten": () => null });
    const order: string[] = [];
    await once("canvas://active", () => order.push(`handler after ${fake!.calls.length} calls`));
    fake.fire(1, "canvas://active", {});
    fake.fire(1, "canvas://active", {});
    expect(order).toEqual(["handler after 2 calls"]);
  });

  it("emit and emitTo send the facility's argument shapes", async () => {
    fake = installFakeShell({ "plugin:event|emit": () => null, "plugin:event|emit_to": () => null });
    await emit("canvas://active", { activeId: "a" });
    await emitTo("canvas", "canvas://show", { id: "a" });
    expect(fake.calls).toEqual([
      { cmd: "plugin:event|emit", args: { event: "canvas://active", payload: { activeId: "a" } } },
      {
        cmd: "plugin:event|emit_to",
        args: { target: { kind: "AnyLabel", label: "canvas" }, event: "canvas://show", payload: { id: "a" } },
      },
    ]);
  });
});

describe("heldListeners", () => {
  it("ends what it kept, ends a late listen at once, and hands a failed one over", async () => {
    const ended: string[] = [];
    const failures: unknown[] = [];
    const held = heldListeners((e) => failures.push(e));
    let answerLate!: (off: () => void) => void;
    const late = new Promise<() => void>((ok) => (answerLate = ok));
    await held.keep(Promise.resolve(() => ended.push("early")));
    const lateKept = held.keep(late);
    await held.keep(Promise.reject(new Error("no shell")));
    expect(ended).toEqual([]);
    held.end();
    expect(ended).toEqual(["early"]);
    answerLate(() => ended.push("late"));
    await lateKept;
    expect(ended).toEqual(["early", "late"]);
    held.end();
    expect(ended).toEqual(["early", "late"]);
    expect(failures).toEqual([new Error("no shell")]);
  });
});

describe("detectPlatform", () => {
  it("asks once and keeps the answer", async () => {
    fake = installFakeShell({ get_platform: () => ({ platform: "linux" }) });
    expect(await detectPlatform()).toBe("other");
    expect(await detectPlatform()).toBe("other");
    expect(fake.calls.length).toBe(1);
  });

  it("reads windows from the answer, and decides from the user agent when the command fails", async () => {
    fake = installFakeShell({ get_platform: () => ({ platform: "windows" }) });
    expect(await detectPlatform()).toBe("windows");
    forgetPlatformForTests();
    fake.remove();
    fake = installFakeShell({});
    expect(await detectPlatform()).toBe(
      /windows|win32/i.test(globalThis.navigator?.userAgent ?? "") ? "windows" : "other",
    );
  });
});
