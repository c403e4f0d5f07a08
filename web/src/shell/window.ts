// Window requests of the page. Each names the window it acts on (the page's own unless
// told otherwise), as the shell contract says.
import { currentLabel, invokePlugin } from "./shell";

const call = (cmd: string, label = currentLabel(), extra: Record<string, unknown> = {}) =>
  invokePlugin(`plugin:window|${cmd}`, { label, ...extra });

export const minimize = (label?: string) => call("minimize", label);
export const unminimize = (label?: string) => call("unminimize", label);
export const toggleMaximize = (label?: string) => call("toggle_maximize", label);
export const setFocus = (label?: string) => call("set_focus", label);
export const closeWindow = (label?: string) => call("close", label);
export const startDragging = (label?: string) => call("start_dragging", label);
export const setTitle = (value: string, label?: string) => call("set_title", label, { value });
export const isMinimized = (label?: string) => call("is_minimized", label) as Promise<boolean>;
export const getAllWindows = () => invokePlugin<string[]>("plugin:window|get_all_windows");

export interface WebviewWindowOptions {
  label: string;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  center?: boolean;
  resizable?: boolean;
  decorations?: boolean;
  focus?: boolean;
  visible?: boolean;
  // A CSS colour the window paints until the page does.
  backgroundColor?: string;
}

export const createWebviewWindow = (options: WebviewWindowOptions) =>
  invokePlugin("plugin:webview|create_webview_window", { options: { ...options } });
