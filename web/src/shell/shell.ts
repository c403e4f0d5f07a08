// The page's side of the shell: commands, events and local file URLs. Every
// native call of the page goes through `invoke` here, typed by the command map that is
// generated from the native command table.
import contract from "./shell-contract.json";
import type { CommandArgs, CommandName } from "./commands.gen";
import type { CommandResults } from "./command-results";
import type { CommandAnswers } from "./answers.gen";

export type { CommandArgs, CommandName } from "./commands.gen";

// A command whose fields are all optional may be called without arguments.
// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- `{} extends T`: every field of T is optional
export type ArgsOf<K extends CommandName> = {} extends CommandArgs[K]
  ? [args?: CommandArgs[K]]
  : [args: CommandArgs[K]];
// The native side's declared answer first, then the hand-typed one, else `unknown`.
export type ResultOf<K extends CommandName> = K extends keyof CommandAnswers
  ? CommandAnswers[K]
  : K extends keyof CommandResults
    ? CommandResults[K]
    : unknown;
export type Invoke = <K extends CommandName>(cmd: K, ...args: ArgsOf<K>) => Promise<ResultOf<K>>;

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export interface ShellInternals {
  invoke<T = unknown>(cmd: string, args?: unknown, options?: unknown): Promise<T>;
  transformCallback(callback: (data: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  convertFileSrc(path: string, scheme?: string): string;
  // An answer the page script asked for as the document started, once; undefined after that.
  early?(cmd: string): Promise<unknown> | undefined;
  metadata: { currentWindow: { label: string }; currentWebview: { label: string } };
}

export function shellInternals(): ShellInternals | undefined {
  return (globalThis as unknown as Record<string, ShellInternals | undefined>)[contract.global];
}

// The page runs inside the desktop shell exactly when the shell's object is there.
export function inShell(): boolean {
  return shellInternals() !== undefined;
}

function invokeRaw<T>(cmd: string, args: object): Promise<T> {
  const internals = shellInternals();
  if (!internals) return Promise.reject(`not running inside the desktop shell (${cmd})`);
  return internals.invoke<T>(cmd, args);
}

export const invoke: Invoke = (cmd, ...args) => invokeRaw(cmd, args[0] ?? {});

// The shell's own plugin commands (windows, events, HTTP, dialogs), which the shell's
// modules wrap.
export function invokePlugin<T = unknown>(cmd: `plugin:${string}`, args: object = {}): Promise<T> {
  return invokeRaw<T>(cmd, args);
}

// The seam of a module that also resolves paths through the shell's plugins.
export type InvokeWithPlugins = Invoke & ((cmd: `plugin:${string}`, args?: object) => Promise<unknown>);
export const invokeWithPlugins = ((cmd: string, args?: object) => invokeRaw(cmd, args ?? {})) as InvokeWithPlugins;

// Names the page still sends although the native side serves none of them: the call
// fails and the caller falls back, as it always has.
export type UnservedCommand = "get_os_name" | "clear_agent_sessions";
export function invokeUnserved(cmd: UnservedCommand, args: object = {}): Promise<unknown> {
  return invokeRaw(cmd, args);
}

export function currentLabel(): string {
  return shellInternals()?.metadata.currentWindow.label ?? "main";
}

export function convertFileSrc(path: string, scheme: string = contract.assetScheme): string {
  const internals = shellInternals();
  if (internals) return internals.convertFileSrc(path, scheme);
  return `${scheme}://localhost/${encodeURIComponent(path)}`;
}

function toTarget(target: string | EventTarget | undefined): EventTarget {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
}

export type Unlisten = () => void;

export async function listen<T>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
  options: { target?: string | EventTarget } = {},
): Promise<Unlisten> {
  const internals = shellInternals();
  if (!internals) throw new Error(`not running inside the desktop shell (listen ${event})`);
  const handlerId = internals.transformCallback(handler as (data: never) => void);
  let eventId: number;
  try {
    eventId = await internals.invoke<number>("plugin:event|listen", {
      event,
      target: toTarget(options.target),
      handler: handlerId,
    });
  } catch (e) {
    internals.unregisterCallback(handlerId);
    throw e;
  }
  return () => {
    internals.unregisterCallback(handlerId);
    void internals.invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

export async function once<T>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
  options: { target?: string | EventTarget } = {},
): Promise<Unlisten> {
  // An event may arrive before `listen` answers: the handler then sees no unlisten yet.
  let unlisten: Unlisten | undefined;
  let fired = false;
  // eslint-disable-next-line prefer-const
  unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      unlisten?.();
      handler(e);
    },
    options,
  );
  return unlisten;
}

// Listeners held while their owner lives (an effect, a link): `keep` takes a pending
// listen, `end` ends every one kept, and one whose listen answers after the end is ended
// at once. A listen that fails goes to `failed`.
export function heldListeners(failed: (e: unknown) => void = () => undefined) {
  const offs: Unlisten[] = [];
  let ended = false;
  return {
    keep: (p: Promise<Unlisten>): Promise<void> =>
      p.then((off) => {
        if (ended) off();
        else offs.push(off);
      }, failed),
    end: () => {
      ended = true;
      offs.splice(0).forEach((off) => off());
    },
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invokeRaw("plugin:event|emit", { event, payload });
}

export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  await invokeRaw("plugin:event|emit_to", { target: toTarget(target), event, payload });
}

export type Platform = "windows" | "other";
let platform: Promise<Platform> | undefined;

// Asked once per page life; a failed command decides from the webview's own text.
export function detectPlatform(): Promise<Platform> {
  platform ??= invoke("get_platform").then(
    (answer) => (answer?.platform === "windows" ? "windows" : "other"),
    () => (/windows|win32/i.test(globalThis.navigator?.userAgent ?? "") ? "windows" : "other"),
  );
  return platform;
}

export function forgetPlatformForTests(): void {
  platform = undefined;
}

export { contract };
