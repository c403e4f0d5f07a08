import { describe, expect, it, vi } from "vitest";
import { createSettingsAgentScope, SCOPE_KEY, type KeyValue } from "../src/settings/scope/agentScope";
import { createIdentityStore, identityErrorView } from "../src/settings/identity/identityStore";
import {
  apiUrlProblem,
  checkTaskLimits,
  checkThreshold,
  chooseColor,
  gatewayPayload,
} from "../src/settings/appearance/appearanceRules";
import { matchWebmail, normalizeWebmailHost } from "../src/email/webmail";
import {
  checkEmailForm,
  existingSecretFor,
  fromBackend,
  humanizeAgo,
  noticeKindOf,
  providerById,
  type EmailForm,
} from "../src/settings/email/emailRules";
import { checkWecom, readWecomStatus, statusView, upsertAccount } from "../src/settings/hub/hubRules";
import { needsSudo, pickDownloadUrl, platformRow } from "../src/settings/version/updateRules";
import { confirmGrant, formatTs, grantFailureText, remainingText } from "../src/settings/sysperm/syspermRules";
import { classifyTtsError, deriveTtsView, resolveMicSelection } from "../src/settings/voice/voiceRules";
import {
  agentToolView,
  botChoices,
  bridgeView,
  createChromeController,
  evaluateRegister,
  evaluateUnregister,
} from "../src/settings/chromebridge/chromeRules";
import { repairEnabled } from "../src/settings/troubleshoot/TroubleshootSection";
import { filterByBound, resolveBoundAgents } from "../src/bots/supervisors";

const memory = (init: Record<string, string> = {}): KeyValue & { data: Map<string, string> } => {
  const data = new Map(Object.entries(init));
  return {
    data,
    get: (k) => data.get(k) ?? null,
    set: (k, v) => void data.set(k, v),
    remove: (k) => void data.delete(k),
  };
};

function scopeWith(
  list: () => Promise<any[]>,
  { total = 0, stored = {} as Record<string, string>, confirm = true, reload = async () => undefined } = {},
) {
  const storage = memory(stored);
  const scope = createSettingsAgentScope({
    list,
    totalBeforeFilter: () => total,
    listNotice: () => "",
    storage,
    confirm: () => confirm,
    reload,
  });
  return { scope, storage };
}

describe("agent scope", () => {
  it.each([
    [
      "a failed list",
      () => Promise.reject("boom"),
      0,
      {},
      { phase: "error", alias: null, notice: "读取智能体列表失败：boom" },
    ],
    ["no agents at all", async () => [], 0, {}, { phase: "empty" }],
    ["agents, none bound", async () => [], 3, { [SCOPE_KEY]: "x" }, { phase: "no-bound", alias: null }],
    [
      "the remembered alias",
      async () => [{ alias: "ostrel" }],
      1,
      { [SCOPE_KEY]: "ostrel" },
      { phase: "ready", alias: "ostrel" },
    ],
    [
      "a forgotten alias",
      async () => [{ alias: "ostrel" }],
      1,
      { [SCOPE_KEY]: "gone" },
      { phase: "ready", alias: null, notice: "上次编辑的智能体「gone」已经不在了，请重新选择。" },
    ],
  ])("%s", async (_, list, total, stored, state) => {
    const { scope, storage } = scopeWith(list as any, { total, stored });
    expect(await scope.load()).toMatchObject(state);
    if ((state as any).alias === null && (stored as any)[SCOPE_KEY]) expect(storage.get(SCOPE_KEY)).toBeNull();
  });
  it("switching with a dirty section asks; a refusal keeps the alias and the edit", async () => {
    const reload = vi.fn(async () => undefined);
    const { scope, storage } = scopeWith(async () => [{ alias: "ostrel" }, { alias: "helper" }], {
      stored: { [SCOPE_KEY]: "ostrel" },
      confirm: false,
      reload,
    });
    await scope.load();
    scope.markDirty("身份", true);
    expect(await scope.select("helper")).toEqual({
      ok: false,
      reason: "dirty",
      message: "已取消：有未保存的修改。先保存或撤销再切换。",
    });
    expect(scope.alias).toBe("ostrel");
    expect(scope.dirty).toBe(true);
    expect(reload).not.toHaveBeenCalled();
    expect(await scope.select("nobody")).toMatchObject({ ok: false, reason: "not-found" });
    expect(storage.get(SCOPE_KEY)).toBe("ostrel");
  });
  it("an accepted switch clears the dirty set, remembers and reloads; a reload failure is told", async () => {
    const { scope, storage } = scopeWith(async () => [{ alias: "ostrel" }, { alias: "helper" }], {
      stored: { [SCOPE_KEY]: "ostrel" },
      reload: () => Promise.reject(new Error("io")),
    });
    await scope.load();
    const dirty: boolean[] = [];
    scope.subscribeDirty((d) => dirty.push(d));
    scope.markDirty("身份", true);
    scope.markDirty("身份", true);
    expect(await scope.select("helper")).toEqual({ ok: true, message: "已切换到「helper」，但内容没载入：io" });
    expect(dirty).toEqual([true, false]);
    expect(storage.get(SCOPE_KEY)).toBe("helper");
    expect(await scope.select("helper")).toEqual({ ok: true, same: true });
  });
  it("assertAlias refuses a write for another alias or without one", async () => {
    const { scope } = scopeWith(async () => [{ alias: "ostrel" }, { alias: "helper" }]);
    await scope.load();
    expect(() => scope.assertAlias("ostrel")).toThrow("还没有选择智能体：不发出任何写入。");
    await scope.select("ostrel");
    expect(() => scope.assertAlias("helper")).toThrow(
      "界面显示「ostrel」，请求写「helper」—— 已拒绝，没有发出任何写入。",
    );
    const write = vi.fn(async () => 1);
    await expect(scope.save("helper", write)).rejects.toThrow();
    expect(write).not.toHaveBeenCalled();
    await expect(scope.save("ostrel", write)).resolves.toBe(1);
  });
});

