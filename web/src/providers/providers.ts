// Wrappers of the native agent and provider lists, and the main agent's alias.
import { invoke } from "../bridge/shell";

export const mainAgentAlias = "ostrel";

export interface AgentSummary {
  alias: string;
  providerRef?: string;
  name?: string;
  model?: string;
  running?: boolean;
  [extra: string]: unknown;
}
export interface ProviderSummary {
  reference: string;
  alias?: string;
  kind?: string;
  model?: string;
  baseUrl?: string;
  keyHint?: string;
  isDefault?: boolean;
  [extra: string]: unknown;
}

export const agentsList = () => invoke<AgentSummary[]>("agents_list");
export const providersList = () => invoke<ProviderSummary[]>("providers_list");
