// @vitest-environment jsdom
// Faults of effects that read a value they did not list: each case fails when the effect
// goes back to its old inputs.
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useShotSources } from "../src/work/design/RecentOutputsPanel";
import { DesignTryonPane } from "../src/work/design/TryonPane";
import { useDesignTemplateLibrary } from "../src/work/design/templates/TemplatePicker";
import type { WorkApi } from "../src/work/client";
import { api } from "../src/api/client";
import { useStore } from "../src/store/store";
import { ChannelAddMembersModal } from "../src/members/ChannelAddMembersModal";

const shell = vi.hoisted(() => ({ invoke: vi.fn() }));
vi.mock("../src/shell/shell", async (original) => ({
  ...(await original<typeof import("../src/shell/shell")>()),
  invoke: shell.invoke,
}));
const { SystemPermissionSection } = await import("../src/settings/sysperm/SystemPermissionSection");

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});
const settle = () => act(async () => {});

// Answers held back until the test lets each one go.
function held<T>() {
  const calls: { args: unknown[]; resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
  const fn = vi.fn((...args: unknown[]) => new Promise<T>((resolve, reject) => calls.push({ args, resolve, reject })));
  return { calls, fn };
}

describe("the shot pictures of an opened batch", () => {
  it("a picture read while another batch opened still shows when its batch opens again", async () => {
    const thumb = held<string | null>();
    const api = { thumb: thumb.fn } as unknown as WorkApi;
    const { result, rerender } = renderHook(({ paths }) => useShotSources(api, paths), {
      initialProps: { paths: ["/a/1.png"] },
    });
    rerender({ paths: ["/b/1.png"] });
    await act(async () => thumb.calls[0].resolve("blob:a1"));
    await act(async () => thumb.calls[1].resolve("blob:b1"));
    rerender({ paths: ["/a/1.png"] });
    // Each path is read once, so the first answer is the only one there will be.
    expect(thumb.fn).toHaveBeenCalledTimes(2);
    expect(result.current).toEqual({ "/a/1.png": "blob:a1", "/b/1.png": "blob:b1" });
  });
});

describe("the try-on pane", () => {
  it("given another client, reads the characters through it", async () => {
    const client = () => ({ listCharacters: vi.fn(async () => []), styleList: vi.fn(async () => []) });
    const first = client();
    const second = client();
    const { rerender } = render(<DesignTryonPane api={first as unknown as WorkApi} initialTemplates={[]} />);
    await settle();
    expect(first.listCharacters).toHaveBeenCalledTimes(1);
    rerender(<DesignTryonPane api={second as unknown as WorkApi} initialTemplates={[]} />);
    await settle();
    expect(second.listCharacters).toHaveBeenCalledTimes(1);
  });
});

describe("the template library", () => {
  const tpl = (id: string) => ({ id, name: id, category: "ec" });
  const focus = () => act(async () => void window.dispatchEvent(new Event("focus")));

  it("on return to the window reads again behind the shown templates, and keeps them when that fails", async () => {
    const read = held<unknown>();
    const client = { designTemplates: read.fn } as unknown as WorkApi;
    const { result } = renderHook(() => useDesignTemplateLibrary(client, "ec"));
    expect(result.current.loading).toBe(true);
    await act(async () => read.calls[0].resolve([tpl("hero")]));
    expect(result.current.templates.map((t) => t.id)).toEqual(["hero"]);

    await focus();
    expect(read.fn).toHaveBeenCalledTimes(2);
    expect(result.current).toMatchObject({ loading: false, error: "" });
    expect(result.current.templates.map((t) => t.id)).toEqual(["hero"]);
    await act(async () => read.calls[1].resolve([tpl("hero"), tpl("new")]));
    expect(result.current.templates.map((t) => t.id)).toEqual(["hero", "new"]);

    await focus();
    await act(async () => read.calls[2].reject(new Error("disk gone")));
    expect(result.current).toMatchObject({ loading: false, error: "" });
    expect(result.current.templates.map((t) => t.id)).toEqual(["hero", "new"]);
  });

  it("templates handed in are not read, on return to the window either", async () => {
    const read = held<unknown>();
    const client = { designTemplates: read.fn } as unknown as WorkApi;
    const { result } = renderHook(() => useDesignTemplateLibrary(client, "ec", [tpl("given")]));
    await focus();
    expect(read.fn).not.toHaveBeenCalled();
    expect(result.current).toMatchObject({ loading: false, error: "" });
    expect(result.current.templates.map((t) => t.id)).toEqual(["given"]);
  });
});

describe("system permissions", () => {
  it("a status read that failed can be tried again instead of reading forever", async () => {
    let fail = true;
    shell.invoke.mockImplementation(async (cmd: string) => {
      if (cmd !== "get_sysperm_status") return null;
      if (fail) throw new Error("helper not answering");
      return { platform: "linux", username: "tester", granted: false, installed: false, scopes: [] };
    });
    render(<SystemPermissionSection />);
    await settle();
    expect(screen.getByTestId("section-sysperm").textContent).toContain("读取授权状态失败");
    fail = false;
    await act(async () => fireEvent.click(screen.getByText("重试")));
    expect(screen.getByTestId("sysperm-status").textContent).toContain("未授权");
  });

  it("the command log is read when it is opened, and again on each opening", async () => {
    shell.invoke.mockImplementation(async (cmd: string) =>
      cmd === "get_sysperm_status"
        ? { platform: "linux", username: "tester", granted: false, installed: false, scopes: [] }
        : cmd === "get_sysperm_audit"
          ? [{ time: "10:00", kind: "exec", command: "apt install vim" }]
          : null,
    );
    render(<SystemPermissionSection />);
    await settle();
    const audits = () => shell.invoke.mock.calls.filter(([c]) => c === "get_sysperm_audit");
    expect(audits()).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByTestId("sysperm-audit-toggle")));
    expect(audits()).toEqual([["get_sysperm_audit", { limit: 50 }]]);
    expect(screen.getByTestId("sysperm-audit-row").textContent).toContain("apt install vim");
    await act(async () => fireEvent.click(screen.getByTestId("sysperm-audit-toggle")));
    await act(async () => fireEvent.click(screen.getByTestId("sysperm-audit-toggle")));
    expect(audits()).toHaveLength(2);
  });
});

describe("adding members to a channel", () => {
  it("this machine's bots are marked once its hash is known, also when it comes after the dialog opened", async () => {
    useStore.setState({ serverUser: { id: "200001", username: "alice" }, deviceInfo: null });
    vi.spyOn(api, "getFriends").mockResolvedValue([]);
    const getBots = vi.spyOn(api, "getBots").mockResolvedValue({
      devices: [{ device_id: "m1", device_name: "这台", bots: [{ bot_id: "b1", name: "小助手" }] }],
    });
    vi.spyOn(api, "checkChannelMembers").mockResolvedValue({});
    render(<ChannelAddMembersModal isOpen onClose={() => {}} channelId="c1" />);
    await settle();
    fireEvent.click(screen.getByText("我的机器人"));
    expect(screen.queryByText("本机")).toBeNull();
    await act(async () => useStore.setState({ deviceInfo: { machineHash: "m1", os: "Linux", deviceName: "PC" } }));
    expect(getBots).toHaveBeenCalledTimes(2);
    expect(screen.getByText("本机")).toBeTruthy();
  });
});
