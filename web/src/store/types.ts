export type MessageStatus = "pending" | "confirmed" | "failed" | "cancelled" | string;

export interface Mention {
  userId: string;
  name: string;
  offset: number;
  length: number;
}

export interface ChatMessage {
  id: string;
  channelId?: string;
  senderId: string;
  senderName?: string;
  senderAvatar?: string;
  senderType?: string;
  content: string;
  timestamp: number;
  status?: MessageStatus;
  isBot?: boolean;
  isPinned?: boolean;
  userXp?: number | null;
  mentionedIds?: string[];
  mentions?: Mention[];
  quotedId?: string | null;
  error?: string;
  [extra: string]: unknown;
}

export interface Channel {
  id: string;
  name: string;
  type?: string;
  channel_type?: string;
  category_id?: string | null;
  channels?: Channel[];
  allow_bot_at_members?: boolean;
  description?: string;
  [extra: string]: unknown;
}

export interface Server {
  id: string;
  name: string;
  icon?: string;
  owner_id?: string;
  role?: string;
  permission_level?: number;
  channels: Channel[];
  description?: string;
}

export interface DmChannel {
  id: string;
  friendId: string;
  friendName: string;
  avatar?: string;
  lastMessage?: string | null;
  lastMessageAt?: number;
  unreadCount: number;
  creator_id?: string;
  member_count: number;
  [extra: string]: unknown;
}

export interface ServerUser {
  id: string;
  username?: string;
  avatar?: string;
  [extra: string]: unknown;
}

// The members slot holds the member column's rows or the composer's raw channel members:
// readers take the id and the name from whichever field is there.
export interface MemberEntry {
  id?: unknown;
  user_id?: unknown;
  member_id?: unknown;
  name?: unknown;
  username?: unknown;
  memberType?: unknown;
  member_type?: unknown;
}

export interface Notification {
  id: string;
  isRead?: boolean;
  [extra: string]: unknown;
}

export interface PendingFile {
  id: string;
  previewUrl?: string;
  status?: string;
  [extra: string]: unknown;
}

export const isCategory = (c: Channel) =>
  c.type === "category" || c.channel_type === "category" || Array.isArray(c.channels);
