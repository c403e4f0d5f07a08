import { describe, expect, it, vi } from "vitest";
import { agentWorkspacePath } from "../src/bots/botCreation";
import { splitPackageFiles, supervisorApplyForCategory, loadCategories } from "../src/bots/categoryPackages";
import {
  acquireCreateLock,
  buildBindFailureMessage,
  phaseAdvice,
  runCreate,
  subscribeCreateEvents,
  type CreateRunDeps,
} from "../src/bots/createRun";

describe("category packages", () => {
  it("split keeps whitelisted texts, sorted; numbers and strangers are skipped", () => {
    expect(splitPackageFiles({ "SOUL.md": 3, "AGENTS.md": "a", "evil.sh": "rm -rf /", "USER.md": "u" })).toEqual({
      accepted: { "AGENTS.md": "a", "USER.md": "u" },
      skipped: ["SOUL.md", "evil.sh"],
    });
  });
  const pkg = (files: Record<string, unknown>) => ({ getPackage: async () => ({ category: "ops", files }) });
  it.each([
    [
      "package fetch fails",
      { getPackage: async () => Promise.reject(new Error("down")) },
      "加载总管设定包失败，请检查网络后重试（类别 ops）：down（已完成步骤：选择类别；未写入任何文件）",
    ],
    [
      "no files",
      pkg({}),
      "加载总管设定包失败，请检查网络后重试（类别 ops）：服务端没有下发任何设定文件（已完成步骤：选择类别；未写入任何文件）",
    ],
    [
      "only evil.sh",
      pkg({ "evil.sh": "x" }),
      "加载总管设定包失败，请检查网络后重试（类别 ops）：下发的文件全不在白名单内（evil.sh）（已完成步骤：选择类别、拉取设定包；未写入任何文件）",
    ],
  ])("apply: %s", async (_, deps, message) => {
    const invoke = vi.fn();
    await expect(supervisorApplyForCategory("ops", "/w", { ...deps, invoke })).rejects.toThrow(message);
    expect(invoke).not.toHaveBeenCalled();
  });
  it("apply writes only accepted files and reports both skip lists; a write failure names the steps", async () => {
    const invoke = vi.fn(async () => ({ written: ["AGENTS.md"], skipped: ["TOOLS.md"] }));
    const got = await supervisorApplyForCategory("ops", "/w", {
      ...pkg({ "AGENTS.md": "a", "SOUL.md": 1, "evil.sh": "x" }),
      invoke,
    });
    expect(invoke).toHaveBeenCalledWith("supervisor_apply_files", { targetDir: "/w", files: { "AGENTS.md": "a" } });
    expect(got).toEqual({ category: "ops", written: ["AGENTS.md"], skipped: ["TOOLS.md", "SOUL.md", "evil.sh"] });
    const failing = vi.fn(async () => Promise.reject("disk full"));
    await expect(
      supervisorApplyForCategory("ops", "/w", { ...pkg({ "AGENTS.md": "a", "evil.sh": "x" }), invoke: failing }),
    ).rejects.toThrow(
      "disk full（已完成步骤：选择类别、拉取设定包（1 个文件）；写入时出错，已落盘的文件未知；跳过：evil.sh）",
    );
  });
  it("categories normalise descr/desc and fail with the reason", async () => {
    expect(
      await loadCategories({
        getCategories: async () => ({
          categories: [
            { category: "a", name: "A", descr: "d" },
            { category: "b", desc: "e" },
          ],
        }),
      }),
    ).toEqual({
      categories: [
        { category: "a", name: "A", desc: "d" },
        { category: "b", name: "", desc: "e" },
      ],
    });
    expect(await loadCategories({ getCategories: async () => ({ categories: "x" }) })).toEqual({ categories: [] });
    await expect(loadCategories({ getCategories: async () => Promise.reject(new Error("")) })).rejects.toThrow(
      "加载总管类别失败，请检查网络后重试：未知错误",
    );
  });
  it.each([
    ["C:\\Users\\tovin\\", "C:\\Users\\tovin\\.ostrelai\\config\\agents\\bob\\workspace"],
    ["/home/t/", "/home/t/.ostrelai/config/agents/bob/workspace"],
    ["C:\\Users/t", "C:\\Users/t/.ostrelai/config/agents/bob/workspace"],
  ])("workspace of %s", (home, want) => expect(agentWorkspacePath(home, "bob")).toBe(want));
});

