// The state a page controller keeps apart from its views, and the hook the views read it
// with.
import { useSyncExternalStore } from "react";

// A controller's state as the views read it; a change marked to keep is saved before the
// views hear of it.
export class Store<S> {
  protected listeners = new Set<() => void>();
  constructor(public state: S) {}
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  getSnapshot = () => this.state;
  set(patch: Partial<S>, keep = false) {
    this.state = { ...this.state, ...patch };
    if (keep) this.save();
    for (const l of this.listeners) l();
  }
  protected save() {}
}

export function useController<S>(ctl: { subscribe: (fn: () => void) => () => void; getSnapshot: () => S }): S {
  return useSyncExternalStore(ctl.subscribe, ctl.getSnapshot, ctl.getSnapshot);
}
