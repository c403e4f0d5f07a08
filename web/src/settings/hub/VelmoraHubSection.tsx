// "Velmora中枢": the WeCom accounts, official accounts and mailboxes the user's bots answer on.
import { useStore } from "../../store/store";
import { EmailSection } from "../email/EmailSection";
import { MpBlock } from "./MpBlock";
import { useHubData } from "./useHubData";
import { WecomBlock } from "./WecomBlock";

export function VelmoraHubSection({ userId }: { userId?: string }) {
  const me = useStore((s) => s.serverUser);
  const uid = userId || (me ? String(me.id) : "");
  const hub = useHubData(uid);
  return (
    <div className="settings-section" data-testid="section-velmorahub">
      <h2 className="section-title">Velmora中枢</h2>
      <div className="muted">把企业微信智能机器人接到你的Ostrel机器人，员工在企业微信里即可直接对话。</div>
      <WecomBlock hub={hub} />
      <MpBlock uid={uid} hub={hub} />
      <EmailSection />
    </div>
  );
}
