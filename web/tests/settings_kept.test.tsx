// @vitest-environment jsdom
// Every switch the settings dialog shows keeps its value across a restart of the page: each
// section is drawn, its switches found, each flipped, and the page loaded anew on the same
// browser storage must show it flipped. A setting kept in one of the page's files
// (`write_pindle_config`) must also outlive the browser storage: the fake shell keeps those
// files across the restarts, as the data root does.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import { SECTIONS } from "../src/settings/sections";

// The switches each section shows; a section not named here shows none.
const SWITCHES: Record<string, string[]> = {
  appearance: ["紧凑模式"],
  advanced: ["消息提醒开关"],
};

// The appearance section's other choices, kept the same way: how to change one, how to read it.
const CHOICES: [string, (view: HTMLElement) => void, (view: HTMLElement) => unknown, unknown][] = [
  ["主题", () => fireEvent.click(screen.getByText("浅色")), () => screen.getByText("浅色").className, /active/],
  [
    "消息缩放",
    (view) => fireEvent.change(view.querySelectorAll("input[type=range]")[0], { target: { value: "90" } }),
    (view) => (view.querySelectorAll("input[type=range]")[0] as HTMLInputElement).value,
    "90",
  ],
  [
    "聊天缩放",
    (view) => fireEvent.change(view.querySelectorAll("input[type=range]")[1], { target: { value: "115" } }),
    (view) => (view.querySelectorAll("input[type=range]")[1] as HTMLInputElement).value,
    "115",
  ],
];

// The settings that keep their value in a file of the data root: how to change one, how to
// read it. The page's start (`restoreGatewayConfig`) copies the file back into browser storage.
const IN_FILES: [string, string, string, (view: HTMLElement) => void, (view: HTMLElement) => unknown, unknown][] = [
  [
    "advanced",
    "网关设置 API地址",
    "gateway",
    (view) => {
      const field = view.querySelector("[data-testid=gateway-url]") as HTMLInputElement;
      fireEvent.change(field, { target: { value: "https://chat.example.com" } });
      fireEvent.click(view.querySelector("[data-testid=gateway-save]") as HTMLElement);
    },
    (view) => (view.querySelector("[data-testid=gateway-url]") as HTMLInputElement).value,
    "https://chat.example.com",
  ],
];

// The page's files, by key, as the native side keeps them: a key it refuses reads as {} and
// cannot be written, a missing file reads as {}.
const FILE_KEY = /^[A-Za-z0-9_-]*$/;
let files: Map<string, string>;
let stored: Map<string, string>;
let shell: ReturnType<typeof installFakeShell> | null = null;

beforeEach(() => {
  files = new Map();
  stored = new Map();
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => stored.get(k) ?? null,
    setItem: (k: string, v: string) => void stored.set(k, v),
    removeItem: (k: string) => void stored.delete(k),
  });
});
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.unstubAllGlobals();
});

// One start of the page: fresh modules (the store reads browser storage as it is created), the
// dialog open on one section.
async function openSection(section: string): Promise<HTMLElement> {
  cleanup();
  shell?.remove();
  vi.resetModules();
  shell = installFakeShell({
    agents_list: () => [],
    get_support_status: () => ({ available: true, actions: [] }),
    "plugin:event|listen": () => 1,
    read_pindle_config: ({ key }: { key: string }) => JSON.parse(files.get(key) ?? "{}"),
    write_pindle_config: ({ key, value }: { key: string; value: unknown }) => {
      if (!FILE_KEY.test(key)) throw `无效的配置键: ${key}`;
      files.set(key, JSON.stringify(value));
      return "ok";
    },
  });
  await (await import("../src/api/client")).restoreGatewayConfig();
  const { UserSettingsModal } = await import("../src/settings/UserSettingsModal");
  let view!: HTMLElement;
  await act(async () => {
    view = render(
      createElement(UserSettingsModal, { isOpen: true, onClose: () => undefined, defaultSection: section }),
    ).container;
  });
  return view;
}

const switchesIn = (view: HTMLElement) =>
  [...view.querySelectorAll<HTMLInputElement>("input[role=switch]")].map((s) => s.getAttribute("aria-label") ?? "");

describe("settings kept across a restart", () => {
  it.each(SECTIONS.map((s) => [s.id]))("the %s section shows only the switches listed here", async (section) => {
    const view = await openSection(section);
    expect(switchesIn(view)).toEqual(SWITCHES[section] ?? []);
  });

  it.each(Object.entries(SWITCHES).flatMap(([section, names]) => names.map((name) => [section, name])))(
    "%s: %s keeps the value it was flipped to",
    async (section, name) => {
      const shown = () => screen.getByRole("switch", { name }) as HTMLInputElement;
      await openSection(section);
      const before = shown().checked;
      fireEvent.click(shown());
      expect(shown().checked).toBe(!before);
      await openSection(section);
      expect(shown().checked).toBe(!before);
      // And back: the second value is kept as well.
      fireEvent.click(shown());
      await openSection(section);
      expect(shown().checked).toBe(before);
    },
  );

  it.each(IN_FILES)(
    "%s: %s is kept in its file past a loss of browser storage",
    async (section, _, key, change, read, expected) => {
      change(await openSection(section));
      await vi.waitFor(() => expect(files.has(key)).toBe(true));
      stored.clear();
      expect(read(await openSection(section))).toBe(expected);
    },
  );

  it.each(CHOICES)("appearance: %s keeps its value", async (_, change, read, expected) => {
    change(await openSection("appearance"));
    const again = await openSection("appearance");
    if (expected instanceof RegExp) expect(read(again)).toMatch(expected);
    else expect(read(again)).toBe(expected);
  });
});
