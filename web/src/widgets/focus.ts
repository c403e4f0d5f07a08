// Focus moved by a key the page handles itself (Tab round a dialog, arrows through a menu or
// tabs): the engine counts a script's focus() as a pointer's unless told, and would show no
// ring. `focusVisible` is not in TypeScript's FocusOptions yet.
export function focusByKey(el: HTMLElement | null | undefined) {
  el?.focus({ focusVisible: true } as FocusOptions);
}

// Tab and Shift+Tab. With Shift held, X sends the key as ISO_Left_Tab, which WebKitGTK names
// "Unidentified": only the physical key's code still says Tab.
export function isTabKey(e: Pick<KeyboardEvent, "key" | "code">): boolean {
  return e.key === "Tab" || e.code === "Tab";
}
