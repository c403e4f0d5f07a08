// The support team: bot and human staff, and a direct message with one of them.
import { useState } from "react";
import { api } from "../../api/client";
import { useAsyncData } from "../../lib/useAsyncData";
import { absoluteAvatar } from "../../members/memberRules";
import { useStore } from "../../store/store";
import { Menu, MenuItem } from "../../widgets/Menu";
import { Modal } from "../../widgets/Modal";
import { toast } from "../../widgets/toast";
import { initialOf, shapeStaff, type Staff } from "../friends/friendRules";
import { createDmWith, showDm } from "../openDm";
import "../account.css";
import { Button } from "../../widgets/Button";

export async function contactStaff(staff: Staff) {
  const st = useStore.getState();
  const me = st.serverUser;
  if (!me) return;
  const existing = st.dmChannels.find((c) => c.friendId === staff.id);
  if (existing) {
    st.setDmChannels([existing, ...st.dmChannels.filter((c) => c !== existing)]);
    showDm(existing.id);
    return;
  }
  try {
    const id = await createDmWith(me.id, staff.id, {
      friendId: staff.id,
      friendName: staff.username,
      avatar: staff.avatar,
      lastMessage: undefined,
      lastMessageAt: Date.now(),
      unreadCount: 0,
      member_count: 2,
      creator_id: me.id,
    });
    const now = useStore.getState();
    now.setCurrentChannel(id);
    now.setDmMode(true);
  } catch (e) {
    console.warn("[Support] 创建客服私信失败：", e);
    // The dialog closes either way: without a word the click would seem to do nothing.
    toast("联系客服失败，请稍后重试", "error");
  } finally {
    useStore.getState().setUserSettingsOpen(false);
  }
}

function StaffCard({ s, onOpen, onMenu }: { s: Staff; onOpen: () => void; onMenu: (e: React.MouseEvent) => void }) {
  const src = absoluteAvatar(s.avatar, api.baseUrl);
  return (
    <Button kind="tile" className="card as-box" data-testid="staff-card" onClick={onOpen} onContextMenu={onMenu}>
      <span className="avatar-wrap">
        <span className="avatar">{src ? <img src={src} alt="" /> : initialOf(s.username)}</span>
        <span className={`dot${s.onlineStatus === "online" ? " dot-online" : ""}`} />
      </span>
      <div className="card-main">
        <div className="card-name">{s.username}</div>
      </div>
    </Button>
  );
}

// A failed read shows no staff, as an empty list would.
async function loadStaff(): Promise<Staff[]> {
  try {
    return shapeStaff(await api.request("/api/staff"));
  } catch (e) {
    console.warn("[Support] 读取客服失败：", e);
    return [];
  }
}

export function CustomerServiceSection() {
  const staff = useAsyncData(loadStaff, "staff").data ?? null;
  const [menu, setMenu] = useState<{ x: number; y: number; s: Staff } | null>(null);
  const [detail, setDetail] = useState<Staff | null>(null);
  const contact = (s: Staff) => {
    setMenu(null);
    setDetail(null);
    void contactStaff(s);
  };
  const bots = (staff ?? []).filter((s) => s.memberType !== "human");
  const humans = (staff ?? []).filter((s) => s.memberType === "human");
  const group = (title: string, list: Staff[]) =>
    list.length > 0 && (
      <div className="sec-block">
        <div className="sec-block-title">{title}</div>
        <div className="cards">
          {list.map((s) => (
            <StaffCard
              key={s.id}
              s={s}
              onOpen={() => setDetail(s)}
              onMenu={(e) => {
                e.preventDefault();
                setMenu({ x: e.clientX, y: e.clientY, s });
              }}
            />
          ))}
        </div>
      </div>
    );
  return (
    <div className="sec" data-testid="support-section">
      <h2 className="sec-title">Ostrel客服团队</h2>
      <p className="sec-sub">有问题随时找我们，可以帮你解决各种使用及技术问题。</p>
      {staff === null && <div className="empty">加载中...</div>}
      {staff && staff.length === 0 && (
        <div className="empty">
          <div>暂无客服在线</div>
          <div>请稍后再来</div>
        </div>
      )}
      {group("机器人客服", bots)}
      {group("人工客服", humans)}
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <MenuItem onClick={() => contact(menu.s)}>咨询客服</MenuItem>
        </Menu>
      )}
      {detail && (
        <Modal isOpen onClose={() => setDetail(null)} title={detail.username} size="sm">
          <div style={{ textAlign: "center" }}>
            <span className="avatar-wrap">
              <span className="avatar avatar-lg">
                {absoluteAvatar(detail.avatar, api.baseUrl) ? (
                  <img src={absoluteAvatar(detail.avatar, api.baseUrl)} alt="" />
                ) : (
                  initialOf(detail.username)
                )}
              </span>
              <span className={`dot${detail.onlineStatus === "online" ? " dot-online" : ""}`} />
            </span>
            <div className="sec-row-label" style={{ marginTop: 8 }}>
              {detail.username}
              <span className="chip">{detail.memberType === "human" ? "人工客服" : "机器人客服"}</span>
            </div>
            <div className="sec-row-desc">{detail.onlineStatus === "online" ? "● 在线" : "○ 离线"}</div>
            <Button kind="primary" style={{ marginTop: 12 }} onClick={() => contact(detail)}>
              咨询客服
            </Button>
          </div>
        </Modal>
      )}
    </div>
  );
}

export const SupportSection = CustomerServiceSection;
