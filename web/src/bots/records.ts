// Checks the page runs on the companion service's answers before it trusts them.
import type { BindingAnswer, BotBinding } from "../api/records";

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export const bindingOf = (answer: BindingAnswer | null | undefined): BotBinding | undefined =>
  answer?.data ?? answer ?? undefined;
