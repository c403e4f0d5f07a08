// A copy of a set with one item added, or removed if it was there: the next state of a
// set of ticked rows.
export function toggled<T>(set: ReadonlySet<T>, item: T): Set<T> {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}