describe("identity", () => {
  it.each([
    [
      "secret-in-identity",
      "发现密钥。",
      "发现密钥。（没有写入任何内容，也没有把它替换成星号 —— 请删掉这段密钥再保存。）",
    ],
    ["not-editable", "x。", "x。SOUL.md / IDENTITY.md 之外的文件是只读的。"],
    ["too-large", "大。", "大。身份文件上限 64 KiB，超过就拆开或精简。"],
    ["invalid-utf8", "坏字节", "坏字节"],
    ["identity-format-mismatch", "格式。", "格式。这种格式的身份文件不能在这里编辑。"],
    ["other", "", "保存失败，请重试。"],
  ])("identityErrorView(%s)", (kind, message, text) => expect(identityErrorView(kind, message)).toBe(text));
  it("a refused save keeps the draft dirty; an accepted one clears it", async () => {
    const write = vi.fn(async (_a: string, _f: string, content: string) => {
      if (content.includes("sk-")) throw { kind: "secret-in-identity", message: "内容里有密钥。" };
      return { name: "IDENTITY.md", content, editable: true };
    });
    const store = createIdentityStore({
      read: async () => ({
        name: "Ostrel",
        files: [
          { name: "IDENTITY.md", content: "old", editable: true },
          { name: "AGENTS.md", content: "a", editable: false },
        ],
      }),
      write,
    });
    await store.load("ostrel");
    store.edit("IDENTITY.md", "old");
    expect(store.isDirty("IDENTITY.md")).toBe(false);
    store.edit("IDENTITY.md", "key sk-123");
    expect(await store.save("ostrel", "IDENTITY.md")).toEqual({
      ok: false,
      message: expect.stringContaining("内容里有密钥。（没有写入任何内容"),
    });
    expect(store.isDirty("IDENTITY.md")).toBe(true);
    store.edit("IDENTITY.md", "new");
    expect(await store.save("ostrel", "IDENTITY.md")).toEqual({ ok: true, message: "已保存，需重启 AI 运行时生效" });
    expect(store.isDirty("IDENTITY.md")).toBe(false);
    expect(store.pendingRestart).toBe(true);
  });
});

