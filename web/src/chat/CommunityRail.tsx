// The community rail: one icon per community, dragged to reorder them, and the button that
// creates or joins one.
import { useState } from "react";
import { Plus } from "lucide-react";
import { api } from "../api/client";
import { API_BASE } from "../api/base";
import { useStore } from "../store/store";
import { safeUrl } from "./MessageContent";
import { Button } from "../widgets/Button";

export const iconSrc = (icon: string | undefined) => (icon ? safeUrl(icon, API_BASE) : null);

// `dragging` is the one drag the sidebar follows (a community or a channel): a channel
// dropped here moves nothing.
export function CommunityRail({
  dragging,
  onDragging,
  onMenu,
  onAdd,
}: {
  dragging: string | null;
  onDragging(id: string | null): void;
  onMenu(x: number, y: number, id: string): void;
  onAdd(): void;
}) {
  const servers = useStore((s) => s.servers);
  const currentServerId = useStore((s) => s.currentServerId);
  const [railOver, setRailOver] = useState<string | null>(null);

  const onRailDrop = (targetId: string | null) => {
    const dragged = dragging;
    onDragging(null);
    setRailOver(null);
    if (!dragged || !targetId || dragged === targetId) return;
    const list = [...useStore.getState().servers];
    const from = list.findIndex((s) => s.id === dragged);
    const to = list.findIndex((s) => s.id === targetId);
    if (from < 0 || to < 0) return;
    const [s] = list.splice(from, 1);
    list.splice(to, 0, s);
    useStore.getState().setServersOnly(list);
    void api
      .reorderCommunities(list.map((x, i) => ({ id: x.id, sort_order: i })))
      .catch((e) => console.warn("[Sidebar] 社团排序失败:", e));
  };

  return (
    <nav className="rail" data-testid="rail">
      {servers.map((s) => {
        const src = iconSrc(s.icon);
        return (
          <Button
            kind="tile"
            key={s.id}
            className={`rail-icon${s.id === currentServerId ? " rail-active" : ""}${railOver === s.id ? " rail-over" : ""}`}
            title={s.name}
            data-testid="rail-community"
            draggable
            onClick={() => useStore.getState().setCurrentServer(s.id)}
            onContextMenu={(e) => {
              e.preventDefault();
              useStore.getState().setCurrentServer(s.id);
              onMenu(Math.min(e.clientX, window.innerWidth - 230), Math.min(e.clientY, window.innerHeight - 310), s.id);
            }}
            onDragStart={() => onDragging(s.id)}
            onDragOver={(e) => (e.preventDefault(), setRailOver(s.id))}
            onDrop={() => onRailDrop(s.id)}
            onDragEnd={() => onRailDrop(railOver)}
          >
            {src ? <img src={src} alt="" /> : <span>{s.name?.[0]?.toUpperCase() ?? "?"}</span>}
          </Button>
        );
      })}
      <Button kind="tile" className="rail-icon rail-add" title="社区·团队" onClick={onAdd}>
        <Plus size={22} />
      </Button>
    </nav>
  );
}