describe("lock, advice, events, messages", () => {
  it("a lock of 179 s blocks, one of 181 s is taken over", () => {
    const table = new Map<string, number>();
    expect(acquireCreateLock("u:bob", 0, table)).toBeUndefined();
    expect(acquireCreateLock("u:bob", 179_000, table)).toBe(
      "「bob」正在创建中（已 179 秒），请等待完成，或稍后在机器人列表确认结果。",
    );
    expect(acquireCreateLock("u:bob", 181_000, table)).toBeUndefined();
    expect(table.get("u:bob")).toBe(181_000);
  });
  it.each([
    ["start", "请在【设置 → 运行时】重试启动运行时。"],
    ["stop", "请重启应用后重试。"],
    [undefined, "请重试。"],
  ])("advice %s", (p, want) => expect(phaseAdvice(p)).toBe(want));
  it("events reach only their alias, and unsubscribe removes all three", async () => {
    const handlers: Record<string, (e: { payload: unknown }) => void> = {};
    const removed: string[] = [];
    const listen = async (ev: string, h: (e: { payload: unknown }) => void) => {
      handlers[ev] = h;
      return () => removed.push(ev);
    };
    const onFailed = vi.fn();
    const onCreated = vi.fn();
    const off = subscribeCreateEvents("bob", { onFailed, onCreated }, listen);
    await Promise.resolve();
    handlers["agent:create-failed"]({ payload: { alias: "ann", phase: "start" } });
    handlers["agent:created"]({ payload: { alias: "bob" } });
    handlers["agent:create-failed"]({ payload: { alias: "bob", phase: "health" } });
    expect(onFailed).toHaveBeenCalledExactlyOnceWith("health");
    expect(onCreated).toHaveBeenCalledOnce();
    await Promise.resolve();
    off();
    expect(removed.sort()).toEqual(["agent:create-failed", "agent:created", "agent:creating"]);
  });
  it("bind failure messages", () => {
    expect(
      buildBindFailureMessage({ botName: "B", reason: "500", rollback: { kind: "rolled-back", attempts: 1 } }),
    ).toBe(
      "机器人「B」已创建，但绑定本地 agent 失败：500\n\n已自动删除服务器上的该机器人（共尝试 1 次），请重试创建。",
    );
    expect(
      buildBindFailureMessage({
        botName: "B",
        reason: "500",
        rollback: { kind: "not-rolled-back", attempts: 2, reason: "x" },
      }),
    ).toBe(
      "机器人「B」已创建，但绑定本地 agent 失败：500\n\n服务器上的机器人「B」未清理成功（x）。\n\n请到网页端手动删除「B」后重试，或联系支持。",
    );
  });
});

