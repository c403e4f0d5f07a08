// The companion service's records as they arrive over HTTP, one type per answer. Ids are
// texts; fields an older server may leave out, or that only some answers carry, are optional.

// --- shared pieces ---

export type Id = string;

export interface Done {
  success?: boolean;
  message?: string;
}

// An answer that wraps its payload in `data`; older servers send the payload bare.
export interface DataOf<T> {
  data?: T;
}

export type ListAnswer<T> = T[] | DataOf<T[]>;

// --- accounts and sign-in ---

export interface UserRecord {
  id: Id;
  username: string;
  name?: string;
  email?: string;
  phone?: string;
  avatar?: string;
  bio?: string;
  status?: string;
  exp?: number;
  level?: number;
  user_type?: string;
}

export interface VerifyMethod {
  type: "phone" | "email" | string;
  target?: string;
  masked_target?: string;
}

export interface SignedIn {
  token: string;
  user: UserRecord;
}

// A sign-in from a device the account has not seen asks for a code first.
export interface DeviceChallenge {
  requires_2fa: true;
  challenge_token: string;
  default_method?: string;
  available_methods?: VerifyMethod[];
}

export type LoginAnswer = (SignedIn & { requires_2fa?: false }) | DeviceChallenge;

export interface LoginBody {
  login_type: string;
  account: string;
  password?: string;
  code?: string;
  machine_hash?: string;
  device_name?: string;
  device_os?: string;
}

export interface RegisterBody {
  phone: string;
  password: string;
  code: string;
  invite_code: string;
  machine_hash?: string;
  [extra: string]: unknown;
}

export interface PhoneCheck {
  registered: boolean;
}

export interface InviteCheck {
  valid: boolean;
  message?: string;
}

// --- users ---

export interface UserXp {
  exp: number;
  level: number;
  title?: string;
  xp_in_level?: number;
  xp_for_level?: number;
  // older servers wrapped it
  data?: Partial<UserXp>;
}

export interface UserProfile {
  id?: Id;
  username?: string;
  avatar?: string;
  bio?: string;
  status?: string;
  // older servers wrapped it
  data?: UserProfile;
}

export interface ProfileChange {
  username?: string;
  status?: string;
  bio?: string;
}

export interface AccountInfo {
  phone?: string | null;
  email?: string | null;
  // older servers wrapped it
  data?: AccountInfo;
}

export interface SecurityStatus {
  twofa_bound: boolean;
  // older servers wrapped it
  data?: SecurityStatus;
}

export interface SecurityLog {
  id: Id | number;
  action: string;
  created_at: number | string;
}

export interface SecurityLogs {
  logs?: SecurityLog[];
  // older servers wrapped it
  data?: SecurityLogs;
}

export interface LoginSession {
  id: Id;
  machine_hash?: string;
  is_current?: boolean;
  device_name?: string;
  device?: string;
  os?: string;
  brand?: string;
  model?: string;
  online_status?: string;
  ip?: string;
  last_active?: number | string;
}

export interface LoginSessions {
  sessions?: LoginSession[];
  // older servers wrapped it
  data?: LoginSessions;
}

export interface UserContact {
  has_phone?: boolean;
  has_email?: boolean;
  phone?: string | null;
  email?: string | null;
  // older servers wrapped it
  data?: UserContact;
}

export interface DeviceSessionBody {
  machine_hash: string;
  os?: string;
  device_name?: string;
}

export interface PasswordChange {
  new_password: string;
  code?: string;
  old_password?: string;
}

export interface UserSummary {
  id: Id;
  username?: string;
  avatar?: string;
}

export interface TeamAvatar {
  filename: string;
  url: string;
}

export interface UploadAnswer {
  url?: string;
  files?: { url: string }[];
}

// id → "online" or another status; older servers sent {status}
export type PresenceMap = Record<Id, string | { status?: string } | null>;

export interface BotSyncBody {
  machine_hash: string;
  uid: Id;
  bot_ids: Id[];
  device_name?: string;
}

// --- communities ---

export interface CommunityRecord {
  id: Id;
  name: string;
  avatar?: string;
  owner_id?: Id;
  sort_order?: number;
}

export interface GuildEntry {
  id: Id;
  community_id?: Id;
  role?: string;
  permission_level?: number;
}

export interface CommunityWithPermission extends CommunityRecord {
  role: string;
  permission_level: number;
}

export interface CommunityBody {
  name?: string;
  avatar?: string;
  owner_id?: Id;
}

export interface CommunityMember {
  user_id: Id;
  username?: string;
  name?: string;
  avatar?: string;
  role?: string;
  user_type?: string;
  online_status?: string;
  permission_level?: number;
  identity_group_id?: Id | null;
  identity_group_color?: string | null;
  joined_at?: number;
}

export interface InviteAnswer {
  invite_code: string;
  expire_at: number;
  user_id?: Id;
}

export interface IdentityGroup {
  id: Id;
  name: string;
  color: string;
  sort_order?: number;
  is_default_bot?: boolean;
}

