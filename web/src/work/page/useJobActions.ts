// What the outputs column does with a job: send it again, open its agent's chat, force
// its ticket to stop, or drop it from the list.
import { useState } from "react";
import { useStore } from "../../store/store";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import { ticketForceCancel } from "../../workbench/tickets";
import { errorText, type WorkApi } from "../client";
import type { Ticket } from "../../workbench/tickets";
import { resolveDmFor } from "../jobs/delivery";
import type { Job } from "../jobs/rules";
import type { useJobTracking } from "./tracking";

export function useJobActions(api: WorkApi, tracking: ReturnType<typeof useJobTracking>) {
  const [retryingId, setRetryingId] = useState<string | null>(null);

  const retry = async (j: Job) => {
    if (retryingId) return;
    setRetryingId(j.id);
    try {
      await tracking.list.sendOne({
        jobId: j.id,
        alias: j.alias,
        text: j.handoverText,
        projectId: j.projectId,
        projectName: j.projectName ?? "",
        createdAt: j.createdAt,
      });
    } finally {
      setRetryingId(null);
    }
  };
  const openJob = async (j: Job) => {
    let channel = j.channelId;
    if (!channel) {
      const r = await resolveDmFor(j.alias);
      if (!r.ok) return toast(r.error || "打不开私聊", "error");
      channel = r.channelId;
    }
    useStore.getState().openWorkbench(channel);
    useStore.getState().setDmMode(true);
  };
  const force = async (_job: Job, ticket: Ticket | undefined) => {
    if (!ticket) return;
    const ok = await showConfirm({
      title: "强制中止",
      message: "强制中止会停掉工人这一轮，已消耗的算力不退。继续？",
      confirmText: "强制中止",
      danger: true,
    });
    if (!ok) return;
    try {
      const r = await ticketForceCancel(String(ticket.id));
      toast(r?.warning ? `已中止，但打断那一轮失败：${r.warning}` : "已强制中止", r?.warning ? "info" : "success", {
        durationMs: 3000,
      });
      void tracking.reloadTickets();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };
  const dismiss = async (j: Job) => {
    try {
      await api.deleteJob!(j.id);
      tracking.list.set(tracking.list.jobs.filter((x) => x.id !== j.id));
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  return {
    retryingId,
    onRetry: (j: Job) => void retry(j),
    onOpenJob: (j: Job) => void openJob(j),
    onCancel: (j: Job, t: Ticket | undefined) => void force(j, t),
    onDismiss: (j: Job) => void dismiss(j),
  };
}
