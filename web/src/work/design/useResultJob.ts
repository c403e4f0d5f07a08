// What the result view holds for one job: the thumbnails of its good images, asked once each,
// and keeping the ticked ones; an answer that comes back for a job no longer shown is dropped.
import { useEffect, useRef, useState } from "react";
import { errorText, type WorkApi } from "../client";
import { designOkItems, type CommitResult, type DesignJob } from "./rules";

export function useResultThumbs(api: WorkApi, job: DesignJob) {
  const [thumbs, setThumbs] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  const jobRef = useRef(job.id);
  jobRef.current = job.id;
  useEffect(() => {
    setThumbs({});
    asked.current = new Set();
  }, [job.id]);
  useEffect(() => {
    if (!api.thumb) return;
    const id = job.id;
    let on = true;
    for (const item of designOkItems(job)) {
      const path = item.pendingPath;
      if (!path || asked.current.has(item.id)) continue;
      asked.current.add(item.id);
      api.thumb(path).then(
        (url) => on && jobRef.current === id && setThumbs((t) => ({ ...t, [item.id]: url })),
        () => on && jobRef.current === id && setThumbs((t) => ({ ...t, [item.id]: null })),
      );
    }
    return () => {
      on = false;
    };
  }, [job, api]);
  return thumbs;
}

export function useResultKeep(api: WorkApi, jobId: string) {
  const [committing, setCommitting] = useState(false);
  const [commit, setCommit] = useState<CommitResult | null>(null);
  const [commitError, setCommitError] = useState<string | null>(null);
  const jobRef = useRef(jobId);
  jobRef.current = jobId;
  useEffect(() => {
    setCommitting(false);
    setCommit(null);
    setCommitError(null);
  }, [jobId]);
  const clear = () => {
    setCommit(null);
    setCommitError(null);
  };
  const keep = async (itemIds: string[]) => {
    if (committing) return;
    if (!api.designJobCommit) return setCommitError("这个环境没有接上保留命令。");
    if (!itemIds.length) return;
    const id = jobId;
    setCommitting(true);
    setCommitError(null);
    try {
      const answer = (await api.designJobCommit(id, itemIds)) as CommitResult | null;
      if (jobRef.current === id) setCommit(answer);
    } catch (e) {
      if (jobRef.current === id) setCommitError(errorText(e));
    } finally {
      if (jobRef.current === id) setCommitting(false);
    }
  };
  return { committing, commit, commitError, clear, keep };
}