describe("appearance and advanced", () => {
  it.each([
    ["0", "30", "工具迭代次数必须是 1~200 的整数"],
    ["200.5", "30", "工具迭代次数必须是 1~200 的整数"],
    ["201", "30", "工具迭代次数必须是 1~200 的整数"],
    ["1", "0", "单次任务时限必须是 1~1440 分钟（整数）"],
    ["200", "1441", "单次任务时限必须是 1~1440 分钟（整数）"],
  ])("task limits %s / %s refused", (i, m, error) => expect(checkTaskLimits(i, m)).toEqual({ error }));
  it("accepted limits and thresholds", () => {
    expect(checkTaskLimits("150", "60")).toEqual({ toolIterations: 150, minutes: 60 });
    expect(checkTaskLimits("1", "1440")).toEqual({ toolIterations: 1, minutes: 1440 });
    expect(checkThreshold("100001")).toEqual({ error: "工单自蒸馏阈值必须是 1~100000 的整数" });
    expect(checkThreshold("80")).toEqual({ everyN: 80 });
  });
  it.each([
    ["http://example.com", false],
    ["ftp://127.0.0.1", false],
    ["not a url", false],
    ["https://pindle.example.com", true],
    ["http://127.0.0.1:4000", true],
    ["http://localhost:4000", true],
    ["http://[::1]:4000", true],
  ])("apiUrlProblem(%s) ok=%s", (url, ok) => expect(apiUrlProblem(url) === null).toBe(ok));
  it.each([
    ["abc", { apiUrl: " u " }],
    ["-5", { apiUrl: " u " }],
    [" 15000 ", { apiUrl: " u ", timeout: 15000 }],
  ])("gatewayPayload timeout %j", (t, rec) => expect(gatewayPayload(" u ", t)).toEqual(rec));
  it("the colour swatches follow the unlock", () => {
    expect(chooseColor(null, "金", false)).toEqual({ change: false, value: null });
    expect(chooseColor(null, "金", true)).toEqual({
      change: true,
      value: { start: "hsl(45, 90%, 55%)", end: "hsl(45, 90%, 45%)" },
    });
    expect(chooseColor(null, "默认红", true)).toEqual({ change: false, value: null });
  });
});

describe("e-mail", () => {
  it.each([
    ["HTTPS://user@Mail.QQ.com:443/path?x#y.", "mail.qq.com"],
    ["//mail.163.com/", "mail.163.com"],
    ["a@b@mail.126.com", "mail.126.com"],
    [42, ""],
  ])("normalizeWebmailHost(%j)", (v, host) => expect(normalizeWebmailHost(v)).toBe(host));
  it("a sub-host matches the longest preset host", () => {
    expect(matchWebmail("x.outlook.office365.com")?.host).toBe("outlook.office365.com");
    expect(matchWebmail("foo.example.com")).toBeNull();
    expect(noticeKindOf(providerById("qq"))).toBe("authcode");
    expect(noticeKindOf(providerById("outlook"))).toBe("oauth");
    expect(noticeKindOf(providerById("custom"))).toBe("none");
  });
  const form = (p: Partial<EmailForm> = {}): EmailForm => ({
    address: "bot@qq.com",
    alias: "work",
    provider: "qq",
    username: "",
    secret: "code",
    saveSecret: true,
    imapHost: "imap.qq.com",
    imapPort: "993",
    smtpHost: "smtp.qq.com",
    smtpPort: "465",
    ...p,
  });
  it.each([
    [{ address: " " }, "请填写邮箱地址"],
    [{ address: "bot@qq" }, "邮箱地址格式不对（形如 12345678@qq.com）"],
    [{ alias: "" }, "请填写别名（本地标识，用于区分多个邮箱）"],
    [{ alias: "Work" }, "别名只能含小写字母/数字/下划线，首字符须字母或数字，最长 64"],
    [{ provider: "custom", imapHost: "" }, "自定义 IMAP 需要在「高级设置」里填 IMAP 与 SMTP 主机"],
    [{ provider: "custom", imapPort: "abc" }, "IMAP / SMTP 端口要填数字"],
    [{ secret: " " }, "请填写授权码（钥匙串里已有这条记录时可以留空）"],
  ])("checkEmailForm %j", (p, error) => expect(checkEmailForm(form(p), null)).toEqual({ error }));
  it("an edit with a stored secret and a blank code sends no secret", () => {
    const row = fromBackend({
      alias: "work",
      address: "bot@qq.com",
      provider: "qq",
      has_secret: true,
      imap_host: "imap.qq.com",
    });
    const existing = existingSecretFor(form({ secret: "" }), row, [row]);
    expect(existing).toBe(row);
    const out = checkEmailForm(form({ secret: "" }), existing) as any;
    expect(out.input).not.toHaveProperty("secret");
    expect(out.input).toMatchObject({ username: "bot@qq.com", imap_port: 993 });
    expect(fromBackend({ alias: "a", last_error: "auth" }).imapStatus).toBe("auth_failed");
    expect(humanizeAgo(Date.now() - 125_000)).toBe("2 分钟前");
  });
});

