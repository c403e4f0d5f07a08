// A click handler for an element that also has a context menu. WebKitGTK ends a right-button
// press with a click as well, so without this a right click would both open the menu and do
// the element's own action (a dialog opening behind the menu).
export function primaryClick<E extends { button: number }>(act: (e: E) => void): (e: E) => void {
  return (e) => {
    if (e.button === 0) act(e);
  };
}
