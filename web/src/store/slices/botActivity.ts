import type { Slice } from "./slice";

// What the bots are doing in each channel, and each channel's rules for them.
export interface BotActivitySlice {
  botThinkingChannels: Record<string, boolean>;
  botThinkingBots: Record<string, string[]>;
  botSessionMap: Record<string, unknown>;
  botRunMap: Record<string, unknown>;
  channelEventFeedbacks: Record<string, number>;
  channelBotRules: Record<string, Record<string, unknown>>;
  setBotThinking(channelId: string, on: boolean): void;
  setBotThinkingBots(channelId: string, ids: string[]): void;
  removeBotThinking(channelId: string, botId: string): void;
  removeBotSessions(ids: string[]): void;
  addChannelEventFeedback(channelId: string): void;
  resetChannelEventFeedback(channelId: string): void;
  clearChannelEventFeedback(channelId: string): void;
  setChannelBotRule(channelId: string, patch: Record<string, unknown>): void;
}

export const createBotActivitySlice: Slice<BotActivitySlice> = (set) => ({
  botThinkingChannels: {},
  botThinkingBots: {},
  botSessionMap: {},
  botRunMap: {},
  channelEventFeedbacks: {},
  channelBotRules: {},
  setBotThinking: (channelId, on) =>
    set((st) => ({ botThinkingChannels: { ...st.botThinkingChannels, [channelId]: on } })),
  setBotThinkingBots: (channelId, ids) =>
    set((st) => ({ botThinkingBots: { ...st.botThinkingBots, [channelId]: ids } })),
  removeBotThinking: (channelId, botId) =>
    set((st) => {
      const left = (st.botThinkingBots[channelId] ?? []).filter((b) => b !== botId);
      const next = { ...st.botThinkingBots };
      if (left.length) next[channelId] = left;
      else delete next[channelId];
      return { botThinkingBots: next };
    }),
  removeBotSessions: (ids) =>
    set((st) => {
      const sessions = { ...st.botSessionMap };
      const runs = { ...st.botRunMap };
      for (const id of ids) {
        delete sessions[id];
        delete runs[id];
      }
      return { botSessionMap: sessions, botRunMap: runs };
    }),
  addChannelEventFeedback: (channelId) =>
    set((st) => {
      if (!st.botThinkingChannels[channelId] && !(st.botThinkingBots[channelId]?.length ?? 0)) return {};
      return {
        channelEventFeedbacks: {
          ...st.channelEventFeedbacks,
          [channelId]: (st.channelEventFeedbacks[channelId] ?? 0) + 1,
        },
      };
    }),
  resetChannelEventFeedback: (channelId) =>
    set((st) => ({ channelEventFeedbacks: { ...st.channelEventFeedbacks, [channelId]: 0 } })),
  clearChannelEventFeedback: (channelId) =>
    set((st) => {
      const next = { ...st.channelEventFeedbacks };
      delete next[channelId];
      return { channelEventFeedbacks: next };
    }),
  setChannelBotRule: (channelId, patch) =>
    set((st) => ({
      channelBotRules: { ...st.channelBotRules, [channelId]: { ...st.channelBotRules[channelId], ...patch } },
    })),
});
