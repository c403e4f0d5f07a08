// The project's finished videos as the last scan of its output/ folder found them: scanned
// when the project opens and whenever one of its jobs moves on; an older scan's answer never
// replaces a newer one's.
import { useEffect, useMemo, useRef, useState, useEffectEvent } from "react";
import { errorText, type WorkApi, type WorkProject } from "../client";
import type { Job } from "../jobs/rules";
import { createScanSequence, sortOutputs, type Output } from "./rules";

export function useOutputScan({
  api,
  project,
  jobs,
  onScanned,
  showToast,
}: {
  api: WorkApi;
  project: WorkProject | null;
  jobs: Job[];
  // Each scan's list, as it is taken in.
  onScanned: (list: Output[]) => void;
  showToast: (t: string, type?: "error" | "success" | "info") => void;
}) {
  const [outputs, setOutputs] = useState<Output[]>([]);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState("");
  const seq = useMemo(createScanSequence, []);

  const scan = async (loud: boolean) => {
    if (!project || !api.scanProjectOutputs) return;
    const n = seq.next();
    setScanning(true);
    try {
      const r = (await api.scanProjectOutputs(project.id)) as { outputs?: unknown; added?: unknown } | null;
      if (!seq.isCurrent(n)) return;
      const list = sortOutputs(Array.isArray(r?.outputs) ? r.outputs : []);
      setOutputs(list);
      onScanned(list);
      setScanError("");
      if (loud && Number(r?.added) > 0) showToast(`发现 ${r?.added} 个新成品`, "success");
    } catch (e) {
      if (seq.isCurrent(n)) setScanError(errorText(e));
    } finally {
      if (seq.isCurrent(n)) setScanning(false);
    }
  };
  // Scans started by a change below use the project and handlers of the render they run in.
  const scanQuietly = useEffectEvent(() => void scan(false));
  const projectId = project?.id;
  useEffect(() => {
    setOutputs([]);
    setScanError("");
    scanQuietly();
  }, [projectId]);
  const signature = jobs.map((j) => `${j.id}:${j.state}:${j.ticketId ?? ""}`).join("|");
  const hasJobs = jobs.length > 0;
  const firstSig = useRef(true);
  useEffect(() => {
    if (firstSig.current) {
      firstSig.current = false;
      return;
    }
    if (hasJobs) scanQuietly();
  }, [signature, hasJobs]);

  return { outputs, scanning, scanError, scan };
}
