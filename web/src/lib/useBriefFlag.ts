// A flag that turns itself off `ms` after it was turned on: a "saved" mark shown a moment.
import { useEffect, useState } from "react";

export function useBriefFlag(ms: number): [boolean, (on: boolean) => void] {
  const [on, setOn] = useState(false);
  useEffect(() => {
    if (!on) return;
    const t = setTimeout(() => setOn(false), ms);
    return () => clearTimeout(t);
  }, [on, ms]);
  return [on, setOn];
}
