// The channel's column: its header with the title-bar actions, the messages with the
// input under them, and the member column beside them when it is open.
import { lazy, Suspense } from "react";
import { useStore } from "../store/store";
import { ModelErrorBanner } from "../chat/ActivityStrip";
import { ViewCommitProbe } from "../chat/MainView";
import { MessageInput } from "../chat/MessageInput";
import { MessageList } from "../chat/MessageList";
import { TitleBarActions } from "../workbench/TitleBarActions";

// Only a signed-in user sees it: it stays out of the first screen's script.
const MemberColumn = lazy(() => import("../members/MemberColumn").then((m) => ({ default: m.MemberColumn })));

export function ChannelColumn({ header }: { header: string }) {
  const user = useStore((s) => s.serverUser);
  const currentChannelId = useStore((s) => s.currentChannelId);
  const dmMode = useStore((s) => s.dmMode);
  const rightOpen = useStore((s) => s.memberSidebarOpen);
  return (
    <div className="channel-column">
      <ViewCommitProbe dep={`${dmMode ? "dm" : "group"}:${currentChannelId ?? ""}`} />
      <div className="channel-header">
        <span className="grow" data-testid="channel-header">
          {header}
        </span>
        <TitleBarActions
          rightOpen={rightOpen}
          onToggleRight={() => useStore.getState().toggleMemberSidebar()}
          toggleTitle={rightOpen ? "隐藏成员" : "显示成员"}
          runtimeEnabled
        />
      </div>
      <div className="chat-row">
        <div className="message-pane">
          <ModelErrorBanner />
          <MessageList />
          <MessageInput />
        </div>
        {user && rightOpen && (
          <Suspense fallback={null}>
            <MemberColumn />
          </Suspense>
        )}
      </div>
    </div>
  );
}