describe("hub", () => {
  const el = { accountId: "sales", running: true };
  it.each([
    ["unwrapped", { channelAccounts: { wecom: [el] } }],
    ["wrapped in payload", { payload: { channelAccounts: { wecom: [el] } } }],
  ])("status %s", (_, answer) =>
    expect(readWecomStatus(answer)).toEqual({ sales: { connected: true, lifecycle: "running", lastError: "" } }),
  );
  it("an element without an id is the default; views", () => {
    expect(readWecomStatus({ channelAccounts: { wecom: [{ healthState: "starting" }] } })).toEqual({
      default: { connected: false, lifecycle: "starting", lastError: "" },
    });
    expect(statusView({ connected: false, lifecycle: "starting", lastError: "" }).label).toBe("连接中…");
    expect(statusView({ connected: false, lifecycle: "x", lastError: "e" }).label).toBe("连接失败");
  });
  it.each([
    ["Sales-1", null],
    ["-sales", "账号 ID 只能含字母/数字/下划线/连字符，首字符须字母或数字，最长 64"],
    ["", "请填写账号 ID"],
  ])("account id %j", (id, error) =>
    expect(checkWecom({ accountId: id, name: "n", botId: "b", secret: "s", boundBotId: "1" })).toBe(error),
  );
  it("an existing account id is replaced", () => {
    const a = { accountId: "s", name: "old", botId: "", secret: "", boundBotId: "", boundAgentId: "" };
    expect(upsertAccount([a], { ...a, name: "new" })).toEqual([{ ...a, name: "new" }]);
  });
});

describe("update, system permission, repairs", () => {
  it.each([
    [{ download_url: "d", deb_url: "deb" }, "linux", "d"],
    [{ rpm_url: "rpm" }, "linux", "rpm"],
    [{ deb_url: "deb", appimage_url: "ai" }, "linux", "deb"],
    [{ deb_url: "deb" }, "beos", "deb"],
    [{ windows_msi_url: "msi" }, "windows", "msi"],
    [{}, "macos", ""],
  ])("pickDownloadUrl %j %s", (info, p, url) => expect(pickDownloadUrl(info, p)).toBe(url));
  it("needsSudo only for true; other platforms take the linux row", () => {
    expect([true, "true", 1, undefined].map((v) => needsSudo({ need_sudo: v }))).toEqual([true, false, false, false]);
    expect(platformRow("beos")).toEqual({ icon: "🐧", name: "Linux" });
  });
  it.each([
    [90_061, "剩 1 天 1 小时"],
    [3_660, "剩 1 小时 1 分"],
    [59, "剩 0 分钟"],
    [-1, "已到期"],
  ])("remainingText(+%i s)", (ahead, text) => expect(remainingText(1_000_000 + ahead, 1_000_000_000)).toBe(text));
  it("formatTs and the forever text", () => {
    expect(remainingText(null)).toBe("永久有效");
    expect(formatTs(null)).toBe("—");
    expect(formatTs(new Date(2026, 0, 2, 3, 4).getTime() / 1000)).toBe("2026-01-02 03:04");
  });
  it("all + forever asks both, the duration first; a refusal stops", async () => {
    const asked: string[] = [];
    const yes = async (r: any) => (asked.push(r.title), true);
    expect(await confirmGrant(["apt", "all"], "forever", yes)).toBe(true);
    expect(asked).toEqual(["选择「不过期」", "高风险授权"]);
    asked.length = 0;
    expect(await confirmGrant(["all"], "forever", async (r) => (asked.push(r.title), false))).toBe(false);
    expect(asked).toEqual(["选择「不过期」"]);
    expect(grantFailureText("x SYSPERM_CANCELLED")).toBe("已取消授权");
    expect(grantFailureText("SYSPERM_NO_AGENT")).toMatch(/^无法弹出系统密码框/);
    expect(grantFailureText("sudo failed")).toBe("授权失败：sudo failed");
  });
  it("repair buttons follow the listed actions", () => {
    const s = { available: true, actions: ["restart", "key401"] };
    expect(
      ["restart", "medium", "config", "severe", "leftover", "key401"].map((id) => repairEnabled(id, s, null)),
    ).toEqual([true, false, false, false, false, true]);
    expect(repairEnabled("restart", { available: false, actions: [] }, null)).toBe(false);
  });
});

