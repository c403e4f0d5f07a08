// "派单开工": the job number, the route and model from the project's choice, the text
// (again with the exported reference file when references were cut), then the send.
import type { WorkApi, WorkProject } from "../client";
import { decodeRouteValue, resolveRoute, routeValueOf } from "../rules/video";
import { isJobNo } from "../jobs/rules";
import { buildHandover, type HandoverInput } from "./handover";

export interface PrepareInput {
  api: WorkApi;
  project: WorkProject;
  description: string;
  refs: HandoverInput["refs"];
  alias: string;
  methodologyIndex: HandoverInput["methodologyIndex"];
  style?: { name?: string; prompt_fragment?: string; fragment?: string } | null;
}

export async function prepareHandover({
  api,
  project,
  description,
  refs,
  alias,
  methodologyIndex,
  style,
}: PrepareInput) {
  const fragment = String(style?.prompt_fragment ?? style?.fragment ?? "").trim();
  const chosenStyle = style && fragment ? { name: String(style.name ?? ""), fragment } : undefined;
  if (!api.nextJobId) throw new Error("这个环境没有接上派活号命令");
  const jobId = await api.nextJobId();
  if (!isJobNo(jobId)) throw new Error(`派活号形状不对：${typeof jobId === "string" ? jobId : JSON.stringify(jobId)}`);
  const value = decodeRouteValue(routeValueOf(project));
  const model = value.kind === "model" ? { provider: value.provider, model: value.model } : undefined;
  const explicit = value.kind === "model" ? "video" : value.kind === "route" ? value.route : undefined;
  const r = resolveRoute({ description, refs, explicit });
  const input = {
    project: { id: project.id, name: project.name, format: project.format, absPath: project.absPath },
    description,
    refs,
    alias,
    jobId,
    model,
    route: { route: r.route, reason: r.reason },
    methodologyIndex: methodologyIndex ?? undefined,
    style: chosenStyle,
  };
  let built = buildHandover(input);
  if (built.needsRefsJson && api.exportProjectRefs) {
    const path = (await api.exportProjectRefs(project.id)) as string | { path?: string } | null;
    built = buildHandover({ ...input, refsJsonPath: typeof path === "string" ? path : path?.path });
  }
  void api.updateProject?.(project.id, { assignee: alias })?.catch?.(() => {});
  return { text: built.text, jobId: jobId as string, alias, built };
}
