// A stand-in shell object for the page's unit tests: records every call and answers
// from a table. Installed on the global object only by the tests themselves.
import contract from "./shell-contract.json";

export type Handler = (args: any) => unknown;

export function installFakeShell(handlers: Record<string, Handler>, label = "main") {
  const calls: { cmd: string; args: any }[] = [];
  const callbacks = new Map<number, (data: any) => void>();
  let next = 1;
  const internals = {
    invoke: async (cmd: string, args: any) => {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    transformCallback: (cb: (data: any) => void) => {
      const id = next++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback: (id: number) => void callbacks.delete(id),
    convertFileSrc: (path: string, scheme = "asset") => `${scheme}://localhost/${encodeURIComponent(path)}`,
    metadata: { currentWindow: { label }, currentWebview: { label } },
  };
  (globalThis as any)[contract.global] = internals;
  return {
    calls,
    callbacks,
    fire(id: number, event: string, payload: unknown) {
      callbacks.get(id)?.({ event, id: 0, payload });
    },
    remove() {
      delete (globalThis as any)[contract.global];
    },
  };
}
