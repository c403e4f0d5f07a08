// The companion-service client: one JSON request form (headers, bearer token, 30 s
// abort, error texts, the lost-sign-in handler) and one method per endpoint.
import { invoke } from "../shell/shell";
import type { WecomAccount } from "../shell/command-inputs";
import { platformFetch } from "../shell/fetch";
import { acceptableBase, API_BASE, GATEWAY_KEY } from "./base";
import type { Channel, ChatMessage, DmChannel, Mention } from "../store/types";
import type {
  AccountInfo,
  AiProvider,
  BindBody,
  BotBindingsAnswer,
  BindingAnswer,
  BotBody,
  BotMessageAnswer,
  BotRecord,
  BotsAnswer,
  BotSyncBody,
  BotTemplate,
  CategoryRecord,
  ChannelBody,
  ChannelMemberRecord,
  CommunityBody,
  CommunityMember,
  CommunityRecord,
  CommunityWithPermission,
  Created,
  ChangedBot,
  CreatedBot,
  CreatedDm,
  CreatedMpAccount,
  DataOf,
  DeviceSessionBody,
  DmMemberRecord,
  DmRecord,
  Done,
  FriendRecord,
  FriendRequestAnswer,
  GuildEntry,
  HarrowenAgents,
  IdentityGroup,
  IdentityGroupBody,
  InviteAnswer,
  InviteCheck,
  KnowledgeCategory,
  KnowledgeDoc,
  LoginAnswer,
  LoginBody,
  LoginSessions,
  MembersCheck,
  MessageRecord,
  MpAccount,
  MpAccountBody,
  NewBotToken,
  NotificationRecord,
  OutgoingMessage,
  PasswordChange,
  PhoneCheck,
  PinAnswer,
  PresenceMap,
  ProfileChange,
  ReadStatusAnswer,
  RegisterBody,
  SecurityLogs,
  SecurityStatus,
  SentMessage,
  SignedIn,
  SupervisorCategory,
  SupervisorPackage,
  SyncAnswer,
  SyncedMessageRecord,
  TeamAvatar,
  TemplateCategory,
  UploadAnswer,
  UserContact,
  UserProfile,
  UserSummary,
  UserXp,
} from "./records";

export const REQUEST_TIMEOUT_MS = 30_000;
export const UNAUTHORIZED_REPEAT_MS = 60_000;

export interface RequestOptions extends Omit<RequestInit, "body"> {
  body?: BodyInit | null;
}

const q = encodeURIComponent;

// A JSON object seen from outside: its members are read one by one and checked where used.
type Loose = Record<string, unknown>;
const isLoose = (v: unknown): v is Loose => typeof v === "object" && v !== null;
const field = (v: unknown, key: string): unknown => (isLoose(v) ? v[key] : undefined);

// A list answer, bare or under `data`.
function asList<T>(value: unknown): T[] {
  if (Array.isArray(value)) return value as T[];
  const data = field(value, "data");
  if (Array.isArray(data)) return data as T[];
  return [];
}

// The payload under `data`, else the body itself.
function dataOr<T>(v: unknown): T {
  return (isLoose(v) && "data" in v && v.data !== undefined ? v.data : v) as T;
}

const toMs = (t: unknown): number | undefined => {
  if (t === undefined || t === null || t === "") return undefined;
  if (typeof t === "number") return t < 1e12 ? t * 1000 : t;
  const n = Number(t);
  if (Number.isFinite(n)) return n < 1e12 ? n * 1000 : n;
  const d = Date.parse(String(t));
  return Number.isFinite(d) ? d : undefined;
};

export function shapeDm(e: DmRecord): DmChannel {
  const count = e.member_count ?? 2;
  return {
    id: String(e.id),
    friendId: String(e.peer_id ?? e.friendId ?? e.id),
    friendName: e.display_name || e.name || (count > 2 ? `群聊(${count}人)` : "未命名"),
    avatar: e.display_avatar,
    lastMessage: e.last_message,
    lastMessageAt: toMs(e.last_message_at),
    unreadCount: e.unread_count ?? 0,
    creator_id: e.creator_id,
    member_count: count,
  };
}

