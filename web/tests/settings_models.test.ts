import { describe, expect, it, vi } from "vitest";
import {
  AliasResolutionError,
  SwitchFailedError,
  buildModelPatch,
  deriveAlias,
  friendlyProviderError,
  isMainBot,
  redactSecret,
  resolveLocalAlias,
  resolveMainAgent,
  switchAgentModel,
} from "../src/providers/models";
import {
  CUSTOM_ENTRY,
  addedStatus,
  checkAdd,
  editKeyNeed,
  editNeedsRestart,
  keyRowState,
  makeDefault,
  moveToFront,
  nextDialogMessage,
  offeredBaseUrl,
  offeredModelId,
  modelRestartPending,
  editKeyNote,
  KEY_NEED_NOTES,
  rowKeyText,
  rowProviderLabel,
  type DialogEvent,
  type DialogMessage,
  toModelRow,
  videoPayload,
} from "../src/settings/modelconfig/modelRules";

describe("redactSecret", () => {
  const key = "sk-abcdefgh12345678XY";
  it.each([
    ["a secret under 4 characters changes nothing", "bad key abc", "abc", "bad key abc"],
    ["the whole key", `key ${key} refused`, key, "key *** refused"],
    ["its first 8 and last 8 standing alone", "saw sk-abcde and 345678XY", key, "saw *** and ***"],
    ["an empty secret", "text", "", "text"],
  ])("%s", (_, text, secret, out) => expect(redactSecret(text, secret)).toBe(out));
});

describe("resolveLocalAlias", () => {
  const agents = async () => [{ alias: "helper" }, { alias: "ostrel" }];
  it.each([
    ["one identity entry", { a: { bot_id: "300000001" } }, "harrowen/ostrel", "a"],
    ["no entry: the binding's agent that exists locally", {}, "harrowen/helper", "helper"],
  ])("%s", async (_, map, binding, alias) => {
    await expect(
      resolveLocalAlias(
        { botId: " 300000001 ", bindingAgentId: binding },
        { readIdentity: async () => map, listAgents: agents },
      ),
    ).resolves.toBe(alias);
  });
  it.each([
    [
      "two entries reject even when the binding names one",
      { a: { bot_id: "300000001" }, b: { bot_id: "300000001" } },
      "harrowen/a",
      /多个本地智能体.*a、b/,
    ],
    ["a binding alias without a local agent", {}, "harrowen/gone", /找不到本地智能体/],
    ["a blank bot id", {}, "harrowen/helper", /缺少机器人 id/],
  ])("%s", async (name, map, binding, message) => {
    const botId = name.includes("blank") ? "  " : "300000001";
    const p = resolveLocalAlias(
      { botId, bindingAgentId: binding },
      { readIdentity: async () => map, listAgents: agents },
    );
    await expect(p).rejects.toBeInstanceOf(AliasResolutionError);
    await expect(p).rejects.toThrow(message);
  });
  it("read failures fall through to the not-found error", async () => {
    const p = resolveLocalAlias(
      { botId: "1", bindingAgentId: "harrowen/x" },
      { readIdentity: () => Promise.reject("io"), listAgents: () => Promise.reject("down") },
    );
    await expect(p).rejects.toThrow("找不到本地智能体，绑定可能已失效");
  });
});

describe("switchAgentModel proves the write by reading back", () => {
  it.each([
    ["the alias gone after the write", [{ alias: "other" }], "写入后回读不一致：本地找不到智能体「ostrel」"],
    [
      "another reference read back",
      [{ alias: "ostrel", providerRef: "deepseek.a" }],
      "目标是「custom.b」，读回来是「deepseek.a」",
    ],
    ["an absent reference", [{ alias: "ostrel" }], "读回来是「空」"],
  ])("%s", async (_, list, message) => {
    const p = switchAgentModel("ostrel", "custom.b", { setModel: async () => undefined, listAgents: async () => list });
    await expect(p).rejects.toBeInstanceOf(SwitchFailedError);
    await expect(p).rejects.toThrow(message);
  });
  it("the write's own error passes unchanged; a matching read-back resolves", async () => {
    const refused = { kind: "not-found", message: "no agent" };
    await expect(
      switchAgentModel("ostrel", "x", { setModel: () => Promise.reject(refused), listAgents: async () => [] }),
    ).rejects.toBe(refused);
    await expect(
      switchAgentModel("ostrel", "x", {
        setModel: async () => 1,
        listAgents: async () => [{ alias: "ostrel", providerRef: "x" }],
      }),
    ).resolves.toBeUndefined();
  });
});