describe("voice", () => {
  it("unlabelled microphones, a rebind by name, a saved device gone", () => {
    const two = resolveMicSelection([{ deviceId: "a" }, { deviceId: "b", label: " " }], "", "");
    expect(two.options.map((o) => o.label)).toEqual([
      "系统默认",
      "麦克风 1（未授权，名字不可读）",
      "麦克风 2（未授权，名字不可读）",
    ]);
    expect(resolveMicSelection([{ deviceId: "new", label: "USB Mic" }], "old", "USB Mic")).toMatchObject({
      selectedId: "new",
      rebindTo: "new",
    });
    const gone = resolveMicSelection([{ deviceId: "x", label: "Other" }], "old", "");
    expect(gone.selectedId).toBe("old");
    expect(gone.options.at(-1)).toEqual({
      value: "old",
      label: "已保存的设备（当前不可用）：未知设备",
      unavailable: true,
    });
  });
  it.each([
    ["ENOSPC while writing", "disk"],
    ["HTTP 503", "network"],
    ["sha256 mismatch after network retry", "checksum"],
    ["", "unknown"],
    ["odd", "unknown"],
  ])("classifyTtsError(%j)", (t, kind) => expect(classifyTtsError(t)).toBe(kind));
  it.each([
    [
      { state: "partial", installedBytes: 10, downloadable: true },
      { badgeText: "未完成", downloadLabel: "继续下载", canDownload: true },
    ],
    [
      { state: "partial", error: "连接超时" },
      { badgeText: "失败 · 网络错误", downloadLabel: "重试" },
    ],
    [{ state: "checksumFailed" }, { badgeText: "失败 · 校验失败（sha256 不符）", downloadLabel: "重新下载" }],
    [
      { state: "downloading", progress: { percent: 42.4 } },
      { badgeText: "下载中 42%", canCancel: true },
    ],
    [
      { state: "installed", installedBytes: 5 },
      { badgeText: "已安装", canDelete: true, percent: 100 },
    ],
    [null, { badgeText: "读取中…", canDownload: false }],
  ])("deriveTtsView(%j)", (status, view) => expect(deriveTtsView({ status })).toMatchObject(view));
});

