// What "我的账号" shows from the server: the bound contacts, the login sessions, the
// security log and whether two-factor protection is bound. A part that fails to load shows
// as empty; the others still show.
import { api } from "../../api/client";
import { useAsyncData } from "../../lib/useAsyncData";

import type { AccountInfo, LoginSession, SecurityLog, SecurityStatus } from "../../api/records";

export interface AccountData {
  info: AccountInfo;
  sessions: LoginSession[];
  logs: SecurityLog[];
  security: SecurityStatus | null;
}

// The service answers each list bare under its field or wrapped in `data`.
function listOf<T>(direct: T[] | undefined, inner: T[] | undefined): T[] {
  if (Array.isArray(direct)) return direct;
  return Array.isArray(inner) ? inner : [];
}

async function loadAccount(id: string): Promise<AccountData> {
  let info: AccountInfo = {};
  try {
    const a = await api.getAccountInfo(id);
    info = a?.data ?? a ?? {};
  } catch {
    info = {};
  }
  const [sessions, logs, security] = await Promise.all([
    api.getLoginSessions(id).then(
      (r): LoginSession[] => listOf(r?.sessions, r?.data?.sessions),
      () => [],
    ),
    api.getSecurityLogs(id).then(
      (r): SecurityLog[] => listOf(r?.logs, r?.data?.logs),
      () => [],
    ),
    api.getSecurityStatus(id).then(
      (r): SecurityStatus | null => r?.data ?? r ?? null,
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
