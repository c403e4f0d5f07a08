// The channel's right column: the member list with the member context menu and the canvas
// thumbnail in its slot.
import { useEffect, useState } from "react";
import { MemberContextMenu, type MenuMember } from "../chat/MemberMenu";
import { channelName } from "../store/channelTree";
import { useStore } from "../store/store";
import { CanvasThumb } from "../workbench/CanvasThumb";
import { MemberList } from "./MemberList";
import { MEMBER_FEEDBACK_MS, memberFeedback, withIdentityGroup, type FeedbackLine } from "./memberRules";
import type { Member } from "../chat/channelMembers";

export function MemberColumn() {
  const [menu, setMenu] = useState<{ x: number; y: number; member: MenuMember } | null>(null);
  const [feedback, setFeedback] = useState<(FeedbackLine & { at: number }) | null>(null);
  useEffect(() => {
    if (!feedback) return;
    const timer = setTimeout(() => setFeedback(null), MEMBER_FEEDBACK_MS);
    return () => clearTimeout(timer);
  }, [feedback]);
  return (
    <>
      <MemberList
        onAddMembers={() => {
          const st = useStore.getState();
          const id = st.currentChannelId;
          if (!id) return;
          const name = st.dmMode ? st.groupChannels.find((g) => g.id === id)?.friendName : channelName(st.servers, id);
          st.setAddMembersModal({ open: true, channelId: id, channelName: name ?? undefined });
        }}
        onMemberContextMenu={(m, e) => {
          e.preventDefault();
          setMenu({
            x: e.clientX,
            y: e.clientY,
            member: {
              id: m.id,
              name: m.name,
              memberType: m.memberType,
              permissionLevel: m.permissionLevel,
              identityGroupId: m.identityGroupId ?? null,
            },
          });
        }}
        canvasThumb={<CanvasThumb />}
        feedback={feedback}
      />
      {menu && (
        <MemberContextMenu
          x={menu.x}
          y={menu.y}
          member={menu.member}
          onClose={() => setMenu(null)}
          onFeedback={(f) => {
            const line = memberFeedback(f);
            setFeedback({ ...line, at: Date.now() });
            const st = useStore.getState();
            if (f.type === "identityGroupChanged") st.setMembers(withIdentityGroup(st.members as Member[], f));
            if (line.reload) st.refreshMembers();
          }}
        />
      )}
    </>
  );
}
