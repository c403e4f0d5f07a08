// The pure parts of the friend, device, avatar and member pickers: who a friend entry is,
// how bot devices group, how the shared avatar pictures sort.
import type { BotDevice, FriendRecord, MembersCheck } from "../api/records";

export interface FriendRow {
  id: string;
  name: string;
  avatar?: string;
}

export function friendRows(list: FriendRecord[]): FriendRow[] {
  const seen = new Set<string>();
  const out: FriendRow[] = [];
  for (const f of list ?? []) {
    const raw = [f?.user?.id, f?.friendship_id, f?.id, f?.userId].find(
      (v) => v !== undefined && v !== null && String(v) !== "",
    );
    if (raw === undefined) continue;
    const id = String(raw);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: f?.user?.username || f?.username || "Unknown", avatar: f?.user?.avatar ?? f?.avatar });
  }
  return out;
}

export interface DeviceGroup {
  deviceId: string;
  name: string;
  status: string;
  local: boolean;
  bots: { bot_id: string; name: string; avatar_url?: string }[];
}

export function deviceGroups(devices: BotDevice[], machineHash: string | null | undefined): DeviceGroup[] {
  const groups = (devices ?? []).map((d) => ({
    deviceId: String(d?.device_id ?? ""),
    name: d?.device_name || "未命名设备",
    status: d?.machine_status || "unknown",
    local: Boolean(machineHash) && String(d?.device_id) === machineHash,
    bots: (Array.isArray(d?.bots) ? d.bots : []).map((b) => ({
      bot_id: String(b.bot_id),
      name: b.name,
      avatar_url: b.avatar_url,
    })),
  }));
  return [...groups.filter((g) => g.local), ...groups.filter((g) => !g.local)];
}

// Members first, then by name; a case-insensitive substring filter.
export function sortFriends(rows: FriendRow[], members: Set<string>, query: string): FriendRow[] {
  const q = query.trim().toLowerCase();
  return rows
    .filter((r) => !q || r.name.toLowerCase().includes(q))
    .sort((a, b) => Number(members.has(b.id)) - Number(members.has(a.id)) || a.name.localeCompare(b.name));
}

export function sortTeamAvatars(list: { filename: string; url: string }[], base: string) {
  const number = (f: string) => Number(f.replace(/\.[^.]*$/, ""));
  return [...(list ?? [])]
    .sort((a, b) => number(a.filename) - number(b.filename))
    .map((a) => ({
      ...a,
      url: /^https?:/.test(a.url) ? a.url : base.replace(/\/+$/, "") + (a.url.startsWith("/") ? a.url : `/${a.url}`),
    }));
}

// The ids already in the channel from a membership check: a list of ids, or a map from id
// to whether it is in.
export function checkedIds(answer: MembersCheck | null | undefined): Set<string> {
  const checked = answer?.checked;
  if (Array.isArray(checked)) return new Set(checked.map(String));
  if (checked && typeof checked === "object")
    return new Set(
      Object.entries(checked)
        .filter(([, v]) => v === true)
        .map(([k]) => k),
    );
  return new Set();
}
