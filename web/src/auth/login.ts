// Sign-in helpers shared by the sign-in and registration screens.
import { invoke } from "../shell/shell";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { ensureMainAgent } from "../relay/mainAgent";
import { communityServer, loadGroupChats } from "../chat/sidebarLoad";
import { flattenChannels } from "../chat/navigation";
import { toast } from "../widgets/toast";
import type { Server } from "../store/types";
import type { LoginAnswer, SignedIn } from "../api/records";
import type { CommandArgs } from "../shell/commands.gen";
import { errorText } from "../lib/errorText";

export { errorText };

export const PHONE_PATTERN = /^1[3-9]\d{9}$/;

export function loginType(account: string): "email" | "phone" | "id" {
  if (account.includes("@")) return "email";
  if (/^1\d{10}$/.test(account)) return "phone";
  return "id";
}

export interface Remembered {
  username: string;
  // A password is kept in the keyring for the account. The page never holds it: the
  // sign-in that uses it is sent natively (signInWithKept).
  kept: boolean;
  remember: boolean;
}

// The record keeps the account and the switch; the password lives only in the keyring.
// A password an older record still holds moves into the keyring here, and the record is
// written again without it.
export async function readRemembered(): Promise<Remembered | null> {
  let record: Record<string, unknown> | null;
  try {
    record = await invoke("read_pindle_config", { key: "credentials" });
  } catch {
    return null;
  }
  if (!record || typeof record !== "object" || typeof record.username !== "string" || !record.username) return null;
  const username = record.username;
  const remember = record.remember !== false;
  if (typeof record.password === "string" && record.password) {
    try {
      await invoke("signin_secret_set", { account: username, password: record.password });
      await invoke("write_pindle_config", { key: "credentials", value: { username, remember } });
      await invoke("restrict_config_file", { key: "credentials" }).catch(() => undefined);
    } catch (e) {
      console.warn("[signin] 旧记录里的密码没能移进钥匙串:", e);
      return { username, kept: false, remember };
    }
  }
  let kept = false;
  try {
    kept = (await invoke("signin_secret_kept", { account: username })) === true;
  } catch {
    /* no keyring: the password is typed */
  }
  return { username, kept, remember };
}

// The kept password is used when the form shows the remembered account with no password typed.
export function usesKeptPassword(form: { account: string; password: string }, remembered: Remembered | null): boolean {
  return !!remembered?.kept && !form.password && form.account.trim() === remembered.username;
}

// The sign-in request with the kept password, sent natively to the program's own companion
// service; the answer is what the service answers a sign-in (the session, or a device check).
export function signInWithKept(
  account: string,
  device: { machineHash?: string; deviceName?: string; deviceOs?: string },
): Promise<LoginAnswer> {
  const args: CommandArgs["signin_with_kept"] = { base: api.baseUrl, loginType: loginType(account), account };
  if (device.machineHash) args.machineHash = device.machineHash;
  if (device.deviceName) args.deviceName = device.deviceName;
  if (device.deviceOs) args.deviceOs = device.deviceOs;
  return invoke("signin_with_kept", args) as Promise<LoginAnswer>;
}

// `password` null: the sign-in used the kept password, which stays as it is.
export async function writeRemembered(
  account: string,
  password: string | null,
  remember: boolean,
  previous?: string | null,
) {
  try {
    if (remember && account) {
      if (password !== null) await invoke("signin_secret_set", { account, password });
      await invoke("write_pindle_config", { key: "credentials", value: { username: account, remember: true } });
    } else {
      await invoke("write_pindle_config", { key: "credentials", value: {} });
      for (const a of new Set([account, previous].filter(Boolean) as string[])) {
        await invoke("signin_secret_clear", { account: a }).catch(() => undefined);
      }
    }
    await invoke("restrict_config_file", { key: "credentials" }).catch(() => undefined);
  } catch (e) {
    console.warn("[signin] 记住账户写入失败:", e);
  }
}

export type Progress = (text: string) => void;

export const REMEMBER_WAIT_MS = 5000;

// Drafts and pending files of the channels the signed-in account can see; the rest were
// another account's.
export function keptForVisible<T>(byChannel: Record<string, T>, visible: Set<string>): Record<string, T> {
  return Object.fromEntries(Object.entries(byChannel).filter(([id]) => visible.has(id)));
}

// After a token: experience, communities with their channels, direct messages and group
// chats. Once all of them are in, what the composer keeps for channels this account cannot
// see (an earlier account's drafts and pending files) goes.
export async function loadAccountData(userId: string) {
  const st = useStore.getState();
  try {
    const xp = await api.getUserXP(userId);
    const exp = Number(xp?.exp ?? xp?.data?.exp);
    if (Number.isFinite(exp)) useStore.getState().setTotalExp(exp);
  } catch (e) {
    console.warn("[signin] getUserXP failed:", e);
  }
  st.setServers([]);
  st.setServerCommunities([]);
  st.setDmChannels([]);
  let complete = true;
  try {
    const communities = await api.getCommunitiesWithPermission(userId);
    useStore.getState().setServerCommunities(communities);
    const servers: Server[] = await Promise.all(
      communities.map(async (c) => {
        const channels = await api.getChannels(String(c.id));
        useStore.getState().setServerChannels(String(c.id), channels);
        return communityServer(c, channels);
      }),
    );
    useStore.getState().setServers(servers);
  } catch (e) {
    complete = false;
    console.warn("[signin] 社区加载失败:", e);
  }
  try {
    useStore.getState().setDmChannels(await api.getDMs(userId));
  } catch (e) {
    complete = false;
    console.warn("[signin] 私聊加载失败:", e);
  }
  // The sidebar's own load of them, run once per sign-in whichever asks first.
  if (!(await loadGroupChats(userId))) complete = false;
  if (!complete) return;
  const now = useStore.getState();
  const visible = new Set([
    ...now.servers.flatMap((server) => flattenChannels(server).map((c) => c.id)),
    ...now.dmChannels.map((d) => d.id),
    ...now.groupChannels.map((g) => g.id),
  ]);
  useStore.setState({
    drafts: keptForVisible(now.drafts, visible),
    pendingFiles: keptForVisible(now.pendingFiles, visible),
  });
}

export async function loadPostLoginData(
  result: SignedIn,
  opts: {
    mode: "account" | "phone";
    account: string;
    password: string | null;
    remember: boolean;
    previous?: string | null;
    progress?: Progress;
  },
) {
  api.setToken(result.token);
  // A keyring that waits on an unlock prompt (or never answers) must not hold the sign-in: the write
  // goes on in the background after a short wait.
  const remembering =
    opts.mode === "account" && opts.remember
      ? writeRemembered(opts.account, opts.password, true)
      : writeRemembered(opts.account, "", false, opts.previous);
  await Promise.race([remembering, new Promise((resolve) => setTimeout(resolve, REMEMBER_WAIT_MS))]);
  const user = { ...result.user, id: String(result.user?.id) };
  useStore.getState().setServerAuth(result.token, user);
  opts.progress?.("正在创建主机器人…");
  try {
    const { leftUndone } = await ensureMainAgent({ userId: user.id });
    if (leftUndone)
      toast(`主机器人「Ostrel」已创建并绑定，但有一步没完成：${leftUndone}`, "error", { durationMs: 8000 });
  } catch (e) {
    console.warn("[ensureMainAgent] 主机器人创建失败", e);
    toast(`登录成功，但主机器人「Ostrel」未创建：${errorText(e, "未知错误")}`, "error", { durationMs: 8000 });
  }
  await loadAccountData(user.id);
}
