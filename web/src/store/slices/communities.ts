import { isCategory, type Channel, type Server } from "../types";
import type { Slice } from "./slice";

export interface CommunitiesSlice {
  servers: Server[];
  currentServerId: string | null;
  serverCommunities: unknown[];
  serverChannels: Record<string, Channel[]>;
  currentUserPermissionLevel: number;
  collapsedCategories: string[];
  setServers(list: Server[]): void;
  setServersOnly(list: Server[]): void;
  setServerCommunities(list: unknown[]): void;
  setServerChannels(id: string, channels: Channel[]): void;
  setCurrentServer(id: string | null): void;
  setServerName(id: string, name: string): void;
  setServerIcon(id: string, icon: string): void;
  setServerDescription(id: string, description: string): void;
  addChannel(serverId: string, channel: Channel): void;
  deleteChannel(serverId: string, channelId: string): void;
  renameChannel(serverId: string, channelId: string, name: string): void;
  setChannelDescription(serverId: string, channelId: string, description: string): void;
  addCategory(serverId: string, category: Channel): void;
  deleteCategory(serverId: string, categoryId: string): void;
  renameCategory(serverId: string, categoryId: string, name: string): void;
  toggleCategoryCollapse(id: string): void;
}

const mapChannels = (list: Channel[], fn: (c: Channel) => Channel | null): Channel[] =>
  list.flatMap((c) => {
    const mapped = fn(c);
    if (!mapped) return [];
    return mapped.channels ? [{ ...mapped, channels: mapChannels(mapped.channels, fn) }] : [mapped];
  });

export const createCommunitiesSlice: Slice<CommunitiesSlice> = (set) => {
  const onServer = (serverId: string, fn: (s: Server) => Server) =>
    set((st) => ({ servers: st.servers.map((s) => (s.id === serverId ? fn(s) : s)) }));
  const onChannels = (serverId: string, fn: (c: Channel) => Channel | null) =>
    onServer(serverId, (s) => ({ ...s, channels: mapChannels(s.channels ?? [], fn) }));
  return {
    servers: [],
    currentServerId: null,
    serverCommunities: [],
    serverChannels: {},
    currentUserPermissionLevel: 0,
    collapsedCategories: [],
    setServers: (list) => set({ servers: list, currentServerId: list[0]?.id ?? null, currentChannelId: null }),
    setServersOnly: (list) => set({ servers: list }),
    setServerCommunities: (serverCommunities) => set({ serverCommunities }),
    setServerChannels: (id, channels) => set((st) => ({ serverChannels: { ...st.serverChannels, [id]: channels } })),
    setCurrentServer: (currentServerId) => set({ currentServerId }),
    setServerName: (id, name) => onServer(id, (s) => ({ ...s, name })),
    setServerIcon: (id, icon) => onServer(id, (s) => ({ ...s, icon })),
    setServerDescription: (id, description) => onServer(id, (s) => ({ ...s, description })),
    addChannel: (serverId, channel) =>
      onServer(serverId, (s) => {
        const list = s.channels ?? [];
        const parent = list.find((c) => c.id === channel.category_id && isCategory(c));
        if (!parent) return { ...s, channels: [...list, channel] };
        return {
          ...s,
          channels: list.map((c) => (c === parent ? { ...c, channels: [...(c.channels ?? []), channel] } : c)),
        };
      }),
    deleteChannel: (serverId, channelId) => onChannels(serverId, (c) => (c.id === channelId ? null : c)),
    renameChannel: (serverId, channelId, name) =>
      onChannels(serverId, (c) => (c.id === channelId ? { ...c, name } : c)),
    setChannelDescription: (serverId, channelId, description) =>
      onChannels(serverId, (c) => (c.id === channelId ? { ...c, description } : c)),
    addCategory: (serverId, category) =>
      onServer(serverId, (s) => ({
        ...s,
        channels: [...(s.channels ?? []), { channels: [], type: "category", ...category }],
      })),
    deleteCategory: (serverId, id) =>
      onServer(serverId, (s) => ({ ...s, channels: (s.channels ?? []).filter((c) => c.id !== id) })),
    renameCategory: (serverId, id, name) =>
      onServer(serverId, (s) => ({
        ...s,
        channels: (s.channels ?? []).map((c) => (c.id === id ? { ...c, name } : c)),
      })),
    toggleCategoryCollapse: (id) =>
      set((st) => ({
        collapsedCategories: st.collapsedCategories.includes(id)
          ? st.collapsedCategories.filter((x) => x !== id)
          : [...st.collapsedCategories, id],
      })),
  };
};
