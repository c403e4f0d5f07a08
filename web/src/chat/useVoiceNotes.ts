// Voice notes in the composer: recording one into an attachment, and turning a recorded
// note into text at the caret (with an undo that brings the note back).
import { useRef, useState, type RefObject } from "react";
import { errorText } from "../lib/errorText";
import { MAX_PENDING_FILES, useStore } from "../store/store";
import { showConfirm } from "../widgets/confirm";
import { toast } from "../widgets/toast";
import { voiceProblem } from "./composer";
import type { Chip } from "./ComposerChips";
import { insertAtCaret } from "./editorDom";
import { newChipId } from "./useComposerDrops";
import { useVoiceRecorder } from "./useVoiceRecorder";
import { formatVoiceDuration, transcribeVoiceFile, voiceModelStatus, type RecordingResult } from "./voice";

const VOICE_MODEL = "sensevoice-small-int8";

export function useVoiceNotes({
  channelRef,
  pending,
  editor,
  saveDraft,
}: {
  channelRef: RefObject<string | null>;
  pending: Chip[];
  editor: RefObject<HTMLDivElement | null>;
  saveDraft(): void;
}) {
  const [transcribing, setTranscribing] = useState<string | null>(null);
  const firstRecording = useRef(true);

  const onCapture = (r: RecordingResult) => {
    const ch = channelRef.current;
    if (!ch) return;
    const problem = voiceProblem((useStore.getState().pendingFiles[ch] ?? []) as Chip[], r.durationMs);
    if (problem) return toast(problem);
    const ext =
      r.ext ||
      (r.mime.includes("ogg") ? "ogg" : r.mime.includes("wav") ? "wav" : r.mime.includes("mp4") ? "m4a" : "webm");
    const duration = formatVoiceDuration(r.durationMs);
    const file = new File([r.blob], `语音-${duration.replace(":", "")}.${ext}`, { type: r.mime });
    useStore.getState().addPendingFile(ch, {
      id: newChipId(),
      file,
      previewUrl: URL.createObjectURL(file),
      status: "pending",
      kind: "voice",
      durationMs: r.durationMs,
      displayName: `语音 ${duration}`,
    } as Chip);
  };
  const recorder = useVoiceRecorder({ onCapture });

  const startRecording = () => {
    if (!channelRef.current) return;
    const problem = voiceProblem(pending);
    if (problem) return toast(problem);
    if (firstRecording.current) {
      firstRecording.current = false;
      voiceModelStatus(VOICE_MODEL).then(
        (s) =>
          s?.state !== "installed" &&
          toast("录音可以正常用；想把它转成文字，需要先在设置里安装语音识别模型", "info", {
            durationMs: 8000,
            action: { label: "去设置", onClick: () => useStore.getState().setUserSettingsOpen(true, "voice") },
          }),
        () => undefined,
      );
    }
    recorder.start().catch((e) => toast(`无法录音：${errorText(e)}`));
  };

  const transcribeChip = async (chip: Chip) => {
    if (transcribing || !channelRef.current) return;
    let status: { state?: string; sizeLabel?: string };
    try {
      status = await voiceModelStatus(VOICE_MODEL);
    } catch (e) {
      return toast(errorText(e) ? `无法检查语音识别模型：${errorText(e)}` : "当前环境不支持本机转写");
    }
    if (status?.state !== "installed") {
      const go = await showConfirm({
        title: "需要语音识别模型",
        message: `转文字需要下载语音识别模型（${status?.sizeLabel || "约 239MB"}），现在去安装？\n录音和发送都不受影响，不装也能照常发语音。装好后再点一次「文」即可。`,
        confirmText: "去设置",
      });
      if (go) useStore.getState().setUserSettingsOpen(true, "voice");
      return;
    }
    setTranscribing(chip.id);
    let reason = "";
    const result = await transcribeVoiceFile(chip.file, {
      label: chip.displayName,
      durationMs: chip.durationMs,
      onError: (e) => (reason = errorText(e)),
    });
    setTranscribing(null);
    const ch = channelRef.current;
    if (!ch || !((useStore.getState().pendingFiles[ch] ?? []) as Chip[]).some((c) => c.id === chip.id)) return;
    const text = result?.text?.trim();
    if (!text) return toast(result === null && reason ? `识别失败：${reason || "未知原因"}` : "没有识别到语音内容");
    if (!editor.current) return toast("输入框不可用，文字没插进去（语音已保留）");
    const node = document.createTextNode(text);
    insertAtCaret(editor.current, node);
    saveDraft();
    useStore.getState().removePendingFile(ch, chip.id);
    toast("已转成文字", "success", {
      durationMs: 8000,
      action: {
        label: "撤销",
        onClick: () => {
          const held = (useStore.getState().pendingFiles[ch] ?? []) as Chip[];
          if (held.length >= MAX_PENDING_FILES || held.some((c) => c.kind !== "voice"))
            return toast("语音没能恢复（附件已满或已发出），文字请手动删除");
          const gone = !node.isConnected;
          node.remove();
          saveDraft();
          useStore.getState().addPendingFile(ch, { ...chip, previewUrl: URL.createObjectURL(chip.file) });
          if (gone) toast("语音已恢复；插入的文字请自行删除", "info");
        },
      },
    });
  };

  return { recorder, transcribing, startRecording, transcribeChip };
}
