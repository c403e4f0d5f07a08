// An object made once for each value of `key` (a controller for one client, one set, one
// scope), from the props as they are when it is made. Unlike a memo, it is kept for as long
// as the key stays: React may drop a memo's value and make it again, which would lose a
// controller's state.
import { useState } from "react";

export function useMadeFor<T>(key: readonly unknown[], make: () => T): T {
  const [held, setHeld] = useState(() => ({ key, value: make() }));
  if (held.key.length === key.length && held.key.every((k, i) => Object.is(k, key[i]))) return held.value;
  const value = make();
  setHeld({ key, value });
  return value;
}
