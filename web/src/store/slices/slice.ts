// One part of the page store: it sees the whole state, so an action may also reset what
// another part holds (signing out, picking a channel).
import type { StateCreator } from "zustand";
import type { AccountSlice } from "./account";
import type { BotActivitySlice } from "./botActivity";
import type { CommunitiesSlice } from "./communities";
import type { DialogsSlice } from "./dialogs";
import type { LinkSlice } from "./link";
import type { MessagesSlice } from "./messages";
import type { NotificationsSlice } from "./notifications";
import type { PeopleSlice } from "./people";
import type { SelectionSlice } from "./selection";

export type PageState = LinkSlice &
  CommunitiesSlice &
  SelectionSlice &
  MessagesSlice &
  PeopleSlice &
  BotActivitySlice &
  DialogsSlice &
  AccountSlice &
  NotificationsSlice;

export type Slice<T> = StateCreator<PageState, [["zustand/persist", unknown]], [], T>;