describe("small rules", () => {
  it.each([
    ["GPT-4o Mini", "gpt_4o_mini"],
    ["  deepseek-chat ", "deepseek_chat"],
    ["a--b  c", "a_b_c"],
    ["x".repeat(80), "x".repeat(64)],
    ["_a_", "a"],
  ])("deriveAlias(%j)", (id, alias) => expect(deriveAlias(id)).toBe(alias));
  it.each([
    ["---", "没有可用字符"],
    ["  ", "模型 id 为空"],
  ])("deriveAlias(%j) throws", (id, msg) => expect(() => deriveAlias(id)).toThrow(msg));

  it.each([
    ["unchanged model, blank base, new key", { model: "m", baseUrl: "", apiKey: "k" }, { apiKey: "k" }],
    ["a new model and base", { model: " n ", baseUrl: "https://b", apiKey: "" }, { model: "n", baseUrl: "https://b" }],
    ["nothing typed", { model: "", baseUrl: "", apiKey: "  " }, {}],
  ])("buildModelPatch: %s", (_, edited, patch) =>
    expect(buildModelPatch({ model: "m", baseUrl: "https://a" }, edited)).toEqual(patch),
  );

  it.each([
    ["provider already exists", "这个模型已经添加过了"],
    [{ message: "provider-not-found: deepseek.x" }, "这个模型已经不在列表里了，刷新再看"],
    [
      "这个提供方正被这些 agent 使用：ostrel、helper。",
      "这个模型正被这些机器人使用：ostrel、helper。先给它们换模型，或先删掉这些机器人",
    ],
    ["provider in use", "这个模型正被机器人使用，先换掉再删"],
    ["no map-keyed/list section for x", "这个厂商的配置段还不支持，换一个厂商试试"],
    ["alias must start with a letter", "模型名里有不能用作别名的字符，换个模型试试"],
    [{}, "操作失败，但没拿到具体原因。刷新后再试一次；还不行就把这个操作告诉我们"],
    ["[object Object]", "操作失败，但没拿到具体原因。刷新后再试一次；还不行就把这个操作告诉我们"],
    [{ kind: "quota" }, "quota"],
    ["something else", "something else"],
  ])("friendlyProviderError(%j)", (e, text) => expect(friendlyProviderError(e)).toBe(text));

  it("isMainBot: a blank id is never the main bot", () => {
    expect(isMainBot("  ", { ostrel: { bot_id: " " } })).toBe(false);
    expect(isMainBot("300000001", { ostrel: { bot_id: " 300000001 " } })).toBe(true);
  });
  it("resolveMainAgent", () => {
    expect(resolveMainAgent([])).toMatchObject({ ok: false, message: expect.stringContaining("还没有任何智能体") });
    expect(resolveMainAgent([{ alias: "ostrel" }])).toEqual({ ok: true, alias: "ostrel" });
    expect(resolveMainAgent([{ alias: "x" }])).toMatchObject({
      ok: false,
      message: expect.stringContaining("「ostrel」"),
    });
  });
});

