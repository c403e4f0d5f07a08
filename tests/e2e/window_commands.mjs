// The page's window commands that the shell refuses while one of the program's dialogs is up,
// read from the shell's own refusal table (`changes_windows` in src/shell/core_facilities.cpp),
// kept to those the permissions catalogue (src/manifest/permissions.json) grants a window: a
// command added to either is tried by the checks without being named in them.
import { readFileSync } from "node:fs";

const source = (path) => readFileSync(new URL(`../../${path}`, import.meta.url), "utf8");

// The facility and command names of the refusal table: its `kWindow` and `kWebview` lists.
export function refusedWhileDialog() {
  const text = source("src/shell/core_facilities.cpp");
  const body = text.slice(text.indexOf("bool changes_windows("));
  const list = (name) => {
    const m = body.match(new RegExp(`${name}\\[\\]\\s*=\\s*\\{([^}]*)\\}`));
    if (!m) throw new Error(`no ${name} list in changes_windows`);
    return [...m[1].replace(/\/\/[^\n]*/g, "").matchAll(/"([a-z_]+)"/g)].map((c) => c[1]);
  };
  return [
    ...list("kWindow").map((command) => ({ facility: "window", command })),
    ...list("kWebview").map((command) => ({ facility: "webview", command })),
  ];
}

// Every `plugin:<facility>|<command>` the catalogue grants the window labelled `label`.
export function grantedTo(label) {
  const { manifests, grants } = JSON.parse(source("src/manifest/permissions.json"));
  const granted = new Set();
  const expand = (permission) => {
    const [, manifest, name] = permission.match(/^(.*):([^:]+)$/) ?? [null, permission, "default"];
    if (name === "default") {
      for (const p of manifests[manifest]?.default ?? []) expand(p.includes(":") ? p : `${manifest}:${p}`);
      return;
    }
    if (!name.startsWith("allow-")) return;
    const command = name.slice("allow-".length).replaceAll("-", "_");
    if (!manifests[manifest]?.commands.includes(command)) return;
    // The core facilities are named without their "core:" in the page's calls.
    granted.add(`plugin:${manifest.replace(/^core:/, "")}|${command}`);
  };
  const matches = (pattern) => new RegExp(`^${pattern.replace(/[.+?^${}()|[\]\\]/g, "\\$&").replaceAll("*", ".*")}$`);
  for (const grant of grants)
    if (grant.windows.some((w) => matches(w).test(label))) grant.permissions.forEach((p) => expand(p));
  return granted;
}

// What a window command answers without changing a window: a question, or the close the page
// may still ask (it takes the dialog with the window). Every other granted window and webview
// command must be refused while a dialog is up, whether or not the refusal table names it.
const ASKS_ONLY =
  /^plugin:(window|webview)\|(is_.*|get_all_.*|inner_.*|outer_.*|current_monitor|primary_monitor|available_monitors|monitor_from_point|cursor_position|scale_factor|title|theme|activity_name|scene_identifier|webview_position|webview_size|close|internal_toggle_devtools)$/;

// What the page in `label` may ask that must be refused while a dialog is up, each with
// arguments the command would act on, `others` naming the options it needs: the granted
// window and webview commands that change a window, and those the refusal table names.
export function windowTries(label, others = {}) {
  const granted = grantedTo(label);
  const table = refusedWhileDialog().map(({ facility, command }) => `plugin:${facility}|${command}`);
  const changing = [...granted].filter((name) => /^plugin:(window|webview)\|/.test(name) && !ASKS_ONLY.test(name));
  return [...new Set([...table.filter((name) => granted.has(name)), ...changing])].map((name) => [
    name,
    others[name] ?? {},
  ]);
}
