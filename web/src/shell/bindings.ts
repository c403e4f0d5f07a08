// The shell facilities the page uses besides HTTP: opener, clipboard and file dialogs.
import { invokePlugin } from "./shell";
import { fromBase64 } from "../lib/base64";

export const openUrl = (url: string, withApp?: string) =>
  invokePlugin("plugin:opener|open_url", { url, with: withApp });
export const revealItemInDir = (paths: string | string[]) =>
  invokePlugin("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(paths) ? paths : [paths] });

export const readText = () => invokePlugin<string>("plugin:clipboard-manager|read_text");

export interface ClipboardImage {
  rid: number;
  size(): Promise<{ width: number; height: number }>;
  rgba(): Promise<Uint8Array>;
  close(): Promise<unknown>;
}

// An image resource of the shell; its RGBA bytes come as base64 text.
export async function readImage(): Promise<ClipboardImage> {
  const rid = await invokePlugin<number>("plugin:clipboard-manager|read_image");
  return {
    rid,
    size: () => invokePlugin("plugin:image|size", { rid }),
    rgba: async () => fromBase64(await invokePlugin<string>("plugin:image|rgba", { rid })),
    close: () => invokePlugin("plugin:resources|close", { rid }),
  };
}

// What a dialog is for: the window gives it its own title, kind and filters, so the page
// never words a dialog or points one at a folder or file of its own.
export type DialogPurpose = "chat_export" | "material_root" | "reference_image" | "product_image";
// Where a dialog may start: a well-known folder, the material root, or the folder last
// chosen for the same purpose (the default when it names none).
export type DialogStart = "desktop" | "documents" | "downloads" | "pictures" | "material_root" | "last";

export interface OpenDialogOptions {
  purpose: DialogPurpose;
  start?: DialogStart;
}

// The path the user picked (an open dialog preselects nothing), or null when cancelled.
export const open = (options: OpenDialogOptions) =>
  invokePlugin<string | null>("plugin:dialog|open", { options: Object.freeze({ ...options }) });

export interface SaveDialogOptions {
  purpose: DialogPurpose;
  start?: DialogStart;
  // A plain file name the dialog suggests; the user may change it.
  suggestedName?: string;
}

// The path the user named in the native save dialog (the page may create that one file),
// or null when the dialog was cancelled.
export const save = (options: SaveDialogOptions) =>
  invokePlugin<string | null>("plugin:dialog|save", { options: Object.freeze({ ...options }) });