describe("model configuration", () => {
  it("makeDefault: a read-back that differs is a failure, and nothing restarts", async () => {
    const restart = vi.fn();
    const statuses: unknown[] = [];
    await makeDefault("custom.b", {
      listAgents: async () => [{ alias: "ostrel", providerRef: "deepseek.a" }],
      setModel: async () => undefined,
      reloadRows: async () => undefined,
      restart,
      onStatus: (s) => statuses.push(s),
    });
    expect(statuses).toEqual([{ state: "failed", label: "已提交切换，但回读不一致：ostrel 仍绑定 deepseek.a" }]);
    expect(restart).not.toHaveBeenCalled();
  });
  it("makeDefault: pending, then started or the restart's error", async () => {
    let ref = "a";
    for (const [restart, last] of [
      [async () => undefined, { state: "started" }],
      [() => Promise.reject("端口被占用"), { state: "failed", reason: "端口被占用" }],
    ] as const) {
      const statuses: unknown[] = [];
      await makeDefault("b", {
        listAgents: async () => [{ alias: "ostrel", providerRef: ref }],
        setModel: async (_a, r) => void (ref = r),
        reloadRows: async () => undefined,
        restart,
        onStatus: (s) => statuses.push(s),
      });
      expect(statuses).toEqual([{ state: "pending" }, last]);
      ref = "a";
    }
  });
  it("addedStatus masks the typed key in the runtime error", () => {
    expect(
      addedStatus(
        { adopted: true, runtimeStarted: false, runtimeError: "401 for key sk-live-1234567890" },
        "sk-live-1234567890",
      ),
    ).toEqual({ state: "failed", reason: "401 for key ***" });
    expect(addedStatus({ adopted: false }, "k")).toBeNull();
    expect(addedStatus({ adopted: true, runtimeStarted: true }, "k")).toEqual({ state: "started" });
  });
  const deepseek = {
    id: "deepseek",
    baseUrl: "https://api.deepseek.com",
    models: [{ id: "deepseek-chat", contextWindow: 64000, maxTokens: 8192 }],
  };
  it.each([
    ["no key", { entry: deepseek, modelId: "deepseek-chat", apiKey: " " }, { error: "请输入 API Key" }],
    ["custom without base", { entry: CUSTOM_ENTRY, apiKey: "k" }, { error: "自定义模式需要填写 API Base URL" }],
    [
      "custom without model id",
      { entry: CUSTOM_ENTRY, apiKey: "k", baseUrl: "http://127.0.0.1:9/v1" },
      { error: "请填写模型 ID" },
    ],
    [
      "catalogue entry without a model",
      { entry: { ...deepseek, models: [] }, apiKey: "k" },
      { error: "请选择一个模型" },
    ],
    [
      "custom model",
      { entry: CUSTOM_ENTRY, apiKey: " k ", baseUrl: " http://127.0.0.1:9/v1 ", customModel: "My-Model" },
      {
        kind: "custom",
        alias: "my_model",
        input: { model: "My-Model", apiKey: "k", baseUrl: "http://127.0.0.1:9/v1" },
      },
    ],
    [
      "catalogue model",
      { entry: deepseek, modelId: "deepseek-chat", apiKey: "k" },
      {
        kind: "deepseek",
        alias: "deepseek_chat",
        input: {
          model: "deepseek-chat",
          apiKey: "k",
          baseUrl: "https://api.deepseek.com",
          contextWindow: 64000,
          maxTokens: 8192,
        },
      },
    ],
  ])("checkAdd: %s", (_, f, out) =>
    expect(checkAdd({ modelId: "", customModel: "", baseUrl: "", apiKey: "", ...f } as any)).toEqual(out),
  );
  it("rows, video order and key states", () => {
    expect(toModelRow({ reference: "deepseek.x", kind: "deepseek", alias: "x", keyHint: "abcde" })).toMatchObject({
      apiKeyMasked: "••••••••abcde",
      model: "",
      baseUrl: "",
    });
    expect(toModelRow({ reference: "r" }).apiKeyMasked).toBe("");
    const list = [
      { provider: "p", model: "a" },
      { provider: "q", model: "b" },
    ];
    expect(videoPayload(moveToFront(list, 1))).toEqual({
      models: [
        { provider: "q", model: "b", name: "b" },
        { provider: "p", model: "a", name: "a" },
      ],
    });
    expect(videoPayload(list, 1, "k").models[1]).toHaveProperty("apiKey", "k");
    expect(videoPayload(list, 1, "k").models[0]).not.toHaveProperty("apiKey");
    expect(
      [{ mode: "elsewhere" }, { mode: "key", configured: true }, { mode: "key", inherited: true }, { mode: "key" }].map(
        (r) => keyRowState(r as any),
      ),
    ).toEqual(["在别处配置", "已配置", "沿用视频配置", "未配置"]);
  });
});

// The edit dialog asks for a key as the add dialog does when none is stored, or when the
// address moves to another origin: the stored key belongs to the old one.
describe("editKeyNeed", () => {
  const from = "https://api.example/v1";
  it.each([
    ["the address untouched", from, true, null],
    ["the address emptied (left as it is)", "  ", true, null],
    ["a new path on the same origin", "https://api.example/v2/", true, null],
    ["the same origin written with its default port and upper case", "https://API.example:443/v3", true, null],
    ["another host", "https://other.host/v1", true, "moved"],
    ["another port", "https://api.example:8443/v1", true, "moved"],
    ["https to http", "http://api.example/v1", true, "moved"],
    ["a user name before another host", "https://api.example@other.host/v1", true, "moved"],
    ["an address that cannot be read", "not a url", true, "moved"],
    ["no key stored, address untouched", from, false, "missing"],
    ["no key stored, address moved", "https://other.host/v1", false, "missing"],
  ])("%s", (_, next, hasKey, need) => expect(editKeyNeed(from, next, hasKey)).toBe(need));
  it("a first address on a row without one counts as a move", () =>
    expect(editKeyNeed("", "https://api.example/v1", true)).toBe("moved"));
  it("http to https on a loopback model", () =>
    expect(editKeyNeed("http://127.0.0.1:8080/v1", "https://127.0.0.1:8080/v1", true)).toBe("moved"));
});

