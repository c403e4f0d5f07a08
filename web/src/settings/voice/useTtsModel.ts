// The speech synthesis model's state with its download, cancel and delete, and the last
// download's failure. As with the runtime, a cancel during a download waits for its round.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../auth/login";
import { useAsyncData } from "../../lib/useAsyncData";
import { toast } from "../../widgets/toast";
import { usePoll } from "./usePoll";
import { deleteTtsModel, downloadTtsModel, onTtsModelFinished, ttsModelInfo, ttsModelStatus } from "./voiceApi";
import { classifyTtsError, deriveTtsView, ttsFailureTitle } from "./voiceRules";

type Json = any;

async function readInfo(): Promise<Json> {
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
  const status = useAsyncData<Json>(ttsModelStatus, "tts", { fallback: "读取语音合成模型状态失败", enabled });
  // The version and size only show when this read works; a failure keeps what showed.
  const info = useAsyncData<Json>(readInfo, "tts-info", { enabled });
  const tts = status.data ?? null;
  const [lastError, setLastError] = useState("");
  const cancelRef = useRef(false);
  const [, bump] = useState(0);
  const load = async () => {
    await status.refresh();
    await info.refresh();
  };
  const downloading = tts?.state === "downloading";
  usePoll(downloading, load);

  const latest = useRef(load);
  useEffect(() => {
    latest.current = load;
  });
  useEffect(
    () =>
      onTtsModelFinished(async (p) => {
        if (p?.ok && cancelRef.current) {
          cancelRef.current = false;
          bump((n) => n + 1);
          try {
            await deleteTtsModel();
            toast("已取消下载：模型文件已清理", "success");
          } catch (e) {
            toast("取消后清理失败：" + errorText(e, ""), "error");
          }
        } else if (p?.ok) {
          setLastError("");
          toast("语音合成模型已安装完成", "success");
        } else {
          cancelRef.current = false;
          const err = String(p?.error || "");
          setLastError(err);
          failureToast(err);
        }
        void latest.current();
      }),
    [],
  );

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
  const cancel = async () => {
    if (cancelRef.current) return;
    cancelRef.current = true;
    bump((n) => n + 1);
    try {
      await deleteTtsModel();
      cancelRef.current = false;
      await load();
      toast("已取消下载", "info");
    } catch {
      toast("已取消：这一轮下载会在后台结束，结束后自动删除已下载文件", "info");
    }
    bump((n) => n + 1);
  };
  const remove = async () => {
    try {
      await deleteTtsModel();
      await load();
      toast("语音合成模型已删除，本机合成不可用", "success");
    } catch (e) {
      toast("删除失败：" + errorText(e, ""), "error");
    }
  };

  return {
    tts,
    error: status.error,
    info: info.data ?? null,
    view: deriveTtsView({ status: tts, lastError }),
    cancelling: cancelRef.current,
    start,
    cancel,
    remove,
  };
}

export type TtsModel = ReturnType<typeof useTtsModel>;
