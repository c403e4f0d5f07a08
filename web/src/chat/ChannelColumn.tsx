// The channel column of a community: categories that fold, and channel rows that are
// dragged to reorder them.
import type { DragEvent, MouseEvent as ReactMouseEvent } from "react";
import { ChevronDown, ChevronRight, Hash, Settings } from "lucide-react";
import { useStore } from "../store/store";
import type { Channel } from "../store/types";
import type { Row } from "./channelOrder";
import { unreadBadge } from "./dmEntries";
import { Button } from "../widgets/Button";

export function ChannelButton(props: {
  channel: Channel;
  isActive: boolean;
  isDragOver: boolean;
  unreadCount?: number;
  onClick(): void;
  onContextMenu(e: ReactMouseEvent): void;
  onSettings(): void;
  onDragStart(e: DragEvent): void;
  onDragOver(e: DragEvent): void;
  onDragLeave(e: DragEvent): void;
  onDrop(e: DragEvent): void;
}) {
  const count = props.unreadCount ?? (props.channel.unreadCount as number | undefined) ?? 0;
  return (
    <div
      className={`channel-row${props.isActive ? " channel-active" : ""}${props.isDragOver ? " channel-dragover" : ""}`}
      data-testid="channel-row"
      data-channel-id={props.channel.id}
      draggable
      onContextMenu={props.onContextMenu}
      onDragStart={props.onDragStart}
      onDragOver={props.onDragOver}
      onDragLeave={props.onDragLeave}
      onDrop={props.onDrop}
    >
      <Button kind="plain" className="row-main" onClick={props.onClick}>
        <Hash size={16} className="channel-hash" />
        <span className="channel-name">{props.channel.name}</span>
        {count > 0 && <span className="badge">{unreadBadge(count)}</span>}
      </Button>
      <Button
        kind="plain"
        className="channel-settings"
        title="频道设置"
        onClick={(e) => {
          e.stopPropagation();
          props.onSettings();
        }}
      >
        <Settings size={14} />
      </Button>
    </div>
  );
}

function CategoryRow({
  category,
  open,
  onMenu,
}: {
  category: Channel;
  open: boolean;
  onMenu(x: number, y: number): void;
}) {
  return (
    <div
      className="category-row"
      data-testid="category-row"
      onContextMenu={(e) => (e.preventDefault(), onMenu(e.clientX, e.clientY))}
    >
      <Button
        kind="plain"
        className="row-main"
        aria-expanded={open}
        onClick={() => useStore.getState().toggleCategoryCollapse(category.id)}
      >
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        <span className="category-name">{category.name}</span>
      </Button>
      <Button
        kind="plain"
        className="channel-settings"
        title="分类设置"
        onClick={(e) => (e.stopPropagation(), onMenu(e.clientX, e.clientY))}
      >
        <Settings size={12} />
      </Button>
    </div>
  );
}

export function ChannelColumn(props: {
  rows: Row[];
  currentChannelId: string | null;
  dragOver: string | null;
  onOpen(c: Channel): void;
  onMenu(x: number, y: number, id: string, type: "category" | "channel"): void;
  onSettings(channelId: string): void;
  onDragStart(id: string): void;
  onDragOver(id: string | null): void;
  onDrop(targetId: string): void;
}) {
  const collapsed = useStore((s) => s.collapsedCategories);
  const unread = useStore((s) => s.channelUnreadCounts);
  return (
    <div className="channel-scroll">
      {props.rows.map((r) => {
        if (r.type === "category")
          return (
            <CategoryRow
              key={r.channel.id}
              category={r.channel}
              open={!collapsed.includes(r.channel.id)}
              onMenu={(x, y) => props.onMenu(x, y, r.channel.id, "category")}
            />
          );
        if (r.parentCategory && collapsed.includes(r.parentCategory)) return null;
        return (
          <ChannelButton
            key={r.channel.id}
            channel={r.channel}
            isActive={r.channel.id === props.currentChannelId}
            isDragOver={props.dragOver === r.channel.id}
            unreadCount={unread[r.channel.id]}
            onClick={() => props.onOpen(r.channel)}
            onContextMenu={(e) => (e.preventDefault(), props.onMenu(e.clientX, e.clientY, r.channel.id, "channel"))}
            onSettings={() => props.onSettings(r.channel.id)}
            onDragStart={() => props.onDragStart(r.channel.id)}
            onDragOver={(e) => (e.preventDefault(), props.onDragOver(r.channel.id))}
            onDragLeave={() => props.onDragOver(null)}
            onDrop={() => props.onDrop(r.channel.id)}
          />
        );
      })}
    </div>
  );
}