export function shapeGroup(e: DmRecord): DmChannel {
  const count = e.member_count ?? 2;
  return {
    id: String(e.id),
    friendId: String(e.id),
    friendName: e.name || `群聊(${count}人)`,
    avatar: e.avatar,
    lastMessage: e.last_message,
    lastMessageAt: toMs(e.last_message_at),
    unreadCount: e.unread_count ?? 0,
    creator_id: e.creator_id,
    member_count: count,
  };
}

export function shapeMessages(answer: DataOf<MessageRecord[]> | null): ChatMessage[] {
  const list = answer && Array.isArray(answer.data) ? answer.data : [];
  return list.map((m) => ({
    id: String(m.id),
    senderId: String(m.sender_id),
    senderName: m.sender_name || (m.sender_type === "bot" ? "Bot" : "用户"),
    content: m.content,
    timestamp: toMs(m.timestamp) ?? 0,
    senderType: m.sender_type,
  }));
}

// A paged-history entry with its mentions in the page's own form.
export type SyncedMessage = Omit<SyncedMessageRecord, "mentions"> & { mentions?: Mention[] };

export function shapeSync(answer: SyncAnswer | null): { messages: SyncedMessage[]; has_more: boolean } {
  const list = Array.isArray(answer?.messages) ? answer.messages : [];
  return {
    messages: list.map((m) => ({
      ...m,
      ...(Array.isArray(m.mentions)
        ? {
            mentions: m.mentions.map((x) => ({
              userId: x.user_id,
              name: x.name,
              offset: x.offset,
              length: x.length,
            })),
          }
        : {}),
    })) as SyncedMessage[],
    has_more: Boolean(answer?.has_more),
  };
}

export function shapeCategories(answer: unknown): CategoryRecord[] {
  if (Array.isArray(answer)) return answer;
  const data = field(answer, "data");
  if (Array.isArray(data)) return data;
  const categories = field(data, "categories");
  if (Array.isArray(categories)) return categories;
  console.warn("[getCategories] Unexpected response format:", JSON.stringify(answer ?? null).slice(0, 200));
  return [];
}

export function shapeFriends(answer: unknown): FriendRecord[] {
  if (Array.isArray(answer)) return answer;
  const data = field(answer, "data");
  if (Array.isArray(data)) return data;
  const friends = field(answer, "friends");
  if (Array.isArray(friends)) return friends;
  return [];
}

export function shapeDmMembers(answer: unknown): DmMemberRecord[] {
  const inner = field(answer, "data") ?? answer;
  const members = field(inner, "members");
  if (Array.isArray(members)) return members;
  if (Array.isArray(inner)) return inner;
  return [];
}

export function shapeUnreadBatch(answer: unknown): Record<string, number> {
  const map = field(answer, "data") ?? answer ?? {};
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(map as object))
    out[k] = typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0;
  return out;
}

export function communitiesWithPermission(
  communities: CommunityRecord[],
  guilds: GuildEntry[],
  userId: string,
): CommunityWithPermission[] {
  const byId = new Map(guilds.map((g) => [String(g.id), g]));
  return communities.map((c) => {
    const guild = byId.get(String(c.id));
    const owner = String(c.owner_id) === String(userId);
    return {
      ...c,
      role: guild?.role ?? (owner ? "owner" : "member"),
      permission_level: guild?.permission_level ?? (owner ? 5 : 2),
    };
  });
}

export function generateMessageId(now = Date.now(), random = Math.random()): string {
  return `${Math.floor(now / 1000)}${String(Math.floor(random * 1_000_000)).padStart(6, "0")}`;
}

export class ApiService {
  token: string | null = null;
  private unauthorizedHandler: (() => void) | null = null;
  private lastHandlerAt = 0;
  private clearedBy401 = false;
  private firstSeen = false;