describe("rowKeyText", () => {
  it.each([
    ["a stored key with its hint", { reference: "a.b", keyHint: "abcde", hasKey: true }, "••••••••abcde"],
    ["an older native side that does not say", { reference: "a.b", keyHint: "abcde" }, "••••••••abcde"],
    ["no key stored, a stale hint", { reference: "a.b", keyHint: "abcde", hasKey: false }, "未配置"],
  ])("%s", (_, summary, text) => expect(rowKeyText(toModelRow(summary))).toBe(text));
});

// A model dialog shows one message: the newest of the test's and the save's.
describe("nextDialogMessage", () => {
  const refused: DialogEvent = { kind: "save-refused", text: "请输入 API Key" };
  const noKey: DialogEvent = { kind: "test-failed", text: "请先输入新的 API Key 再测（已保存的 Key 不会回显）" };
  const noUrl: DialogEvent = { kind: "test-failed", text: "自定义模式需要填写 API Base URL", field: "url" };
  it.each<[string, DialogEvent[], DialogMessage]>([
    ["a test after a refused save replaces it", [refused, noKey], { from: "test", tone: "error", text: noKey.text }],
    [
      "a refused save after a failed test replaces it",
      [noKey, refused],
      { from: "save", tone: "error", text: refused.text },
    ],
    ["a test that starts clears the old message", [refused, { kind: "test-start" }], null],
    [
      "a passed test",
      [refused, { kind: "test-start" }, { kind: "test-ok" }],
      { from: "test", tone: "ok", text: "连接测试通过" },
    ],
    ["typing a key clears a test's outcome", [{ kind: "test-ok" }, { kind: "edited", field: "key" }], null],
    ["another field clears the save's refusal", [refused, { kind: "edited", field: "other" }], null],
    [
      "another field leaves a test's outcome",
      [noKey, { kind: "edited", field: "other" }],
      { from: "test", tone: "error", text: noKey.text },
    ],
    ["a save clears what was shown", [noKey, { kind: "saved" }], null],
    ["editing the address clears the test's word on the address", [noUrl, { kind: "edited", field: "url" }], null],
    [
      "editing the model leaves the test's word on the address",
      [noUrl, { kind: "edited", field: "model" }],
      { from: "test", tone: "error", text: noUrl.text, field: "url" },
    ],
    [
      "editing the address leaves a failed connection's reason",
      [
        { kind: "test-failed", text: "401" },
        { kind: "edited", field: "url" },
      ],
      { from: "test", tone: "error", text: "401" },
    ],
  ])("%s", (_, events, shown) => expect(events.reduce(nextDialogMessage, null)).toEqual(shown));
});

describe("offeredBaseUrl", () => {
  it.each([
    [
      "the local preset fills its own address",
      { id: "custom", baseUrl: " http://127.0.0.1:8080/v1 " },
      "http://127.0.0.1:8080/v1",
    ],
    ["a custom entry without one leaves it to type", { id: "custom" }, ""],
    ["a named provider uses its own, not the field", { id: "deepseek", baseUrl: "https://api.deepseek.com/v1" }, ""],
    ["no entry", undefined, ""],
  ])("%s", (_, entry, url) => expect(offeredBaseUrl(entry as never)).toBe(url));
});

describe("offeredModelId", () => {
  it.each([
    [
      "the local server's first chat model",
      { id: "custom", models: [{ id: "local-chat", kind: "chat" }] },
      "local-chat",
    ],
    ["a custom entry without models", { id: "custom" }, ""],
    ["a named provider picks from its list instead", { id: "deepseek", models: [{ id: "d", kind: "chat" }] }, ""],
  ])("%s", (_, entry, id) => expect(offeredModelId(entry as never)).toBe(id));
});

