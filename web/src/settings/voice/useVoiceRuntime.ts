// The speech runtime's state with its download, cancel and delete.
import { useState } from "react";
import { errorText } from "../../auth/login";
import { useAsyncData } from "../../lib/useAsyncData";
import { toast } from "../../widgets/toast";
import { useDownloadCancel } from "./useDownloadCancel";
import { usePoll } from "./usePoll";
import { deleteVoiceRuntime, downloadVoiceRuntime, onVoiceRuntimeFinished, voiceRuntimeStatus } from "./voiceApi";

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
  const status = useAsyncData(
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
  const downloading = runtime?.state === "downloading";
  usePoll(downloading, load);
  const { cancelling, cancel, remove } = useDownloadCancel({
    onFinished: onVoiceRuntimeFinished,
    deleteFiles: deleteVoiceRuntime,
    files: "运行库",
    load,
    onEnd: (p, cancelled) => {
      if (cancelled) toast("已取消下载", "info");
      else if (p?.ok) toast("本机识别运行库已安装完成", "success");
      else toast("运行库下载失败：" + (p?.error || "未知原因"), "error");
    },
    onSettled: onChanged,
    onCancelled,
    removed: "运行库已删除，本机识别不可用",
    removeFailed: "删除运行库失败：",
  });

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
  return { runtime, error, cancelling, start, cancel, remove };
}

export type VoiceRuntime = ReturnType<typeof useVoiceRuntime>;
