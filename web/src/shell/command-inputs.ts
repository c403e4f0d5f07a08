// The records some commands take as one field, spelled as the native side reads them.
// The generated command map names these types; a field the native side reads as
// optional accepts null as well.

type Maybe<T> = T | null | undefined;

export type StringMap = Record<string, string>;

export interface ModelDesc {
  id: string;
  name: string;
  reasoning?: Maybe<boolean>;
  input?: Maybe<string[]>;
  contextWindow?: Maybe<number>;
  maxTokens?: Maybe<number>;
}

export interface WecomAccount {
  accountId: string;
  name: string;
  botId: string;
  secret: string;
  boundBotId?: Maybe<string>;
  boundAgentId?: Maybe<string>;
}

export interface VideoModelInput {
  provider?: string;
  model?: string;
  name?: string;
  apiKey?: string;
}

export interface PindleHttpRequest {
  method: string;
  url: string;
  headers: [string, string][];
  body?: Maybe<number[]>;
}

export interface SessionMessage {
  role: string;
  content: string;
  createdAt: string;
}

export interface SettingsPatch {
  asrMode?: Maybe<string>;
  localModel?: Maybe<string>;
  micDeviceId?: Maybe<string>;
}

export type RefItem =
  { kind: string; id: string; role?: Maybe<string> } | [string, string] | [string, string, Maybe<string>];

export interface WorkJobInput {
  id?: Maybe<string>;
  projectId: string;
  projectName?: Maybe<string>;
  alias: string;
  channelId: string;
  messageId?: Maybe<string>;
  handoverText: string;
}

export interface WorkJobPatch {
  state?: Maybe<string>;
  messageId?: Maybe<string>;
  ticketId?: Maybe<string>;
  channelId?: Maybe<string>;
  error?: Maybe<string>;
}

export interface CreateJobInput {
  projectId?: Maybe<string>;
  category?: Maybe<string>;
  productAssetId?: Maybe<string>;
  productName?: Maybe<string>;
  templateIds?: Maybe<string[]>;
  vars?: Maybe<StringMap>;
  kind?: Maybe<string>;
  scenes?: Maybe<string[]>;
  copyModes?: Maybe<StringMap>;
  extras?: Maybe<StringMap>;
}

export interface DesignSetCreateInput {
  projectId?: Maybe<string>;
  productAssetId: string;
  templateId: string;
  productName?: Maybe<string>;
  scenes?: Maybe<string[]>;
  copyModes?: Maybe<StringMap>;
  styleId?: Maybe<string>;
}

export interface CreateFreeInput {
  projectId?: Maybe<string>;
  category?: Maybe<string>;
  prompt: string;
  count?: Maybe<number>;
  aspect?: Maybe<string>;
  model?: Maybe<string>;
  folder?: Maybe<string>;
  referenceAssetId?: Maybe<string>;
}

export interface CreateTryonInput {
  personAssetId?: Maybe<string>;
  characterId?: Maybe<string>;
  productAssetId: string;
  templateIds?: Maybe<string[]>;
  aspect?: Maybe<string>;
  vars?: Maybe<StringMap>;
  model?: Maybe<string>;
}