  constructor(
    private base: () => string = () => API_BASE,
    private fetcher: (input: string, init: RequestInit) => Promise<Response> = (i, o) => platformFetch(i, o),
    private now: () => number = () => Date.now(),
  ) {}

  get baseUrl() {
    return this.base();
  }

  setToken(token: string | null) {
    this.token = token;
    this.clearedBy401 = false;
    this.lastHandlerAt = 0;
    this.firstSeen = false;
  }
  clearToken() {
    this.token = null;
  }
  onUnauthorized(handler: (() => void) | null) {
    this.unauthorizedHandler = handler;
  }

  private noteUnauthorized(path: string, sentWith: string | null) {
    // The answer to a request made before a newer sign-in (without a token, or with an
    // older one) says nothing of the token the client holds now.
    if (this.token && sentWith !== this.token) {
      console.warn(`[API] 401 on ${path} for a request from before the current sign-in: the sign-in stays`);
      return;
    }
    const first = !this.firstSeen;
    let line = `[API] 401 on ${path}`;
    line += first ? " ← 首次触发" : ` (距首次 ${Math.round((this.now() - this.lastHandlerAt) / 1000)}s)`;
    if (this.clearedBy401) line += " [token 已清]";
    console.warn(line);
    if (first) {
      this.firstSeen = true;
      this.token = null;
      this.clearedBy401 = true;
    }
    if (first || this.now() - this.lastHandlerAt > UNAUTHORIZED_REPEAT_MS) {
      this.lastHandlerAt = this.now();
      const handler = this.unauthorizedHandler;
      if (handler) setTimeout(handler, 0);
    }
  }