export interface IdentityGroupBody {
  name?: string;
  color?: string;
}

export interface CategoryRecord {
  id: Id;
  name: string;
  community_id?: Id;
}

export interface Created {
  id: Id;
  name?: string;
  type?: string;
}

// --- channels and messages ---

export interface ChannelBody {
  name?: string;
  community_id?: Id;
  type?: string;
  category_id?: Id | null;
  description?: string;
  allow_bot_at_members?: boolean;
}

export interface ChannelMemberRecord {
  member_id: Id;
  user_id: Id;
  name?: string;
  username?: string;
  member_type?: "user" | "bot" | string;
  user_type?: string;
  online_status?: string;
  avatar?: string | null;
  permission_level?: number | null;
  identity_group_id?: Id | null;
  identity_group_name?: string | null;
  identity_group_color?: string | null;
  identity_group_sort_order?: number | null;
  device_name?: string | null;
}

// id → whether it is in the channel; older servers listed the ids that are
export interface MembersCheck {
  checked?: Record<Id, boolean> | Id[];
}

export interface WireMention {
  user_id: Id;
  name: string;
  offset: number;
  length: number;
}

export interface OutgoingMessage {
  id?: string;
  content: string;
  sender_id?: Id;
  sender_name?: string;
  sender_type?: string;
  quoted_id?: string | null;
  mentioned_ids?: Id[];
  mentions?: WireMention[] | null;
}

export interface SentMessage {
  id: Id;
  sender_xp?: number;
  sender_level?: number;
  timestamp?: number;
}

// The plain channel history, snake_case.
export interface MessageRecord {
  id: Id;
  sender_id: Id;
  sender_name?: string;
  sender_type?: string;
  content: string;
  timestamp: number | string;
}

// The paged history, camelCase.
export interface SyncedMessageRecord {
  id: Id;
  senderId: Id;
  senderName?: string;
  senderAvatar?: string;
  senderType?: string;
  content: string;
  timestamp: number | string;
  quotedId?: string | null;
  mentionedIds?: Id[];
  mentions?: WireMention[];
  userXp?: number | null;
  isPinned?: boolean;
  // the snake_case names older servers used here
  sender_id?: Id;
  sender_name?: string;
  sender_avatar?: string;
  sender_type?: string;
  quoted_id?: string | null;
}

export interface SyncAnswer {
  messages?: SyncedMessageRecord[];
  has_more?: boolean;
}

export interface PinAnswer extends Done {
  is_pinned?: boolean;
}

export interface ReadStatusAnswer extends Done {
  unread_count?: number;
}

// --- the live-sync socket ---

// One frame the socket delivers: a chat message (type "message") or a notice of a
// change. Frames of every kind arrive through one parser, so each member is optional; the
// mini-program members are texts only by convention and are read through a check.
export interface SyncFrame {
  type?: string;
  for?: string;
  channel_id?: Id;
  message_id?: Id;
  sender_id?: Id;
  sender_name?: string;
  sender_avatar?: string;
  sender_type?: string;
  content?: string;
  timestamp?: number;
  quoted_id?: string | null;
  user_xp?: number | null;
  // a list of ids, or that list as JSON text
  mentioned_ids?: unknown;
  mentions?: unknown;
  joined_member_ids?: Id[];
  removed_member_id?: Id;
  community_id?: Id | null;
  group_id?: Id;
  dm_id?: Id;
  bot_id?: Id | number;
  uid?: Id;
  name?: string;
  mp_msg_id?: unknown;
  agent_id?: unknown;
  channel_key?: unknown;
  from_openid?: unknown;
  msg_type?: unknown;
}

// A frame the page sends; the service reads its own members from it.
export interface OutgoingFrame {
  type: string;
  message_id?: Id;
  [member: string]: unknown;
}

// --- friends ---

export interface FriendRecord {
  id: Id;
  friendship_id?: Id;
  userId?: Id;
  username?: string;
  avatar?: string;
  user?: { id: Id; username?: string; avatar?: string; online_status?: string };
}

export interface StaffRecord {
  bot_id: Id;
  bot_name: string;
  avatar_url?: string;
  member_type?: string;
  online_status?: string;
}

// A notice's own fields, on the record itself or under its `data`; each is checked where
// it is shown.
export interface NoticeFields {
  from_user_name?: unknown;
  from_username?: unknown;
  from_user_avatar?: unknown;
  from_user_id?: unknown;
  request_id?: unknown;
  message?: string;
  created_at?: unknown;
}

export interface NotificationRecord extends NoticeFields {
  id: Id;
  type?: string;
  data?: NoticeFields;
  [extra: string]: unknown;
}

// --- direct messages and groups ---

export interface DmRecord {
  id: Id;
  type?: "dm" | "group" | string;
  creator_id?: Id;
  member_count?: number;
  peer_id?: Id;
  peer_type?: string;
  friendId?: Id;
  display_name?: string;
  display_avatar?: string;
  name?: string;
  avatar?: string;
  last_message?: string | null;
  last_message_at?: number | string | null;
  unread_count?: number;
}

