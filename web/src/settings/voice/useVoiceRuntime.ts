// The speech runtime's state with its download, cancel and delete. The backend cannot stop
// a download, so a cancel during one waits for the round to end and deletes what it left.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../auth/login";
import { useAsyncData } from "../../lib/useAsyncData";
import { toast } from "../../widgets/toast";
import { usePoll } from "./usePoll";
import { deleteVoiceRuntime, downloadVoiceRuntime, onVoiceRuntimeFinished, voiceRuntimeStatus } from "./voiceApi";

type Json = any;

export function useVoiceRuntime({
  enabled,
  busy,
  setBusy,
  onChanged,
  onCancelled,
}: {
  enabled: boolean;
  busy: string | null;
  setBusy: (busy: string | null) => void;
  // The environment report follows the runtime.
  onChanged: () => void;
  onCancelled: () => void;
}) {
  // A failed download's text shows until the state is read again.
  const [downloadErr, setDownloadErr] = useState("");
  const status = useAsyncData<Json>(
    async () => {
      const s = await voiceRuntimeStatus();
      setDownloadErr("");
      return s;
    },
    "runtime",
    { fallback: "读取运行库状态失败", enabled },
  );
  const runtime = status.data ?? null;
  const error = status.error || downloadErr;
  const load = status.refresh;
  const cancelRef = useRef(false);
  const [, bump] = useState(0);
  const downloading = runtime?.state === "downloading";
  usePoll(downloading, load);

  const latest = useRef({ load, onChanged });
  useEffect(() => {
    latest.current = { load, onChanged };
  });
  useEffect(
    () =>
      onVoiceRuntimeFinished(async (p) => {
        if (cancelRef.current) {
          cancelRef.current = false;
          bump((n) => n + 1);
          if (p?.ok) {
            try {
              await deleteVoiceRuntime();
              toast("已取消下载：运行库文件已清理", "success");
            } catch (e) {
              toast("取消后清理失败：" + errorText(e, ""), "error");
            }
          } else toast("已取消下载", "info");
        } else if (p?.ok) toast("本机识别运行库已安装完成", "success");
        else toast("运行库下载失败：" + (p?.error || "未知原因"), "error");
        void latest.current.load();
        latest.current.onChanged();
      }),
    [],
  );

  const start = async () => {
    if (busy || downloading || runtime?.supported === false) return;
    setBusy("runtime");
    try {
      status.setData(await downloadVoiceRuntime());
      toast("已开始下载运行库", "success");
    } catch (e) {
      const t = errorText(e, "运行库下载失败");
      setDownloadErr(t);
      toast("运行库下载失败：" + t, "error");
    } finally {
      setBusy(null);
    }
  };
  const cancel = async () => {
    if (cancelRef.current) return;
    cancelRef.current = true;
    bump((n) => n + 1);
    try {
      await deleteVoiceRuntime();
      cancelRef.current = false;
      onCancelled();
      await load();
      toast("已取消下载", "info");
    } catch {
      toast("已取消：这一轮下载会在后台结束，结束后自动删除已下载文件", "info");
    }
    bump((n) => n + 1);
  };
  const remove = async () => {
    try {
      await deleteVoiceRuntime();
      await load();
      toast("运行库已删除，本机识别不可用", "success");
    } catch (e) {
      toast("删除运行库失败：" + errorText(e, ""), "error");
    }
  };

  return { runtime, error, cancelling: cancelRef.current, start, cancel, remove };
}

export type VoiceRuntime = ReturnType<typeof useVoiceRuntime>;
