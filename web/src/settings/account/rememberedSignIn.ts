import { invoke } from "../../shell/shell";
import { msg } from "./accountParts";

// The remembered sign-in follows the account: a new password replaces the stored one,
// a deleted account leaves nothing behind. A remembered record always belongs to the
// account signed in now (signing in without "remember" clears it).
export async function rememberNewPassword(password: string) {
  const account = await rememberedAccount();
  if (!account) return;
  try {
    await invoke("signin_secret_set", { account, password });
  } catch (e) {
    console.warn("[Account] 记住的登录没有更新：", msg(e, ""));
  }
}
export async function forgetRemembered() {
  const account = await rememberedAccount();
  try {
    await invoke("write_pindle_config", { key: "credentials", value: {} });
    if (account) await invoke("signin_secret_clear", { account });
  } catch (e) {
    console.warn("[Account] 记住的登录没有清除：", msg(e, ""));
  }
}
async function rememberedAccount(): Promise<string | null> {
  try {
    const record = await invoke("read_pindle_config", { key: "credentials" });
    return record && typeof record.username === "string" && record.username ? record.username : null;
  } catch {
    return null;
  }
}
