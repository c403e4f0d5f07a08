// A hub account's save and delete as the user sees them: a save's failure never shows the secret.
import { errorText } from "../../auth/login";
import { redactSecret } from "../../providers/models";
import { toast } from "../../widgets/toast";

export async function saveAccount(secret: string, setSaving: (on: boolean) => void, run: () => Promise<void>) {
  setSaving(true);
  try {
    await run();
  } catch (e) {
    toast("保存失败：" + redactSecret(errorText(e, "未知错误"), secret), "error");
  } finally {
    setSaving(false);
  }
}

export async function deleteAccount(run: () => Promise<void>) {
  try {
    await run();
    toast("已删除", "success");
  } catch (e) {
    toast("删除失败：" + errorText(e, "未知错误"), "error");
  }
}
