// The channel column's rows, and the moves of channels among them and their categories.
import { isCategory, type Channel, type Server } from "../store/types";

export interface Row {
  type: "group" | "category";
  channel: Channel;
  parentCategory?: string;
}

export function channelRows(server: Server | undefined): Row[] {
  const list = server?.channels ?? [];
  const rows: Row[] = list.filter((c) => !isCategory(c)).map((c) => ({ type: "group" as const, channel: c }));
  for (const cat of list.filter(isCategory)) {
    rows.push({ type: "category", channel: cat });
    for (const c of cat.channels ?? []) rows.push({ type: "group", channel: c, parentCategory: cat.id });
  }
  return rows;
}

// Moves the dragged channel to the drop target's index among channel rows, then regroups:
// each channel keeps its category, top-level channels stay on top, categories keep order.
export function reorderChannels(server: Server, draggedId: string, targetId: string): Channel[] | null {
  if (draggedId === targetId) return null;
  const rows = channelRows(server).filter((r) => r.type === "group");
  const from = rows.findIndex((r) => r.channel.id === draggedId);
  const to = rows.findIndex((r) => r.channel.id === targetId);
  if (from < 0 || to < 0) return null;
  const moved = [...rows];
  const [row] = moved.splice(from, 1);
  moved.splice(to, 0, row);
  const list = server.channels ?? [];
  const top = moved.filter((r) => !r.parentCategory).map((r) => r.channel);
  const cats = list
    .filter(isCategory)
    .map((cat) => ({ ...cat, channels: moved.filter((r) => r.parentCategory === cat.id).map((r) => r.channel) }));
  return [...top, ...cats];
}

export function moveToCategory(channels: Channel[], channelId: string, categoryId: string | null): Channel[] {
  let taken: Channel | null = null;
  const strip = (list: Channel[]): Channel[] =>
    list.flatMap((c) => {
      if (c.id === channelId && !isCategory(c)) {
        taken = c;
        return [];
      }
      return c.channels ? [{ ...c, channels: strip(c.channels) }] : [c];
    });
  const rest = strip(channels);
  if (!taken) return channels;
  const moved = { ...(taken as Channel), category_id: categoryId };
  const target = categoryId ? rest.find((c) => c.id === categoryId && isCategory(c)) : undefined;
  if (!target) return [...rest, moved];
  return rest.map((c) => (c === target ? { ...c, channels: [...(c.channels ?? []), moved] } : c));
}
