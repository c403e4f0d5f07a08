// A speech download's cancel and delete, and the end of its round. The backend cannot stop a
// download, so a cancel during one waits for the round to end and deletes what it left.
import { useEffect, useRef, useState, useEffectEvent } from "react";
import { errorText } from "../../auth/login";
import { toast } from "../../widgets/toast";
import type { DownloadFinished } from "./voiceApi";

export function useDownloadCancel({
  onFinished,
  deleteFiles,
  files,
  load,
  onEnd,
  onSettled,
  onCancelled,
  removed,
  removeFailed,
}: {
  onFinished: (cb: (p: DownloadFinished | null) => void) => () => void;
  deleteFiles: () => Promise<unknown>;
  // Named in the toast after a cancelled round's files are cleaned.
  files: string;
  load: () => Promise<unknown>;
  // A round that ended other than a cancelled one that completed (whose files are cleaned here).
  onEnd: (p: DownloadFinished | null, cancelled: boolean) => void;
  // After every round's end, once the state is being read again.
  onSettled?: () => void;
  onCancelled?: () => void;
  removed: string;
  removeFailed: string;
}) {
  const cancelRef = useRef(false);
  const [, bump] = useState(0);
  // A round's end is handled with the handlers of the render it arrives in.
  const finished = useEffectEvent(async (p: DownloadFinished | null) => {
    const cancelled = cancelRef.current;
    if (cancelled) {
      cancelRef.current = false;
      bump((n) => n + 1);
    }
    if (cancelled && p?.ok) {
      try {
        await deleteFiles();
        toast(`已取消下载：${files}文件已清理`, "success");
      } catch (e) {
        toast("取消后清理失败：" + errorText(e, ""), "error");
      }
    } else onEnd(p, cancelled);
    void load();
    onSettled?.();
  });
  // One subscription per event source; the sources are module functions, so one for the
  // hook's whole life.
  useEffect(() => onFinished((p) => void finished(p)), [onFinished]);

  const cancel = async () => {
    if (cancelRef.current) return;
    cancelRef.current = true;
    bump((n) => n + 1);
    try {
      await deleteFiles();
      cancelRef.current = false;
      onCancelled?.();
      await load();
      toast("已取消下载", "info");
    } catch {
      toast("已取消：这一轮下载会在后台结束，结束后自动删除已下载文件", "info");
    }
    bump((n) => n + 1);
  };
  const remove = async () => {
    try {
      await deleteFiles();
      await load();
      toast(removed, "success");
    } catch (e) {
      toast(removeFailed + errorText(e, ""), "error");
    }
  };

  return { cancelling: cancelRef.current, cancel, remove };
}
