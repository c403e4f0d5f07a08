// Where the work page was left, kept across restarts of the page.
import { loadWorkNav, NAV_KEY, serializeWorkNav, type WorkNav } from "../rules/nav";

export function readStored(): WorkNav {
  try {
    return loadWorkNav(localStorage.getItem(NAV_KEY));
  } catch {
    return loadWorkNav(null);
  }
}
export function writeStored(nav: WorkNav) {
  try {
    localStorage.setItem(NAV_KEY, serializeWorkNav(nav));
  } catch {
    // navigation is only not remembered
  }
}