describe("a creation run", () => {
  type Calls = { cmd: string; args: any }[];
  function setup(over: Partial<Record<string, (args: any) => any>> = {}, depsOver: Partial<CreateRunDeps> = {}) {
    const calls: Calls = [];
    const answers: Record<string, (args: any) => any> = {
      agents_create_with_refresh: () => ({ alias: "bob" }),
      restart_runtime: () => null,
      identity_write: () => null,
      agents_delete_with_refresh: () => null,
      supervisor_register: () => ({
        table: {
          slots: [
            { slot: 1, alias: "ostrel" },
            { slot: 2, alias: "bob" },
          ],
        },
        slot: 2,
      }),
      write_harrowen_agent_skill: () => Promise.reject({ feature: "skills", message: "not yet available" }),
      "plugin:path|resolve_directory": () => "/home/t",
      supervisor_apply_files: (a) => ({ written: Object.keys(a.files), skipped: [] }),
      ...over,
    };
    const invoke = vi.fn(async (cmd: string, args: any = {}) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (!a) throw new Error(`unexpected ${cmd}`);
      return a(args);
    });
    const notes: [string, string][] = [];
    const deleteBot = vi.fn(async () => undefined);
    const deps: CreateRunDeps = {
      invoke,
      createBot: vi.fn(async () => ({ bot_id: "900000777", name: "Bob" })),
      deleteBot,
      bindHarrowenAgent: vi.fn(async () => ({ ok: true })),
      getKnowledgeDocs: vi.fn(async () => []),
      deviceIdentity: async () => ({ id: "m1", name: "PC" }),
      wait: async () => undefined,
      notify: (m, t) => notes.push([t, m]),
      onSuccess: async (bot) => [bot],
      ...depsOver,
    };
    return { calls, notes, deps, deleteBot };
  }
  const input = { userId: "u1", name: "Bob", alias: "bob", soul: "", role: "worker" as const, category: null };

  it("the agent exists but its name failed: kept, bound, warning", async () => {
    const { deps, notes, deleteBot, calls } = setup({ identity_write: () => Promise.reject(new Error("refused")) });
    const got = await runCreate(input, deps);
    expect(got.ok).toBe(true);
    expect(deleteBot).not.toHaveBeenCalled();
    expect(deps.bindHarrowenAgent).toHaveBeenCalledWith(
      expect.objectContaining({ agent_id: "harrowen/bob", bot_id: "900000777", machine_hash: "m1" }),
    );
    expect(notes.find(([t]) => t === "warning")?.[1]).toContain("但设置显示名字失败：refused");
    expect(calls.some((c) => c.cmd === "agents_delete_with_refresh")).toBe(false);
  });
  it("local creation refused: the service bot is rolled back", async () => {
    const { deps, deleteBot } = setup({ agents_create_with_refresh: () => Promise.reject(new Error("alias taken")) });
    const got = await runCreate(input, deps);
    expect(deleteBot).toHaveBeenCalledExactlyOnceWith("900000777");
    expect(got).toEqual({
      ok: false,
      message: expect.stringContaining(
        "本地运行时未创建成功：alias taken\n\n服务器上的机器人已自动删除（共尝试 1 次）",
      ),
    });
  });
  it("binding refused: one DELETE and the agent deleted; a failed agent delete is named", async () => {
    const fail = { bindHarrowenAgent: vi.fn(async () => Promise.reject(new Error("HTTP 500"))) };
    const a = setup({}, fail);
    const got = await runCreate(input, a.deps);
    expect(a.deleteBot).toHaveBeenCalledOnce();
    expect(a.calls.filter((c) => c.cmd === "agents_delete_with_refresh")).toEqual([
      { cmd: "agents_delete_with_refresh", args: { alias: "bob", keepWorkspace: false, purgeQuarantine: false } },
    ]);
    expect(got.ok).toBe(false);
    const b = setup(
      { agents_delete_with_refresh: () => Promise.reject(new Error("busy")) },
      { bindHarrowenAgent: vi.fn(async () => Promise.reject(new Error("HTTP 500"))) },
    );
    const got2 = await runCreate(input, b.deps);
    expect(!got2.ok && got2.message).toContain("本地 agent「bob」删除失败：busy");
    // the lock was released: a retry with that alias runs
    const c = setup();
    expect((await runCreate(input, c.deps)).ok).toBe(true);
  });
  it("DELETE failing twice → not cleaned up", async () => {
    const deleteBot = vi.fn(async () => Promise.reject(new Error("502")));
    const { deps } = setup({ agents_create_with_refresh: () => Promise.reject(new Error("x")) }, { deleteBot });
    const got = await runCreate(input, deps);
    expect(deleteBot).toHaveBeenCalledTimes(2);
    expect(!got.ok && got.message).toContain("未清理成功（bot id 900000777，502）");
  });
  it("knowledge: bad codes never sent, none written → info toast; empty list → denied dialog", async () => {
    const docs = [
      { code: "ok_doc", content: "c" },
      { code: "../etc/x", content: "c" },
      { code: "a/b", content: "c" },
      { code: "nocontent" },
    ];
    const { deps, calls, notes } = setup({}, { getKnowledgeDocs: vi.fn(async () => docs) });
    expect((await runCreate({ ...input, knowledgeKey: "k1" }, deps)).ok).toBe(true);
    expect(calls.filter((c) => c.cmd === "write_harrowen_agent_skill").map((c) => c.args.skillName)).toEqual([
      "ok_doc",
    ]);
    expect(notes).toContainEqual(["info", "知识库暂未安装：本机还不支持写入技能（跳过 3 篇）"]);
    const onNoKnowledge = vi.fn();
    const e = setup({}, { onNoKnowledge });
    await runCreate({ ...input, knowledgeKey: "k2" }, e.deps);
    expect(onNoKnowledge).toHaveBeenCalledOnce();
  });
  it("supervisor: category files land in the workspace, the slot is registered with the label", async () => {
    const { deps, calls } = setup({}, {});
    const pkgSpy = vi
      .spyOn((await import("../src/api/client")).api, "getSupervisorPackage")
      .mockResolvedValue({ files: { "AGENTS.md": "a", "evil.sh": "x" } });
    const got = await runCreate(
      { ...input, role: "supervisor", category: "ops", categoryItems: [{ category: "ops", name: " 运维 ", desc: "" }] },
      deps,
    );
    pkgSpy.mockRestore();
    expect(got.ok).toBe(true);
    expect(calls.find((c) => c.cmd === "supervisor_apply_files")?.args).toEqual({
      targetDir: "/home/t/.ostrelai/config/agents/bob/workspace",
      files: { "AGENTS.md": "a" },
    });
    expect(calls.find((c) => c.cmd === "supervisor_register")?.args).toEqual({
      alias: "bob",
      name: "Bob",
      botId: "900000777",
      label: "运维",
      category: "ops",
    });
  });
  it.each([
    {
      step: "the folder cannot be found",
      over: { "plugin:path|resolve_directory": () => Promise.reject(new Error("no home")) },
      text: "机器人「Bob」已创建（已完成步骤：建 agent → 重启运行时），但找不到它的目录：无法确定机器人目录（取不到用户主目录）：no home。已写入的类别文件：（无）。可以稍后在【设置 → 机器人】里查看这位机器人，或删除后重建。",
    },
    {
      step: "the package cannot be written",
      over: { supervisor_apply_files: () => Promise.reject(new Error("disk full")) },
      text: "机器人「Bob」已创建（已完成步骤：建 agent → 重启运行时），但写入总管类别设定失败：disk full（已完成步骤：选择类别、拉取设定包（1 个文件）；写入时出错，已落盘的文件未知；跳过：无）。已写入的类别文件：（无）（失败发生在写入途中时，可能有部分文件已经落盘，可在机器人目录核对）。可以稍后在【设置 → 机器人】里查看这位机器人，或删除后重建。",
    },
  ])("supervisor whose $step: kept, bound, warned with that step's text", async ({ over, text }) => {
    const { deps, notes, deleteBot, calls } = setup(over);
    const pkgSpy = vi
      .spyOn((await import("../src/api/client")).api, "getSupervisorPackage")
      .mockResolvedValue({ files: { "AGENTS.md": "a" } });
    const got = await runCreate({ ...input, role: "supervisor", category: "ops" }, deps);
    pkgSpy.mockRestore();
    expect(got.ok).toBe(true);
    expect(deleteBot).not.toHaveBeenCalled();
    expect(deps.bindHarrowenAgent).toHaveBeenCalledOnce();
    expect(notes.filter(([t]) => t === "warning")).toEqual([["warning", text]]);
    expect(calls.some((c) => c.cmd === "identity_write")).toBe(false);
  });
  it("an absolute template avatar is sent as its path; a list without the bot toasts the delay", async () => {
    const { deps, notes } = setup({}, { onSuccess: async () => [] });
    await runCreate({ ...input, avatar: "https://cdn.example/avatars/a.png" }, deps);
    expect(deps.createBot).toHaveBeenCalledWith(
      expect.objectContaining({ avatar_url: "/avatars/a.png", machine_hash: "m1", device_name: "PC" }),
    );
    expect(notes).toContainEqual(["success", "机器人已创建，列表可能稍有延迟，稍后刷新即可看到。"]);
  });
});