describe("browser control", () => {
  it("bot choices tell same-named bots apart", () => {
    expect(
      botChoices([
        { botName: "助手", botId: "300001234", agentId: "harrowen/a" },
        { botName: "助手", botId: "300005678", agentId: "b" },
        { botName: "Ostrel", botId: "300000001", agentId: "ostrel" },
        { botName: " ", botId: "1" },
      ]).map((c) => [c.label, c.agent]),
    ).toEqual([
      ["助手（1234）", "a"],
      ["助手（5678）", "b"],
      ["Ostrel", "ostrel"],
    ]);
  });
  it.each([
    [null, ["chrome__a"], "error"],
    [{ configOnly: true }, [], "config-only"],
    [{}, ["chrome__a", "chrome__b", "other"], "enabled"],
    [{}, ["other"], "written-needs-restart"],
  ])("evaluateRegister(%j, %j)", (r, tools, state) => expect(evaluateRegister(r, tools).state).toBe(state));
  it("unregister read-backs and views", () => {
    expect(evaluateUnregister(true, []).message).toBe("已从配置移除，回读确认不可见。");
    expect(evaluateUnregister(false, []).message).toBe("配置里本来就没有，回读确认不可见。");
    expect(evaluateUnregister(true, ["chrome__x"]).state).toBe("still-visible");
    expect(evaluateRegister({}, ["chrome__a", "chrome__b"]).message).toBe("已启用：2 个浏览器工具可见。");
    expect(bridgeView({ installed: true, state: "already-running", version: "1.2", pid: 7, port: 9 }).title).toBe(
      "桥运行中（v1.2）",
    );
    expect(bridgeView({ installed: true, state: "bridge-port-conflict", port: 9 }).title).toBe(
      "端口 9 被别的进程占用（pid 未知）",
    );
    expect(bridgeView({ installed: false }).state).toBe("not-installed");
    expect(bridgeView({ installed: true, state: "stopped", pid: 5 }).detail).toBe("上次记录 pid 5（已退出）。");
  });
  // [status as the native side answers it, label, hint's start, 注册 offered, 撤销 offered]
  it.each([
    ["not read", null, "状态未读到", "配置读取失败", false, false],
    [
      "granted and the server there",
      { granted: true, serverPresent: true, everRegistered: true },
      "已注册",
      "这台机器人已经能用",
      false,
      true,
    ],
    [
      "a new home: the main agent granted by the boot, no server ever",
      { granted: true, serverPresent: false, everRegistered: false },
      "未注册",
      "这台机器人还没授权，本机也还没注册过",
      true,
      false,
    ],
    [
      "an older answer without everRegistered reads as never registered",
      { granted: true, serverPresent: false },
      "未注册",
      "这台机器人还没授权",
      true,
      false,
    ],
    [
      "registered once, the server removed since",
      { granted: true, serverPresent: false, everRegistered: true },
      "已授权，但服务已被移除（需重新注册）",
      "重新注册可恢复",
      true,
      true,
    ],
    [
      "the server there, this bot not granted",
      { granted: false, serverPresent: true, everRegistered: true },
      "未注册",
      "服务已装",
      true,
      false,
    ],
    [
      "revoked and removed",
      { granted: false, serverPresent: false, everRegistered: true },
      "未注册",
      "这台机器人还没授权",
      true,
      false,
    ],
  ])("browser tools of a bot: %s", (_n, status, label, hint, canRegister, canRevoke) => {
    const v = agentToolView(status as any);
    expect([v.label, v.hint.startsWith(hint), v.canRegister, v.canRevoke]).toEqual([
      label,
      true,
      canRegister,
      canRevoke,
    ]);
  });
  it("the controller reads back after each write", async () => {
    let tools: string[] = [];
    const c = createChromeController({
      bridgeStatus: async () => ({ installed: true, state: "already-running" }),
      toolNames: async () => tools,
      register: async () => ((tools = ["chrome__nav"]), {}),
      unregister: async () => ((tools = []), true),
      restartRuntime: async () => undefined,
    });
    expect((await c.mount()).readBack.state).toBe("gone");
    expect((await c.register()).state).toBe("enabled");
    expect((await c.unregister()).state).toBe("gone");
    expect(c.calls).toEqual({ register: 1, unregister: 1, restart: 0 });
  });
});

describe("bound agents", () => {
  const deps = (over: any = {}) => ({
    getMachineHash: async () => "m1_ostrelai",
    getBots: async () => ({
      devices: [
        { device_id: "m1_ostrelai", bots: [{ bot_id: "300000001" }, { bot_id: "300000002" }] },
        { device_id: "other", bots: [{ bot_id: "300000009" }] },
      ],
    }),
    getBatchBotBindings: async () => ({
      "300000001": { bound: true, agent_id: "harrowen/ostrel" },
      "300000002": { bound: false, agent_id: "harrowen/x" },
    }),
    ...over,
  });
  it("keeps enabled agents bound on this device; degrades to all when bindings fail", async () => {
    const rows = [{ alias: "ostrel" }, { alias: "x" }, { alias: "off", enabled: false }];
    const bound = await resolveBoundAgents("100001", deps());
    expect(filterByBound(rows, bound)).toEqual({ rows: [{ alias: "ostrel" }], degraded: false });
    const degraded = await resolveBoundAgents(
      "100001",
      deps({ getBatchBotBindings: () => Promise.reject(new Error("down")) }),
    );
    expect(degraded.reason).toBe("读不到机器人绑定关系：down");
    expect(filterByBound(rows, degraded).rows.map((r) => r.alias)).toEqual(["ostrel", "x"]);
    expect((await resolveBoundAgents(null, deps())).aliasSet.size).toBe(0);
  });
});
