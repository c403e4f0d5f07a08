// The companion service's bot records as the page reads them: every field optional, since
// the page checks each one before it trusts it.
export interface BotRecord {
  bot_id?: string;
  name?: string;
  token?: string;
  avatar?: string | null;
  description?: string | null;
  category?: string | null;
  [extra: string]: unknown;
}

export interface AgentRecord {
  id?: string;
  binding?: { bot_id?: string | number | null } | null;
  [extra: string]: unknown;
}

// One device of the user: its bots, or the agents the service knows on it.
export interface DeviceGroup {
  device_id?: string;
  device_name?: string;
  bots?: BotRecord[];
  agents?: AgentRecord[];
  [extra: string]: unknown;
}

export interface DevicesAnswer {
  devices?: DeviceGroup[];
}

export interface BotBinding {
  bound?: boolean;
  agent_id?: string;
  agent_name?: string;
  [extra: string]: unknown;
}
export type BindingMap = Record<string, BotBinding | undefined>;

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

// The service answers a bot's binding bare or wrapped in `data`.
export type BindingAnswer = BotBinding & { data?: BotBinding };
export const bindingOf = (answer: BindingAnswer | null | undefined): BotBinding | undefined =>
  answer?.data ?? answer ?? undefined;
