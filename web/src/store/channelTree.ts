// Lookups over the servers' channel trees.
import { isCategory, type Channel, type Server } from "./types";

// The name of a channel (never a category) anywhere in the trees.
export function channelName(servers: Server[], id: string | null): string | null {
  if (!id) return null;
  const walk = (list: Channel[] | undefined): string | null => {
    for (const c of list ?? []) {
      if (c.id === id && !isCategory(c)) return c.name;
      const inner = walk(c.channels);
      if (inner) return inner;
    }
    return null;
  };
  for (const s of servers) {
    const found = walk(s.channels);
    if (found) return found;
  }
  return null;
}

// A channel or category by its id, at any depth of one server's tree.
export function findChannel(list: Channel[], id: string): Channel | undefined {
  for (const c of list) {
    if (c.id === id) return c;
    const inner = c.channels && findChannel(c.channels, id);
    if (inner) return inner;
  }
}
