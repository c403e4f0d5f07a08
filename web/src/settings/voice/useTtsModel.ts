// The speech synthesis model's state with its download, cancel and delete, and the last
// download's failure. As with the runtime, a cancel during a download waits for its round.
import { useState } from "react";
import { errorText } from "../../auth/login";
import { useAsyncData } from "../../lib/useAsyncData";
import { toast } from "../../widgets/toast";
import { useDownloadCancel } from "./useDownloadCancel";
import { usePoll } from "./usePoll";
import {
  deleteTtsModel,
  downloadTtsModel,
  onTtsModelFinished,
  ttsModelInfo,
  ttsModelStatus,
  type TtsModelInfo,
} from "./voiceApi";
import { classifyTtsError, deriveTtsView, ttsFailureTitle } from "./voiceRules";

async function readInfo(): Promise<TtsModelInfo | null> {
  try {
    return await ttsModelInfo();
  } catch (e) {
    console.log("[voice] tts_model_info 读取失败（版本/占用不显示）");
    throw e;
  }
}

const failureToast = (err: string) =>
  toast(`语音合成模型下载失败（${ttsFailureTitle(classifyTtsError(err))}）：${err}`, "error");

export function useTtsModel({
  enabled,
  busy,
  setBusy,
  onStart,
}: {
  enabled: boolean;
  busy: string | null;
  setBusy: (busy: string | null) => void;
  onStart: () => void;
}) {
  const status = useAsyncData(ttsModelStatus, "tts", { fallback: "读取语音合成模型状态失败", enabled });
  // The version and size only show when this read works; a failure keeps what showed.
  const info = useAsyncData(readInfo, "tts-info", { enabled });
  const tts = status.data ?? null;
  const [lastError, setLastError] = useState("");
  const load = async () => {
    await status.refresh();
    await info.refresh();
  };
  const downloading = tts?.state === "downloading";
  usePoll(downloading, load);
  const { cancelling, cancel, remove } = useDownloadCancel({
    onFinished: onTtsModelFinished,
    deleteFiles: deleteTtsModel,
    files: "模型",
    load,
    onEnd: (p) => {
      if (p?.ok) {
        setLastError("");
        toast("语音合成模型已安装完成", "success");
      } else {
        const err = String(p?.error || "");
        setLastError(err);
        failureToast(err);
      }
    },
    removed: "语音合成模型已删除，本机合成不可用",
    removeFailed: "删除失败：",
  });

  const start = async () => {
    if (busy || downloading) return;
    setLastError("");
    onStart();
    setBusy("tts");
    try {
      await downloadTtsModel();
      await load();
      toast("已开始下载语音合成模型", "success");
    } catch (e) {
      const t = errorText(e, "下载失败");
      setLastError(t);
      failureToast(t);
    } finally {
      setBusy(null);
    }
  };
  return {
    tts,
    error: status.error,
    info: info.data ?? null,
    view: deriveTtsView({ status: tts, lastError }),
    cancelling,
    start,
    cancel,
    remove,
  };
}

export type TtsModel = ReturnType<typeof useTtsModel>;
