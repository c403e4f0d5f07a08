import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import { isConsecutiveDigits, validatePassword } from "../src/auth/password";
import {
  loadPostLoginData,
  loginType,
  readRemembered,
  REMEMBER_WAIT_MS,
  signInWithKept,
  usesKeptPassword,
  writeRemembered,
} from "../src/auth/login";
import { api } from "../src/api/client";
import * as mainAgent from "../src/relay/mainAgent";
import { useStore } from "../src/store/store";
import { verifyFailure } from "../src/auth/DeviceVerifyModal";

describe("validatePassword", () => {
  it.each([
    ["111111", "密码不能为重复的数字"],
    ["123456", "密码不能为连续的数字"],
    ["654321", "密码不能为连续的数字"],
    ["123457", null],
    ["12345", "密码长度至少6位"],
    ["a".repeat(21), "密码长度不能超过20位"],
    ["abcdef", null],
    ["abcdefg1", null],
  ])("%s → %s", (pw, message) => expect(validatePassword(pw)).toBe(message));

  it("isConsecutiveDigits looks at character codes both ways", () => {
    expect([
      isConsecutiveDigits("0123"),
      isConsecutiveDigits("3210"),
      isConsecutiveDigits("1243"),
      isConsecutiveDigits("7"),
    ]).toEqual([true, true, false, false]);
  });
});

describe("loginType", () => {
  it.each([
    ["a@b.cn", "email"],
    ["13812345678", "phone"],
    ["1381234567", "id"],
    ["23812345678", "id"],
    ["12345", "id"],
  ])("%s → %s", (account, type) => expect(loginType(account)).toBe(type));
});

describe("verification failures", () => {
  it.each([
    ["验证码已过期", 3, "验证超时，请重新登录", true],
    ["挑战已作废", 3, "验证尝试次数过多，请重新登录", true],
    ["验证码错误，剩余 2 次", 3, "验证码错误，剩余 2 次", false],
    ["验证码错误，剩余 0 次", 1, "验证尝试次数过多，请重新登录", true],
    ["验证码错误", 3, "验证码错误", false],
  ])("%s", (message, attempts, text, giveUp) => {
    expect(verifyFailure(message, attempts)).toMatchObject({ text, giveUp });
  });
});

describe("remembered sign-in", () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());

  function keyringShell(initial: Record<string, unknown> | null) {
    const files: Record<string, unknown> = { credentials: initial };
    const keyring = new Map<string, string>();
    shell = installFakeShell({
      read_pindle_config: ({ key }) => files[key] ?? null,
      write_pindle_config: ({ key, value }) => void (files[key] = value),
      restrict_config_file: () => null,
      signin_secret_set: ({ account, password }) => void keyring.set(account, password),
      signin_secret_kept: ({ account }) => keyring.has(account),
      signin_secret_clear: ({ account }) => void keyring.delete(account),
      signin_with_kept: (args) => {
        sent.push(args);
        return { token: "t", user: { id: 100001 } };
      },
    });
    const sent: unknown[] = [];
    return { files, keyring, sent };
  }

  it("moves a legacy password into the keyring; the page then knows only that one is kept", async () => {
    const { files, keyring } = keyringShell({ username: "100001", password: "demo123456", remember: true });
    expect(await readRemembered()).toEqual({ username: "100001", kept: true, remember: true });
    expect(files.credentials).toEqual({ username: "100001", remember: true });
    expect(keyring.get("100001")).toBe("demo123456");
    expect(await readRemembered()).toEqual({ username: "100001", kept: true, remember: true });
    keyring.clear();
    expect(await readRemembered()).toEqual({ username: "100001", kept: false, remember: true });
  });

  it.each([
    ["the remembered account, nothing typed", { account: "100001", password: "" }, true],
    ["spaces around the account", { account: " 100001 ", password: "" }, true],
    ["a new password typed", { account: "100001", password: "new-pass" }, false],
    ["another account", { account: "100002", password: "" }, false],
  ])("the kept password is used: %s", (_name, form, uses) => {
    expect(usesKeptPassword(form, { username: "100001", kept: true, remember: true })).toBe(uses);
    expect(usesKeptPassword(form, { username: "100001", kept: false, remember: true })).toBe(false);
    expect(usesKeptPassword(form, null)).toBe(false);
  });

  it("the kept sign-in sends the account and device, never a password, to the native side", async () => {
    const { sent } = keyringShell({ username: "a@b.cn", remember: true });
    const answer = await signInWithKept("a@b.cn", { machineHash: "m1", deviceName: "", deviceOs: "linux" });
    expect(answer).toEqual({ token: "t", user: { id: 100001 } });
    expect(sent).toEqual([
      { base: api.baseUrl, loginType: "email", account: "a@b.cn", machineHash: "m1", deviceOs: "linux" },
    ]);
  });

  it("a sign-in with the kept password keeps it; a typed one replaces it", async () => {
    const { files, keyring } = keyringShell(null);
    keyring.set("100001", "kept-pw");
    await writeRemembered("100001", null, true);
    expect(files.credentials).toEqual({ username: "100001", remember: true });
    expect(keyring.get("100001")).toBe("kept-pw");
    await writeRemembered("100001", "typed-pw", true);
    expect(keyring.get("100001")).toBe("typed-pw");
  });

  it("remember on keeps {username, remember}; off writes {} and clears the item", async () => {
    const { files, keyring } = keyringShell(null);
    await writeRemembered("100001", "pw", true);
    expect(files.credentials).toEqual({ username: "100001", remember: true });
    expect(keyring.get("100001")).toBe("pw");
    await writeRemembered("100001", "", false, "100001");
    expect(files.credentials).toEqual({});
    expect(keyring.size).toBe(0);
    expect(await readRemembered()).toBeNull();
  });
});

describe("sign-in with a keyring that never answers", () => {
  afterEach(() => vi.useRealTimers());

  it("finishes after the short wait; the write goes on in the background", async () => {
    vi.useFakeTimers();
    const shell = installFakeShell({
      signin_secret_set: () => new Promise(() => undefined),
      write_pindle_config: () => null,
      restrict_config_file: () => null,
    });
    vi.spyOn(mainAgent, "ensureMainAgent").mockResolvedValue({ leftUndone: null } as never);
    vi.spyOn(globalThis, "fetch").mockRejectedValue(new Error("offline"));
    try {
      let done = false;
      const signingIn = loadPostLoginData(
        { token: "t", user: { id: 100001, username: "demo" } },
        { mode: "account", account: "100001", password: "demo123456", remember: true },
      ).then(() => (done = true));
      await vi.advanceTimersByTimeAsync(REMEMBER_WAIT_MS - 1);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await signingIn;
      expect(useStore.getState().serverUser?.id).toBe("100001");
      expect(shell.calls.some((c) => c.cmd === "signin_secret_set")).toBe(true);
    } finally {
      vi.restoreAllMocks();
      useStore.getState().clearServerAuth();
      shell.remove();
    }
  });
});
