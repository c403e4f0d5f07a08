// The agent and provider lists of the local gateway, and the main agent's alias.
import { invoke } from "../bridge/shell";

export const mainAgentAlias = "ostrel";

export const agentsList = <T = any[]>() => invoke<T>("agents_list");
export const providersList = <T = any[]>() => invoke<T>("providers_list");
