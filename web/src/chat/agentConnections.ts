// Agent connections of the page. (Only the names stopping work needs.)
import { invoke } from "../bridge/shell";

const sessions = new Map<string, string>();

export function agentOfSession(sessionId: string): string | null {
  for (const [alias, s] of sessions) if (s === sessionId) return alias;
  return null;
}

export async function abortAgent(alias: string): Promise<{ status?: string } | null> {
  const serverSessionId = sessions.get(alias);
  if (!serverSessionId) return null;
  return invoke("bq_abort", { agent: alias, serverSessionId });
}
