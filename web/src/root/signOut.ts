// What an account leaves behind when it signs out, however it does (退出登录 in settings or
// on the operation bar, a refused token): the next sign-in, of the same account or another,
// begins from its own lists, and nothing on screen or queued for sending still names a
// channel of the last one. Drafts stay until the next account's lists are in
// (`loadAccountData`), so the same account finds its own again.
import { useStore, type PageState } from "../store/store";
import { forgetOnce } from "../timing/timing";

export function signedOutState(st: PageState): Partial<PageState> {
  // The place's channel is remembered as a switch away would remember it: 消息 comes back
  // on the same conversation when the next account has it too.
  const onPlace = st.currentChannelId && !st.workbenchOpen && !st.workOpen;
  const remember = !onPlace
    ? {}
    : st.dmMode
      ? { lastDMChannelId: st.currentChannelId }
      : { lastCommunityChannelId: st.currentChannelId };
  return {
    ...remember,
    currentChannelId: null,
    workbenchReturnChannelId: null,
    servers: [],
    currentServerId: null,
    serverCommunities: [],
    serverChannels: {},
    dmChannels: [],
    groupChannels: [],
    serverMessages: {},
    messages: {},
    members: [],
    memberAvatars: {},
    pendingFiles: {},
    quotedMessage: null,
    channelUnreadCounts: {},
  };
}

// Installed once for the main window: each sign-out clears what the account left, and the
// loads that run once per sign-in (lists, histories) run again for the next one.
export function watchSignOut(store: typeof useStore = useStore): () => void {
  return store.subscribe((st, prev) => {
    if (!prev.serverUser || st.serverUser) return;
    for (const id of Object.keys(st.pendingFiles)) st.clearPendingFiles(id);
    // As it was before the sign-out: `logout` has already let the channel go.
    store.setState(signedOutState(prev));
    forgetOnce();
  });
}
