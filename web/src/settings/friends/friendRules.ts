// Friend and staff rows as the sections show them.
import type { FriendRecord, StaffRecord, UserSummary } from "../../api/records";

type Listed<K extends string> = Partial<Record<K, unknown>> | unknown[] | null | undefined;

export interface Friend {
  id: string;
  userId: string;
  friendshipId: string;
  username: string;
  avatar?: string;
  isOnline: boolean;
}
export interface Blocked {
  id: string;
  username: string;
  avatar?: string;
  isOnline: false;
}
export interface Staff {
  id: string;
  username: string;
  avatar?: string;
  memberType: string;
  onlineStatus: string;
}

const s = (v: unknown) => (v === undefined || v === null ? "" : String(v));

export function shapeFriends(list: (FriendRecord | null | undefined)[]): Friend[] {
  const seen = new Set<string>();
  const out: Friend[] = [];
  for (const f of list ?? []) {
    const key = [f?.user?.id, f?.friendship_id, f?.id, f?.userId].map(s).find(Boolean);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    const uid = s(f?.user?.id) || s(f?.friendship_id);
    out.push({
      id: uid,
      userId: uid,
      friendshipId: s(f?.friendship_id),
      username: f?.user?.username || "Unknown",
      avatar: f?.user?.avatar || undefined,
      isOnline: f?.user?.online_status === "online",
    });
  }
  return out;
}

export const shapeBlocked = (list: Listed<"data">): Blocked[] =>
  (Array.isArray(list) ? list : Array.isArray(list?.data) ? list.data : []).map(
    (b: UserSummary | null | undefined) => ({
      id: s(b?.id),
      username: b?.username || "Unknown",
      avatar: b?.avatar || undefined,
      isOnline: false as const,
    }),
  );

export function shapeStaff(list: Listed<"data" | "staff">): Staff[] {
  const rows = Array.isArray(list)
    ? list
    : Array.isArray(list?.data)
      ? list.data
      : Array.isArray(list?.staff)
        ? list.staff
        : [];
  return rows.map((m: StaffRecord | null | undefined) => {
    const id = s(m?.bot_id);
    return {
      id,
      username: m?.bot_name || `客服${id.slice(-2)}`,
      avatar: m?.avatar_url || undefined,
      memberType: m?.member_type || "bot",
      onlineStatus: m?.online_status || "offline",
    };
  });
}

export function matchesQuery(q: string, name: string, id: string) {
  const t = q.trim().toLowerCase();
  return !t || name.toLowerCase().includes(t) || id.toLowerCase().includes(t);
}

export const initialOf = (name: string | undefined) => name?.trim().charAt(0).toUpperCase() || "?";
