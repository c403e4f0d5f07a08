// What "我的账号" shows from the server: the bound contacts, the login sessions, the
// security log and whether two-factor protection is bound. A part that fails to load shows
// as empty; the others still show.
import { api } from "../../api/client";
import { useAsyncData } from "../../lib/useAsyncData";

type Json = any;

export interface AccountData {
  info: Json;
  sessions: Json[];
  logs: Json[];
  security: Json;
}

const listOf = (r: Json, field: string): Json[] =>
  Array.isArray(r?.[field]) ? r[field] : Array.isArray(r?.data?.[field]) ? r.data[field] : [];

async function loadAccount(id: string): Promise<AccountData> {
  let info: Json = {};
  try {
    const a = await api.getAccountInfo(id);
    info = a?.data ?? a ?? {};
  } catch {
    info = {};
  }
  const [sessions, logs, security] = await Promise.all([
    api.getLoginSessions(id).then(
      (r: Json) => listOf(r, "sessions"),
      () => [],
    ),
    api.getSecurityLogs(id).then(
      (r: Json) => listOf(r, "logs"),
      () => [],
    ),
    api.getSecurityStatus(id).then(
      (r: Json) => r?.data ?? r,
      () => null,
    ),
  ]);
  return { info, sessions, logs, security };
}

export function useAccountData(id: string) {
  const account = useAsyncData(() => loadAccount(id), id, { enabled: Boolean(id) });
  return {
    info: account.data?.info ?? {},
    sessions: account.data?.sessions ?? [],
    logs: account.data?.logs ?? [],
    security: account.data?.security ?? null,
    reload: account.refresh,
  };
}
