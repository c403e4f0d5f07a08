// Files dropped on the window become the composer's attachments: from the shell's drop
// events (by path, read through the shell), or the page's own drag and drop outside it.
import { useEffect, useRef, useState, type RefObject } from "react";
import { fromBase64 } from "../lib/base64";
import { inShell, invoke, listen } from "../shell/shell";
import { MAX_PENDING_FILES, useStore } from "../store/store";
import { toast } from "../widgets/toast";
import { baseName, DROP_REPEAT_MS, guessMime, MAX_FILE_BYTES, planAddFiles, planDrop, repairName } from "./composer";
import type { Chip } from "./ComposerChips";

export const newChipId = () =>
  typeof globalThis.crypto?.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now()}-${Math.random().toString(36).slice(2)}`;

export function addFiles(channelId: string | null, files: File[]) {
  if (!channelId || files.length === 0) return;
  const st = useStore.getState();
  const pending = (st.pendingFiles[channelId] ?? []) as Chip[];
  const { accept, toasts } = planAddFiles(files, pending);
  toasts.forEach((t) => toast(t));
  for (const file of accept) {
    st.addPendingFile(channelId, {
      id: newChipId(),
      file,
      previewUrl: URL.createObjectURL(file),
      isImage: file.type.startsWith("image/"),
      status: "pending",
      displayName: repairName(file.name),
    } as Chip);
  }
}

async function takeDroppedPaths(ch: string | null, paths: string[], sizes: number[] | undefined) {
  if (!ch) return;
  const { read, skipped } = planDrop(paths, sizes);
  const files: File[] = [];
  const waiting = (useStore.getState().pendingFiles[ch] ?? []) as Chip[];
  // Refused as a whole (a voice note waits, or no place is free): nothing is read.
  const refusal = planAddFiles([{ name: "", size: 0 }], waiting).toasts;
  if (refusal.length) return refusal.forEach((t) => toast(t));
  const held = waiting.length;
  // Only as many reads as there are free places (the rest would be refused anyway).
  const free = Math.max(0, MAX_PENDING_FILES - held);
  for (const p of read.slice(0, free)) {
    try {
      const b64 = await invoke("read_file_base64", { path: p });
      const name = baseName(p);
      files.push(new File([fromBase64(b64) as BlobPart], name, { type: guessMime(name) }));
    } catch (e) {
      console.warn("[MessageInput] 读取拖入文件失败:", p, e);
    }
  }
  const big = skipped.map((name) => ({ name, size: MAX_FILE_BYTES + 1 }) as unknown as File);
  const extra = read.slice(free).map((p) => ({ name: baseName(p), size: 0 }) as unknown as File);
  const plan = planAddFiles([...files, ...big, ...extra], (useStore.getState().pendingFiles[ch] ?? []) as Chip[]);
  plan.toasts.forEach((t) => toast(t));
  addFiles(
    ch,
    plan.accept.filter((f) => files.includes(f)),
  );
}

// Whether a drag is over the window. A path above 10 MiB (by the event's size) is never read.
export function useComposerDrops(channelRef: RefObject<string | null>): boolean {
  const [dropping, setDropping] = useState(false);
  const lastDrop = useRef<{ key: string; at: number }>({ key: "", at: 0 });
  useEffect(() => {
    const un: (() => void)[] = [];
    let live = true;
    const track = (p: Promise<() => void>) =>
      p.then(
        (u) => (live ? un.push(u) : u()),
        () => undefined,
      );
    track(listen("shell://drag-enter", () => setDropping(true)));
    track(listen("shell://drag-leave", () => setDropping(false)));
    track(
      listen<{ paths?: string[]; sizes?: number[] }>("shell://drag-drop", (e) => {
        setDropping(false);
        const paths = e.payload?.paths ?? [];
        const key = paths.join("\n");
        const now = Date.now();
        if (key === lastDrop.current.key && now - lastDrop.current.at < DROP_REPEAT_MS) return;
        lastDrop.current = { key, at: now };
        void takeDroppedPaths(channelRef.current, paths, e.payload?.sizes);
      }),
    );
    // Without the shell's drop events the window's own drag and drop does the same.
    if (!inShell()) {
      const wanted = (e: DragEvent) =>
        [...(e.dataTransfer?.types ?? [])].some((t) => t === "Files" || t === "text/uri-list");
      const over = (e: DragEvent) => {
        if (!wanted(e)) return;
        e.preventDefault();
        setDropping(true);
      };
      const drop = (e: DragEvent) => {
        if (!wanted(e)) return;
        e.preventDefault();
        setDropping(false);
        addFiles(channelRef.current, [...(e.dataTransfer?.files ?? [])]);
      };
      const leave = () => setDropping(false);
      window.addEventListener("dragover", over);
      window.addEventListener("drop", drop);
      window.addEventListener("dragleave", leave);
      un.push(() => {
        window.removeEventListener("dragover", over);
        window.removeEventListener("drop", drop);
        window.removeEventListener("dragleave", leave);
      });
    }
    return () => {
      live = false;
      un.forEach((u) => u());
    };
  }, [channelRef]);
  return dropping;
}
