import { invoke } from "../../shell/shell";

export async function testConnection(args: {
  provider: string;
  apiKey: string;
  baseUrl?: string;
  authHeader?: boolean;
}) {
  return invoke("test_ai_connection", {
    provider: args.provider,
    apiKey: args.apiKey,
    ...(args.baseUrl ? { baseUrl: args.baseUrl } : {}),
    ...(args.authHeader !== undefined ? { authHeader: args.authHeader } : {}),
  });
}

export const getVideoConfig = () => invoke("get_video_config");
export const setVideoConfig = (payload: { models: Record<string, unknown>[] }) => invoke("set_video_config", payload);
export const testVideoModel = (provider: string, model: string, apiKey?: string) =>
  invoke("test_video_model", apiKey ? { provider, model, apiKey } : { provider, model });
export const keysStatus = () => invoke("keys_status");
export const keysSet = (capability: string, provider: string, apiKey: string) =>
  invoke("keys_set", { capability, provider, apiKey });
export const keysClear = (capability: string, provider: string) => invoke("keys_clear", { capability, provider });
