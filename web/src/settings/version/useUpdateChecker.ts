import { useCallback, useEffect, useState } from "react";
import { api } from "../../api/client";
import { errorText } from "../../auth/login";
import { invoke } from "../../shell/shell";
import type { VersionRecord } from "../../api/records";
import type { UpdateInfo } from "./updateRules";

export const UPDATE_CHECK_DELAY_MS = 3000;

export function useUpdateChecker(auto = false) {
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [platform, setPlatform] = useState("linux");
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    invoke("get_platform").then(
      (p) => {
        const name = typeof p === "string" ? p : p?.platform;
        if (typeof name === "string" && name) setPlatform(name);
      },
      () => undefined,
    );
  }, []);

  const check = useCallback(async () => {
    setChecking(true);
    setError("");
    try {
      const info = await invoke("check_update");
      const next: UpdateInfo = { ...info };
      try {
        const answer = await api.request<VersionRecord | null>("/api/version?product=ostrelai");
        if (Array.isArray(answer?.changelog) && answer.changelog.length > 0) next.changelog = answer.changelog;
      } catch (e) {
        console.warn("[update] 读取更新说明失败，沿用本机的:", e);
      }
      setUpdateInfo(next);
      return next;
    } catch (e) {
      setError(errorText(e, "") || "检查更新失败");
      return null;
    } finally {
      setChecking(false);
    }
  }, []);

  useEffect(() => {
    if (!auto) return;
    const t = setTimeout(() => void check(), UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(t);
  }, [auto, check]);

  return { updateInfo, platform, checking, error, check };
}