  async request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    const method = (options.method ?? "GET").toUpperCase();
    const headers: Record<string, string> = {};
    if ((options.body !== undefined && options.body !== null) || ["POST", "PUT", "PATCH"].includes(method)) {
      headers["Content-Type"] = "application/json";
    }
    new Headers(options.headers ?? {}).forEach((v, k) => {
      if (k.toLowerCase() === "content-type") delete headers["Content-Type"];
      headers[k] = v;
    });
    const sentWith = this.token;
    if (sentWith) headers.Authorization = `Bearer ${sentWith}`;
    const controller = new AbortController();
    const timer = setTimeout(
      () => controller.abort(new Error(`请求超时（${REQUEST_TIMEOUT_MS / 1000}s）`)),
      REQUEST_TIMEOUT_MS,
    );
    let response: Response;
    try {
      response = await this.fetcher(this.base() + path, {
        ...options,
        method,
        headers,
        signal: controller.signal,
      } as RequestInit);
    } catch (e) {
      if (controller.signal.aborted) throw controller.signal.reason ?? e;
      throw e;
    } finally {
      clearTimeout(timer);
    }
    if (response.ok) {
      const text = await response.text();
      return (text === "" ? null : JSON.parse(text)) as T;
    }
    if (response.status === 401) this.noteUnauthorized(path, sentWith);
    let body: unknown;
    try {
      body = JSON.parse(await response.text());
    } catch {
      body = { message: `Request failed (HTTP ${response.status})` };
    }
    const message = field(body, "message");
    throw new Error((typeof message === "string" && message) || `HTTP ${response.status}`);
  }

  private get = <T = unknown>(path: string) => this.request<T>(path);
  private post = <T = Done>(path: string, body?: unknown) =>
    this.request<T>(path, { method: "POST", body: body === undefined ? undefined : JSON.stringify(body) });
  private put = <T = Done>(path: string, body?: unknown) =>
    this.request<T>(path, { method: "PUT", body: body === undefined ? undefined : JSON.stringify(body) });
  private del = <T = Done>(path: string, body?: unknown) =>
    this.request<T>(path, { method: "DELETE", body: body === undefined ? undefined : JSON.stringify(body) });

  async sendBotMessage(
    botToken: string,
    channelId: string,
    content: string,
    channelType = "dm",
    mentionedIds: string[] = [],
    id?: string,
  ): Promise<BotMessageAnswer> {
    const headers: Record<string, string> = { "Content-Type": "application/json", "X-Bot-Auth": botToken };
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    const body: { channel_id: string; channel_type: string; content: string; mentioned_ids?: string[]; id?: string } = {
      channel_id: channelId,
      channel_type: channelType,
      content,
    };
    if (mentionedIds.length) body.mentioned_ids = mentionedIds;
    if (id) body.id = id;
    const res = await this.fetcher(this.base() + "/api/bot/messages", {
      method: "POST",
      headers,
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`sendBotMessage failed: HTTP ${res.status}`);
    return res.json();
  }

  async uploadAvatar(file: Blob, name = "avatar.png"): Promise<UploadAnswer> {
    const form = new FormData();
    form.append("file", file, name);
    const res = await this.fetcher(this.base() + "/api/upload/avatar", { method: "POST", body: form });
    if (!res.ok) throw new Error("Upload failed");
    return res.json();
  }
  uploadBotAvatar = (file: Blob, name?: string) => this.uploadAvatar(file, name);

  // accounts and sign-in
  login = (body: LoginBody) => this.post<LoginAnswer>("/api/auth/login", body);
  verifyDevice = (body: { challenge_token: string; code: string; method: string }) =>
    this.post<SignedIn>("/api/auth/verify-device", body);
  register = (body: RegisterBody) => this.post<SignedIn>("/api/auth/register", body);
  checkPhone = (phone: string) => this.get<PhoneCheck>(`/api/auth/phone/check?phone=${q(phone)}`);
  validateInviteCode = (code: string) => this.get<InviteCheck>(`/api/auth/invite/validate?code=${q(code)}`);
  sendVerificationCode = (target: string, type: "phone" | "email") =>
    this.post("/api/auth/verification/send", { target, verification_type: type });

  // users
  getUserXP = (userId: string) => this.get<UserXp>(`/api/users/${q(userId)}/xp`);
  getUserProfile = (userId: string) => this.get<UserProfile>(`/api/users/${q(userId)}/profile`);
  updateUserProfile = (userId: string, body: ProfileChange) => this.put(`/api/users/${q(userId)}/profile`, body);
  updateUserAvatar = (userId: string, avatar: string) =>
    this.put<{ avatar: string }>(`/api/users/${q(userId)}/avatar`, { avatar });
  getAccountInfo = (userId: string) => this.get<AccountInfo>(`/api/users/${q(userId)}/account`);
  deleteAccount = (userId: string) => this.del(`/api/users/${q(userId)}/account`);
  getSecurityStatus = (userId: string) => this.get<SecurityStatus>(`/api/users/${q(userId)}/security-status`);
  getSecurityLogs = (userId: string) => this.get<SecurityLogs>(`/api/users/${q(userId)}/security-logs`);
  getLoginSessions = (userId: string) => this.get<LoginSessions>(`/api/users/${q(userId)}/devices`);
  deleteSession = (userId: string, sessionId: string) => this.del(`/api/users/${q(userId)}/devices/${q(sessionId)}`);
  registerDeviceSession = (userId: string, body: DeviceSessionBody) =>
    this.post(`/api/users/${q(userId)}/sessions`, body);
  getUserContact = (userId: string) => this.get<UserContact>(`/api/users/${q(userId)}/contact`);
  bindPhone = (userId: string, phone: string, code: string) =>
    this.put(`/api/users/${q(userId)}/phone`, { phone, code });
  bindEmail = (userId: string, email: string, code: string) =>
    this.put(`/api/users/${q(userId)}/email`, { email, code });
  sendPasswordResetCode = (userId: string, method: "phone" | "email") =>
    this.post(`/api/users/${q(userId)}/password/reset-code?method=${q(method)}`);
  changePassword = (userId: string, body: PasswordChange) => this.put(`/api/users/${q(userId)}/password`, body);
  searchUsers = (text: string) => this.get<UserSummary[] | DataOf<UserSummary[]>>(`/api/users/search?q=${q(text)}`);
  getTeamAvatars = () => this.get<TeamAvatar[] | DataOf<TeamAvatar[]>>("/api/upload/team_avatars");

  // presence
  heartbeat = (userId: string, status = "online") =>
    this.post("/api/online-status/heartbeat", { user_id: userId, status });
  batchGetOnlineStatus = async (userIds: string[], botIds: string[]): Promise<PresenceMap> =>
    (await this.post<DataOf<PresenceMap> | null>("/api/online-status/batch", { user_ids: userIds, bot_ids: botIds }))
      ?.data ?? {};
  syncBotStatus = (body: BotSyncBody) => this.post("/api/bot/sync", body);
  botOffline = (machineHash: string, uid: string) => this.post("/api/bot/offline", { machine_hash: machineHash, uid });

  // communities
  async getCommunitiesWithPermission(userId: string) {
    const guilds = userId ? asList<GuildEntry>(await this.get(`/api/guilds/user/${q(userId)}`)) : [];
    const communities = asList<CommunityRecord>(await this.get("/api/communities"));
    return communitiesWithPermission(communities, guilds, userId);
  }
  createCommunity = (body: CommunityBody) => this.post<Created | DataOf<Created>>("/api/communities", body);
  updateCommunity = (id: string, body: CommunityBody) => this.put(`/api/communities/${q(id)}`, body);
  deleteCommunity = (id: string) => this.del(`/api/communities/${q(id)}`);
  leaveCommunity = (id: string, userId: string) => this.del(`/api/communities/${q(id)}/members/${q(userId)}`);
  removeMember = (id: string, userId: string) => this.del(`/api/communities/${q(id)}/members/${q(userId)}`);
  reorderCommunities = (items: { id: string; sort_order: number }[]) => this.put("/api/communities/reorder", { items });
  getMembers = async (id: string) =>
    (await this.get<DataOf<CommunityMember[]> | null>(`/api/communities/${q(id)}/members`))?.data;
  inviteMember = (id: string, username: string) =>
    this.post<InviteAnswer>(`/api/communities/${q(id)}/invite`, { username });
  addBotToCommunity = (id: string, botId: string, channelIds?: string[]) =>
    this.post(`/api/communities/${q(id)}/bots`, { bot_id: botId, ...(channelIds ? { channel_ids: channelIds } : {}) });
  updateMemberPermission = (id: string, userId: string, level: number) =>
    this.put(`/api/communities/${q(id)}/members/${q(userId)}/permission`, { permission_level: level });
  updateMemberIdentityGroup = (id: string, userId: string, groupId: string) =>
    this.put(`/api/communities/${q(id)}/members/${q(userId)}/identity-group`, { identity_group_id: groupId });
  getIdentityGroups = async (id: string) =>
    (await this.get<DataOf<IdentityGroup[]> | null>(`/api/communities/${q(id)}/identity-groups`))?.data ?? [];
  createIdentityGroup = async (id: string, body: IdentityGroupBody) =>
    (await this.post<DataOf<IdentityGroup> | null>(`/api/communities/${q(id)}/identity-groups`, body))?.data;
  updateIdentityGroup = async (id: string, groupId: string, body: IdentityGroupBody) =>
    (await this.put<DataOf<IdentityGroup> | null>(`/api/communities/${q(id)}/identity-groups/${q(groupId)}`, body))
      ?.data;
  deleteIdentityGroup = (id: string, groupId: string) =>
    this.del(`/api/communities/${q(id)}/identity-groups/${q(groupId)}`);
  reorderIdentityGroups = (id: string, groupIds: string[]) =>
    this.put(`/api/communities/${q(id)}/identity-groups/reorder`, { group_ids: groupIds });
  getCategories = async (id: string) => shapeCategories(await this.get(`/api/communities/${q(id)}/categories`));
  createCategory = async (communityId: string, name: string) =>
    dataOr<Created>(await this.post("/api/categories", { community_id: communityId, name }));
  updateCategory = async (id: string, name: string) =>
    dataOr<Created>(await this.put(`/api/categories/${q(id)}`, { name }));
  deleteCategory = (id: string) => this.del(`/api/categories/${q(id)}`);
  getChannels = async (communityId: string): Promise<Channel[]> =>
    asList(await this.get(`/api/communities/${q(communityId)}/channels`));

  // channels and messages
  createChannel = async (body: ChannelBody) => dataOr<Created>(await this.post("/api/channels", body));
  updateChannel = async (id: string, body: ChannelBody) =>
    dataOr<Created | Done>(await this.put(`/api/channels/${q(id)}`, body));
  deleteChannel = (id: string) => this.del(`/api/channels/${q(id)}`);
  getChannelMembers = async (id: string) =>
    (await this.get<DataOf<ChannelMemberRecord[]> | null>(`/api/channels/${q(id)}/members`))?.data ?? [];
  addChannelMembers = (id: string, body: { user_ids: string[]; bot_ids: string[]; role_ids: string[] }) =>
    this.post<Done & { added?: string[] }>(`/api/channels/${q(id)}/members`, body);
  checkChannelMembers = (id: string, userIds: string[], botIds: string[]) => {
    const parts: string[] = [];
    if (userIds.length) parts.push(`user_ids=${q(userIds.join(","))}`);
    if (botIds.length) parts.push(`bot_ids=${q(botIds.join(","))}`);
    return this.get<MembersCheck>(`/api/channels/${q(id)}/members/check${parts.length ? "?" + parts.join("&") : ""}`);
  };
  removeChannelMember = (id: string, userId: string) => this.del(`/api/channels/${q(id)}/members/${q(userId)}`);
  sendMessage = (channelId: string, m: OutgoingMessage) =>
    this.post<SentMessage>(`/api/channels/${q(channelId)}/messages`, {
      id: m.id,
      content: m.content,
      sender_id: m.sender_id,
      sender_name: m.sender_name,
      sender_type: m.sender_type ?? "user",
      quoted_id: m.quoted_id,
      mentioned_ids: m.mentioned_ids ?? [],
      mentions: m.mentions ?? null,
    });
  getMessages = async (channelId: string, userId?: string) =>
    shapeMessages(
      await this.get<DataOf<MessageRecord[]> | null>(
        `/api/channels/${q(channelId)}/messages${userId ? `?user_id=${q(userId)}` : ""}`,
      ),
    );
  clearChannelMessages = (channelId: string) => this.del(`/api/channels/${q(channelId)}/messages`);
  deleteMessage = (channelId: string, id: string) => this.del(`/api/channels/${q(channelId)}/messages/${q(id)}`);
  togglePinMessage = (channelId: string, id: string) =>
    this.put<PinAnswer>(`/api/channels/${q(channelId)}/messages/${q(id)}/pin`);
  syncMessages = async (channelId: string, limit?: number, before?: number | string) => {
    let path = `/api/messages/sync?channel_id=${q(channelId)}`;
    if (limit !== undefined) path += `&limit=${limit}`;
    if (before !== undefined) path += `&before=${q(String(before))}`;
    return shapeSync(await this.get<SyncAnswer | null>(path));
  };
  updateChannelReadStatus = (channelId: string, lastReadMsgId: string) =>
    this.put<ReadStatusAnswer>(`/api/channels/${q(channelId)}/read-status`, { last_read_msg_id: lastReadMsgId });
  getChannelUnreadBatch = async (ids: string[]) =>
    ids.length === 0
      ? {}
      : shapeUnreadBatch(await this.get(`/api/channels/unread-batch?channel_ids=${q(ids.join(","))}`));

  // friends and staff
  getFriends = async (userId: string) => shapeFriends(await this.get(`/api/users/${q(userId)}/friends`));
  deleteFriend = (userId: string, friendshipId?: string, friendId?: string) =>
    userId && friendshipId
      ? this.del(`/api/friends/${q(userId)}/${q(friendshipId)}`)
      : this.del(`/api/friends/by_token/${q(friendId ?? "")}`);
  sendFriendDM = async (friendId: string) =>
    dataOr<CreatedDm>(await this.post("/api/friends/dm", { friend_id: friendId }));
  sendFriendRequest = (toUserId: string, message: string) =>
    this.post<FriendRequestAnswer>("/api/friend-requests", { to_user_id: toUserId, message });
  cancelFriendRequest = (requestId: string, userId: string) =>
    this.del(`/api/friend-requests/${q(requestId)}?from_uid=${q(userId)}`);
  acceptFriendRequest = (userId: string, requestId: string) =>
    this.put(`/api/friends/${q(userId)}/${q(requestId)}/accept`);
  rejectFriendRequest = (requestId: string, uid: string) =>
    this.put("/api/friend-requests/reject", { request_id: requestId, uid });
  blockUser = (userId: string, blockedUserId: string) =>
    this.post("/api/blocked-users", { user_id: userId, blocked_user_id: blockedUserId });
  unblockUser = (userId: string, blockedUserId: string) =>
    this.del(`/api/blocked-users/${q(blockedUserId)}?user_id=${q(userId)}`);
  getBlockedUsers = (userId: string) => this.get<UserSummary[]>(`/api/blocked-users/${q(userId)}`);

  // notifications
  getNotifications = (userId: string) => this.get<NotificationRecord[]>(`/api/notifications/${q(userId)}`);
  deleteNotification = (userId: string, id: string) => this.del(`/api/notifications/${q(userId)}/${q(id)}`);
  clearAllNotifications = (userId: string) => this.del(`/api/notifications/${q(userId)}`);

  // direct messages and groups
  getDMs = async (userId: string) => asList<DmRecord>(await this.get(`/api/dm/list?user_id=${q(userId)}`)).map(shapeDm);
  createDM = async (initiatorId: string, participantIds: string[]) =>
    dataOr<CreatedDm>(
      await this.post("/api/dm", { initiator_id: initiatorId, participant_ids: participantIds, dm_type: "dm" }),
    );
  createGroup = async (initiatorId: string, participantIds: string[], name?: string) =>
    dataOr<CreatedDm>(
      await this.post("/api/dm", {
        initiator_id: initiatorId,
        participant_ids: participantIds,
        dm_type: "group",
        ...(name ? { name } : {}),
      }),
    );
  getDmChannelMembers = async (channelId: string) => shapeDmMembers(await this.get(`/api/dm/${q(channelId)}/members`));
  updateReadStatus = (channelId: string, lastReadMsgId: string) =>
    this.put<ReadStatusAnswer>(`/api/dm/${q(channelId)}/read-status`, { last_read_msg_id: lastReadMsgId });
  getGroups = async (userId: string) =>
    asList<DmRecord>(await this.get(`/api/groups?user_id=${q(userId)}`)).map(shapeGroup);
  renameGroup = (id: string, name: string) => this.put(`/api/groups/${q(id)}`, { name });
  leaveGroup = (id: string) => this.del(`/api/groups/${q(id)}/leave`);
  dissolveGroup = (id: string) => this.del(`/api/groups/${q(id)}/dissolve`);

  // bots and binding
  getBots = (userId: string, machineHash?: string) =>
    this.get<BotsAnswer | null>(
      `/api/user/bots?uid=${q(userId)}${machineHash ? `&machine_hash=${q(machineHash)}` : ""}`,
    );
  getAllBots = async (userId: string): Promise<BotRecord[]> => {
    const answer = await this.getBots(userId);
    return (Array.isArray(answer?.devices) ? answer.devices : []).flatMap((d) => (Array.isArray(d.bots) ? d.bots : []));
  };
  createBot = (body: BotBody) => this.post<CreatedBot>("/api/user/bots", body);
  updateBot = (botId: string, body: BotBody) => this.put<ChangedBot>(`/api/user/bots/${q(botId)}`, body);
  resetBotToken = (botId: string) => this.put<NewBotToken>(`/api/user/bots/${q(botId)}/token`);
  deleteBot = (botId: string) => this.del(`/api/user/bots/${q(botId)}`);
  getHarrowenAgents = (machineHash?: string) =>
    this.get<HarrowenAgents | null>(`/api/harrowen-agents${machineHash ? `?machine_hash=${q(machineHash)}` : ""}`);
  bindHarrowenAgent = (body: BindBody) => this.post("/api/harrowen-agents/bind", body);
  getBatchBotBindings = (botIds: string[], machineHash?: string) =>
    this.post<BotBindingsAnswer | null>("/api/harrowen-agents/bots/bindings", {
      bot_ids: botIds,
      ...(machineHash ? { machine_hash: machineHash } : {}),
    });
  getBotAgentBinding = (botId: string, machineHash?: string) =>
    this.get<BindingAnswer | null>(
      `/api/harrowen-agents/bot/${q(botId)}${machineHash ? `?machine_hash=${q(machineHash)}` : ""}`,
    );

  // templates, knowledge, mini-program accounts, providers
  getBotTemplates = (category?: string) =>
    this.get<{ templates?: BotTemplate[] } | null>(`/api/bot-templates${category ? `?category=${q(category)}` : ""}`);
  getBotTemplateCategories = async () =>
    (await this.get<{ categories?: TemplateCategory[] } | null>("/api/bot-templates/categories"))?.categories;
  getSupervisorCategories = () =>
    this.get<{ categories?: SupervisorCategory[] } | null>("/api/bot-templates/supervisor-categories");
  getSupervisorPackage = (category: string) =>
    this.get<SupervisorPackage | null>(`/api/bot-templates/supervisor-package?category=${q(category)}`);
  getKnowledgeCategories = async () =>
    (await this.get<DataOf<KnowledgeCategory[]> | null>("/api/pindle/knowledge/categories"))?.data;
  getKnowledgeDocs = async (category: string) =>
    (await this.get<DataOf<KnowledgeDoc[]> | null>(`/api/pindle/knowledge?category=${q(category)}`))?.data;
  getMpAccounts = async (uid: string) =>
    (await this.get<{ items?: MpAccount[] } | null>(`/api/mp/accounts?uid=${q(uid)}`))?.items;
  createMpAccount = (body: MpAccountBody) => this.post<CreatedMpAccount>("/api/mp/accounts", body);
  deleteMpAccount = (slug: string) => this.del(`/api/mp/accounts/${q(slug)}`);
  getAiProviders = async () =>
    (await this.get<{ providers?: AiProvider[] } | null>("/api/ai/providers"))?.providers ?? [];

  // native commands the client also fronts
  listLocalAgents = () => invoke("agents_list");
  getWecomAccounts = () => invoke("get_wecom_accounts");
  saveWecomAccounts = (accounts: WecomAccount[]) => invoke("save_wecom_accounts", { accounts });
  getWecomStatus = () => invoke("get_wecom_status");
  async updateHarrowenAgentFile(agentId: string, fileType: string, content: string) {
    await invoke("write_harrowen_agent_file", { agentId: agentId.replace(/^harrowen\//, ""), fileType, content });
    return { ok: true };
  }
}

export const api = new ApiService();

// Copies a stored base address from gateway.json into browser storage for the next load.
export async function restoreGatewayConfig(): Promise<void> {
  try {
    const answer = await invoke("read_pindle_config", { key: "gateway" });
    const url = answer?.apiUrl;
    if (!url) return;
    if (!acceptableBase(url)) {
      console.warn("[Config] gateway.json 的 apiUrl 不安全（非本机的 http），忽略:", url);
      return;
    }
    let record: Record<string, unknown> = {};
    try {
      const raw = localStorage.getItem(GATEWAY_KEY);
      const parsed = raw ? JSON.parse(raw) : {};
      if (parsed && typeof parsed === "object") record = parsed;
    } catch {
      /* an unreadable record is replaced */
    }
    localStorage.setItem(GATEWAY_KEY, JSON.stringify({ ...record, apiUrl: url }));
    console.log("[Config] Restored server config from file");
  } catch {
    /* nothing stored */
  }
}
