import { invoke } from "../../bridge/shell";

export async function testConnection(args: { provider: string; apiKey: string; baseUrl?: string; authHeader?: boolean }) {
  const payload: Record<string, unknown> = { provider: args.provider, apiKey: args.apiKey };
  if (args.baseUrl) payload.baseUrl = args.baseUrl;
  if (args.authHeader !== undefined) payload.authHeader = args.authHeader;
  return invoke("test_ai_connection", payload);
}

export const getVideoConfig = () => invoke<any>("get_video_config");
export const setVideoConfig = (payload: { models: Record<string, unknown>[] }) => invoke("set_video_config", payload);
export const testVideoModel = (provider: string, model: string, apiKey?: string) =>
  invoke("test_video_model", apiKey ? { provider, model, apiKey } : { provider, model });
export const keysStatus = () => invoke<any>("keys_status");
export const keysSet = (capability: string, provider: string, apiKey: string) => invoke("keys_set", { capability, provider, apiKey });
export const keysClear = (capability: string, provider: string) => invoke("keys_clear", { capability, provider });
