import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "./fake-shell";
import { bodyBytes, fetchViaSharedClient, headerList, nativeFetch, platformFetch } from "./fetch";
import { fetch as shellFetch, splitChunk } from "./http";
import { forgetPlatformForTests } from "./shell";

let fake: ReturnType<typeof installFakeShell> | undefined;
afterEach(() => {
  fake?.remove();
  fake = undefined;
  forgetPlatformForTests();
  vi.unstubAllGlobals();
});

describe("fetch through the native proxy", () => {
  it("turns headers and bodies into lists", async () => {
    expect(headerList({ a: "1", b: "2" })).toEqual([
      ["a", "1"],
      ["b", "2"],
    ]);
    expect(headerList([["x", "y"]])).toEqual([["x", "y"]]);
    expect(headerList(new Headers({ k: "v" }))).toEqual([["k", "v"]]);
    expect(await bodyBytes("hé")).toEqual([104, 195, 169]);
    expect(await bodyBytes(new Uint8Array([1, 2]).buffer)).toEqual([1, 2]);
    expect(await bodyBytes(new Blob(["ab"]))).toEqual([97, 98]);
    expect(await bodyBytes(new URLSearchParams("a=b"))).toBeNull();
    expect(await bodyBytes(undefined)).toBeNull();
  });

  it("builds a standard response from the answer", async () => {
    fake = installFakeShell({
      pindle_fetch: () => ({ status: 201, status_text: "Created", headers: [["x-a", "1"]], body: [111, 107] }),
    });
    const res = await fetchViaSharedClient("https://c.example/api", { method: "POST", body: "x", headers: { a: "b" } });
    expect(fake.calls[0].args).toEqual({
      req: { method: "POST", url: "https://c.example/api", headers: [["a", "b"]], body: [120] },
    });
    expect(res.status).toBe(201);
    expect(res.headers.get("x-a")).toBe("1");
    expect(await res.text()).toBe("ok");
  });

  it("on Linux companion calls use the webview's own fetch", async () => {
    fake = installFakeShell({ get_platform: () => ({ platform: "linux" }) });
    const own = vi.fn(async () => new Response("own"));
    vi.stubGlobal("fetch", own);
    const res = await platformFetch("https://c.example/x");
    expect(await res.text()).toBe("own");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["get_platform"]);
  });
});

describe("the shell's HTTP facility", () => {
  it("reads chunk markers", () => {
    const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
    expect(splitChunk(b64([1]))).toEqual({ done: true, data: new Uint8Array() });
    expect(splitChunk(b64([7, 8, 9, 0]))).toEqual({ done: false, data: Uint8Array.from([7, 8, 9]) });
    expect(splitChunk(b64([255, 0, 0]))).toEqual({ done: false, data: Uint8Array.from([255, 0]) });
  });

  it("sends the request natively and streams the body", async () => {
    const chunks = [[104, 105, 0], [33, 0], [1]].map((b) => btoa(String.fromCharCode(...b)));
    fake = installFakeShell({
      "plugin:http|fetch": () => 3,
      "plugin:http|fetch_send": () => ({
        status: 200,
        statusText: "OK",
        url: "https://o.example/f",
        headers: [["content-type", "text/plain"]],
        rid: 4,
      }),
      "plugin:http|fetch_read_body": () => chunks.shift(),
    });
    const res = await nativeFetch("https://o.example/f", {
      method: "PUT",
      body: "ab",
      headers: { "x-k": "v" },
      ...({ danger: { acceptInvalidCerts: true }, proxy: { all: "x" } } as object),
    });
    expect(await res.text()).toBe("hi!");
    expect(res.url).toBe("https://o.example/f");
    const config = fake.calls[0].args.clientConfig;
    expect(config.method).toBe("PUT");
    expect(config.data).toBe(btoa("ab"));
    expect(config.headers).toContainEqual(["x-k", "v"]);
    expect(config).not.toHaveProperty("danger");
    expect(config).not.toHaveProperty("proxy");
  });

  it("has no body for 204 and cancels when aborted", async () => {
    fake = installFakeShell({
      "plugin:http|fetch": () => 1,
      "plugin:http|fetch_send": () => ({ status: 204, statusText: "No Content", url: "u", headers: [], rid: 2 }),
      "plugin:http|fetch_cancel": () => null,
    });
    const res = await shellFetch("https://o.example/x");
    expect(res.body).toBeNull();
    const controller = new AbortController();
    controller.abort();
    await expect(shellFetch("https://o.example/x", { signal: controller.signal })).rejects.toThrow("Request cancelled");
  });
});
