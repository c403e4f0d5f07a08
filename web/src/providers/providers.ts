// Wrappers of the native agent and provider lists, and the main agent's alias.
import { invoke } from "../shell/shell";
import type { AgentSummary, ProviderSummary } from "../shell/command-results";
export type { AgentSummary, ProviderSummary };

export const mainAgentAlias = "ostrel";

export const agentsList = () => invoke("agents_list");
export const providersList = () => invoke("providers_list");
