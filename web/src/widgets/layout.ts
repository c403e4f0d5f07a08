// Widths and heights that line the rails, the operation bar and the composer up.
export const RAIL_WIDTH = 268;
export const COMMUNITY_SIDEBAR_WIDTH = 204;
export const OPERATION_BAR_HEIGHT = 56;
export const OPERATION_BAR_WIDTH = 236;
export const OPERATION_BAR_LEFT = (RAIL_WIDTH - OPERATION_BAR_WIDTH) / 2;
export const COMPOSER_BOTTOM_SPACE = 20;
export const RAIL_BOTTOM_SPACE = OPERATION_BAR_HEIGHT + 2 * COMPOSER_BOTTOM_SPACE;
export const WORKBENCH_MAIN_MIN_WIDTH = 470;
export const WORK_RIGHT_PANEL_WIDTH = 260;

export function sidebarColumnWidth(workbenchOpen: boolean, dmMode: boolean): number {
  if (workbenchOpen) return 0;
  return dmMode ? RAIL_WIDTH : COMMUNITY_SIDEBAR_WIDTH;
}

// Where a menu of the given size lands: leftwards or upwards when it would overflow,
// then kept 8 px inside the window.
export function placeMenu(x: number, y: number, w: number, h: number, winW: number, winH: number) {
  const margin = 8;
  let left = x + w + margin > winW ? Math.max(margin, x - w) : x;
  let top = y + h + margin > winH ? y - h : y;
  left = Math.min(Math.max(left, margin), Math.max(margin, winW - w - margin));
  top = Math.min(Math.max(top, margin), Math.max(margin, winH - h - margin));
  return { left, top };
}
