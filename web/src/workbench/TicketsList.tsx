// The tickets panel's list: the tickets in the chosen scope, each with its detail when
// opened, or what to do while there are none.
import { invoke } from "../shell/shell";
import { useStore } from "../store/store";
import { emptyState, type Action, type Dispatch, type Ticket, type TicketDetail } from "./tickets";
import { TicketCard } from "./TicketCard";
import { TicketDetailBody } from "./TicketDetailBody";
import { Button } from "../widgets/Button";

// The bot's risk settings when its identity is known here, the bot settings otherwise.
async function openRisk(agent: string) {
  try {
    const id = await invoke("read_pindle_config", { key: "bot-identity" });
    const entry = id?.[agent];
    const bot = entry && typeof entry === "object" ? (entry as { bot_id?: unknown }).bot_id : undefined;
    if (typeof bot === "string" && bot) return useStore.getState().openBotRiskDialog({ botId: bot, name: agent });
  } catch {
    /* the settings instead */
  }
  useStore.getState().setUserSettingsOpen(true, "bots");
}

export function TicketsList({
  shown,
  mode,
  dispatch,
  loaded,
  labels,
  openId,
  detail,
  busyId,
  onToggle,
  onAction,
}: {
  shown: Ticket[];
  mode: "all" | "supervisor";
  dispatch: Partial<Dispatch>;
  loaded: boolean;
  labels: Record<string, string>;
  openId: string | null;
  detail: { id: string; data?: TicketDetail; error?: string } | null;
  busyId: string | null;
  onToggle: (id: string) => void;
  onAction: (t: Ticket, a: Action) => void;
}) {
  const empty = emptyState(dispatch);
  if (mode === "supervisor" && shown.length === 0) return <div className="tickets-empty">该总管还没有工单</div>;
  if (empty)
    return (
      <div className="tickets-empty-block" data-testid="tickets-empty-block">
        <div className="tickets-empty-icon">🧰</div>
        <div className="tickets-empty-title">{empty.title}</div>
        <div className="tickets-empty-body">{empty.body}</div>
        <Button type="button" kind="primary" onClick={() => useStore.getState().setUserSettingsOpen(true, "bots")}>
          {empty.primary}
        </Button>
        {empty.secondary && (
          <Button type="button" onClick={() => void openRisk(empty.agent!)}>
            {empty.secondary}
          </Button>
        )}
      </div>
    );
  if (loaded && shown.length === 0)
    return <div className="tickets-empty">还没有工单。在总管的私聊里派一张单试试。</div>;
  return shown.map((t) => (
    <div key={t.id}>
      <TicketCard
        ticket={t}
        labels={labels}
        open={openId === t.id}
        busy={busyId === t.id}
        onToggle={() => onToggle(t.id)}
        onAction={(a) => onAction(t, a)}
      />
      {openId === t.id && <TicketDetailBody detail={detail?.id === t.id ? detail : null} labels={labels} />}
    </div>
  ));
}