describe("editKeyNote", () => {
  it.each([
    ["nothing asked", null, "", false, "已保存的 Key 不会回显；留空 = 不改"],
    ["a moved address asks while the key is empty", "moved", " ", true, KEY_NEED_NOTES.moved],
    ["a filled key is no longer asked for", "moved", "sk-new", false, "保存时使用新填写的 Key"],
    ["a missing key asks", "missing", "", true, KEY_NEED_NOTES.missing],
    ["a missing key, typed", "missing", "sk-x", false, "保存时使用新填写的 Key"],
  ] as const)("%s", (_, need, typed, ask, text) => expect(editKeyNote(need, typed)).toEqual({ ask, text }));
});

// The row names the address it was saved with, not the one the catalogue offers.
describe("rowProviderLabel", () => {
  const catalogue = [
    { id: "custom", name: "本地模型 (127.0.0.1:8080)", baseUrl: "http://127.0.0.1:8080/v1" },
    { id: "deepseek", name: "DeepSeek", baseUrl: "https://api.deepseek.com/v1" },
  ];
  it.each([
    ["the offered address", "custom", "http://127.0.0.1:8080/v1", "本地模型 (127.0.0.1:8080)"],
    ["another path on the offered origin", "custom", "http://127.0.0.1:8080/v2", "本地模型 (127.0.0.1:8080)"],
    ["a moved local model", "custom", "http://127.0.0.1:9191/v1", "本地模型 (127.0.0.1:9191)"],
    ["a named provider at another host", "deepseek", "http://127.0.0.1:9191/v1", "DeepSeek (127.0.0.1:9191)"],
    ["no address of its own", "deepseek", "", "DeepSeek"],
    ["an address that cannot be read", "deepseek", "not a url", "DeepSeek"],
    ["a provider the catalogue lacks", "zhipu", "https://x.example/v1", "zhipu"],
  ])("%s", (_, provider, baseUrl, label) => expect(rowProviderLabel({ provider, baseUrl }, catalogue)).toBe(label));
});

// A saved edit asks for a restart only where the running runtime uses the provider.
describe("editNeedsRestart", () => {
  const row = { reference: "custom.local", isDefault: false };
  const user = [{ alias: "ostrel", providerRef: "custom.local" }] as never[];
  const other = [{ alias: "ostrel", providerRef: "deepseek.chat" }] as never[];
  it.each([
    ["an agent uses it", { baseUrl: "http://h/v1" }, row, user, true],
    ["the default provider, no agent names it", { apiKey: "k" }, { ...row, isDefault: true }, other, true],
    ["no one uses it", { apiKey: "k" }, row, other, false],
    ["the agents could not be read", { model: "m" }, row, null, true],
    ["nothing changed", {}, { ...row, isDefault: true }, user, false],
  ])("%s", (_, patch, r, agents, needed) => expect(editNeedsRestart(patch, r, agents)).toBe(needed));
});

// The 模型配置 restart notice, from the saved configuration against the running runtime.
describe("modelRestartPending", () => {
  const diverged = (...kinds: string[]) => ({ state: "diverged", items: kinds.map((kind) => ({ kind, key: "a.b" })) });
  it.each([
    ["an address", diverged("provider-uri"), true],
    ["a model", diverged("provider-model"), true],
    ["a key", diverged("provider-key"), true],
    ["a deleted provider the runtime still has", diverged("provider-extra"), true],
    ["an agent's provider", diverged("agent-model-provider"), true],
    ["only a risk level: the AI 权限 dialog's", diverged("risk-level"), false],
    ["equal", { state: "equal", items: [] }, false],
    ["the runtime down", { state: "runtime-down", items: [] }, false],
    ["another shape", { state: "shape-mismatch", items: [{ kind: "provider-uri" }] }, false],
    ["no answer", null, false],
    ["items not a list", { state: "diverged", items: "provider-uri" }, false],
  ])("%s", (_, report, pending) => expect(modelRestartPending(report)).toBe(pending));
  const used = new Set(["a.b"]);
  const other = { state: "diverged", items: [{ kind: "provider-key", key: "c.d" }] };
  it.each([
    ["a provider an agent uses", diverged("provider-key"), used, true],
    ["a provider no agent uses", other, used, false],
    [
      "an agent's provider, whoever uses what",
      { state: "diverged", items: [{ kind: "agent-model-provider", key: "x" }] },
      new Set<string>(),
      true,
    ],
    ["who uses what not known: any provider", other, null, true],
  ])("%s", (_, report, inUse, pending) => expect(modelRestartPending(report, inUse)).toBe(pending));
});
