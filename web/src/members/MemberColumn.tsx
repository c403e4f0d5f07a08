// The channel's right column: the member list with the member context menu and the canvas
// thumbnail in its slot.
import { useState } from "react";
import { MemberContextMenu, type MenuMember } from "../chat/MemberMenu";
import { useStore } from "../store/store";
import { CanvasThumb } from "../workbench/CanvasThumb";
import { toast } from "../widgets/toast";
import { MemberList } from "./MemberList";

export function MemberColumn() {
  const [menu, setMenu] = useState<{ x: number; y: number; member: MenuMember } | null>(null);
  return (
    <>
      <MemberList
        onAddMembers={() => {
          const st = useStore.getState();
          if (st.currentChannelId) st.setAddMembersModal({ open: true, channelId: st.currentChannelId });
        }}
        onMemberContextMenu={(m, e) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, member: { id: m.id, name: m.name, memberType: m.memberType, permissionLevel: m.permissionLevel, identityGroupId: m.identityGroupId ?? null } });
        }}
        canvasThumb={<CanvasThumb />}
      />
      {menu && (
        <MemberContextMenu
          x={menu.x}
          y={menu.y}
          member={menu.member}
          onClose={() => setMenu(null)}
          onFeedback={(f) => {
            if (f.type === "removedChannel" || f.type === "removedCommunity" || f.type === "identityGroupChanged" || f.type === "permissionChanged") useStore.getState().refreshMembers();
            else if (f.type === "noPermission") toast("权限不足", "info");
            else if (f.type === "error" || f.type === "info") toast(f.message, f.type);
            else if (f.type === "copied") toast("已复制", "success");
            else if (f.type === "copyFailed") toast("复制失败", "error");
          }}
        />
      )}
    </>
  );
}
