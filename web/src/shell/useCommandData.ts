// A command's answer as component state: loaded when the component shows and whenever the
// command's fields change, with its loading and failure state and a way to load it again.
import { useAsyncData, type AsyncData, type AsyncDataOptions } from "../lib/useAsyncData";
import { invoke as shellInvoke, type CommandArgs, type CommandName, type Invoke, type ResultOf } from "./shell";

export interface CommandDataOptions extends AsyncDataOptions {
  invoke?: Invoke;
}

// `args` of null waits: nothing runs until the fields are known.
export function useCommandData<K extends CommandName>(
  cmd: K,
  args: CommandArgs[K] | null,
  { invoke = shellInvoke, enabled = true, ...rest }: CommandDataOptions = {},
): AsyncData<ResultOf<K>> {
  const call = invoke as (cmd: K, args: CommandArgs[K]) => Promise<ResultOf<K>>;
  return useAsyncData(() => call(cmd, args as CommandArgs[K]), `${cmd} ${JSON.stringify(args)}`, {
    ...rest,
    enabled: enabled && args !== null,
  });
}