export interface CreatedDm {
  id?: Id;
  dm_id?: Id;
  friendName?: string;
  name?: string;
  avatar?: string;
  member_count?: number;
  created?: boolean;
  // some servers wrapped it twice
  data?: CreatedDm;
}

export interface DmMemberRecord {
  user_id: Id;
  name?: string;
  username?: string;
  member_type?: "user" | "bot" | string;
  avatar?: string | null;
  device_name?: string | null;
}

// --- bots and their bindings ---

export interface BotRecord {
  bot_id: Id;
  id?: Id;
  name: string;
  avatar_url?: string;
  token?: string;
  status?: string;
  create_time?: number;
  owner_id?: Id;
}

export interface BotDevice {
  device_id: string;
  device_name?: string;
  machine_status?: string;
  bots: BotRecord[];
}

export interface BotsAnswer {
  devices?: BotDevice[];
  // older servers wrapped it
  data?: BotsAnswer | null;
}

export interface BotBody {
  user_id?: Id;
  name?: string;
  avatar_url?: string;
  soul?: string;
  machine_hash?: string;
  device_name?: string;
  knowledge_category?: string;
}

export interface NewBot {
  bot_id: Id;
  token: string;
  name?: string;
}

// The service answers a new bot either bare or wrapped in `data`.
export interface CreatedBot extends NewBot {
  data?: NewBot;
}

// A changed bot's fields or its new token; older servers wrapped them in `data`.
export interface ChangedBot {
  name?: string;
  avatar_url?: string;
  data?: ChangedBot;
}

export interface NewBotToken {
  token?: string;
  data?: NewBotToken;
}

export interface BotMessageAnswer extends Done {
  id?: Id;
  message_id?: Id;
  timestamp?: number;
  sender_type?: string;
  sender_name?: string;
}

export interface HarrowenAgentEntry {
  id: string;
  agent_id?: string;
  binding?: { bot_id?: Id; bot_name?: string } | null;
}

export interface AgentDevice {
  device_id: string;
  device_name?: string;
  agents: HarrowenAgentEntry[];
}

export interface HarrowenAgents {
  devices?: AgentDevice[];
}

export interface BindBody {
  agent_id: string;
  bot_id: Id;
  uid?: Id;
  machine_hash?: string;
  device_name?: string;
}

export interface BotBinding {
  bound: boolean;
  agent_id: string | null;
  agent_name?: string | null;
  device_id?: string | null;
  device_name?: string | null;
}

// The service answers one bot's binding bare or wrapped in `data`.
export type BindingAnswer = BotBinding & DataOf<BotBinding>;

// bot id → its binding; a bot the service left out has none
export type BotBindings = Record<Id, BotBinding | undefined>;

// The bindings of several bots; older servers wrapped the map in `data`.
export type BotBindingsAnswer = BotBindings & DataOf<BotBindings>;

export interface FriendRequestAnswer extends Done {
  id?: Id;
  request_id?: Id;
  // older servers wrapped it
  data?: { id?: Id; request_id?: Id };
}

// --- catalogues ---

export interface BotTemplate {
  id: Id;
  name: string;
  category?: string;
  avatar_path?: string;
  intro_content?: string;
  identity_content?: string;
  soul_content?: string;
}

export interface TemplateCategory {
  category: string;
  tips?: string;
}

export interface SupervisorCategory {
  category: string;
  name?: string;
  descr?: string;
  desc?: string;
}

export interface SupervisorPackage {
  category?: string;
  name?: string;
  descr?: string;
  // the page takes a number; anything else counts as the first version
  version?: number | string;
  files?: Record<string, string>;
}

export interface KnowledgeCategory {
  name: string;
  category: string;
  authorized?: boolean;
}

export interface KnowledgeDoc {
  code: string;
  content: string;
}

export interface MpAccount {
  slug: string;
  name: string;
  status?: string;
  appid?: string;
  bot_id: Id;
  callback_url?: string;
}

export interface MpAccountBody {
  uid: Id;
  name: string;
  appid: string;
  app_secret: string;
  token?: string;
  encoding_aes_key?: string;
  bot_id?: Id;
}

export interface CreatedMpAccount {
  callback_url?: string;
  token?: string;
  encoding_aes_key?: string;
  // older servers wrapped it
  data?: CreatedMpAccount;
}

export interface VersionRecord {
  version?: string;
  changelog?: string[];
  deb_url?: string | null;
}

export interface AiModel {
  id: string;
  name?: string;
  kind?: string;
  contextWindow?: number;
  maxTokens?: number;
}

export interface AiProvider {
  id: string;
  name: string;
  baseUrl?: string;
  apiType?: string;
  // true: the Anthropic-style headers; false: a Bearer header
  authHeader?: boolean;
  docsUrl?: string;
  homepage?: string;
  local?: boolean;
  models?: AiModel[];
}
