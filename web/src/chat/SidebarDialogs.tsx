// The sidebar's own dialogs: naming a channel or category (or picking a channel's
// category), and creating or joining a community.
import { API_BASE } from "../api/base";
import { findChannel } from "../store/channelTree";
import type { Server } from "../store/types";
import { Button } from "../widgets/Button";
import { Modal } from "../widgets/Modal";
import { toast } from "../widgets/toast";
import { safeUrl } from "./MessageContent";
import { teamAvatarPath, type SidebarDialogState } from "./useSidebarDialog";

export const NAMED_DIALOGS = ["addChannel", "addCategory", "changeCategory", "rename"];

export function NameDialog({ state, server }: { state: SidebarDialogState; server: Server | undefined }) {
  const { dialog, close, name, setName, submit, categories, categoryChoice, setCategoryChoice, error, busy } = state;
  if (!dialog) return null;
  const currentChannelName =
    dialog.kind === "changeCategory" && server ? findChannel(server.channels, dialog.channelId)?.name : undefined;
  const dialogTitle: Record<string, [string, string]> = {
    addChannel: ["创建频道", "建立一个新的聊天频道，开始团队协作"],
    addCategory: ["创建分类", "将频道分组管理，提高组织效率"],
    changeCategory: ["关联分类", `为「${currentChannelName ?? "此频道"}」选择归属分类`],
    rename: ["重命名", "输入新的名称"],
    addCommunity: ["创建或者加入", "开始吧~"],
  };
  return (
    <Modal isOpen onClose={close} title={dialogTitle[dialog.kind][0]} size="sm">
      <div className="muted dialog-sub">{dialogTitle[dialog.kind][1]}</div>
      {dialog.kind !== "changeCategory" && (
        <input
          className="field"
          autoFocus
          data-testid="dialog-name"
          placeholder={
            { addChannel: "输入频道名称", addCategory: "输入分类名称", rename: "输入新名称" }[dialog.kind as string]
          }
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void submit()}
        />
      )}
      {(dialog.kind === "addChannel" || dialog.kind === "changeCategory") && (
        <div className="field-group dialog-gap">
          <label className="field-label">{dialog.kind === "addChannel" ? "关联分类" : "分类"}</label>
          {categories.length === 0 ? (
            <div className="muted">{dialog.kind === "addChannel" ? "请先创建分类" : "暂无可用分类"}</div>
          ) : (
            <select className="field" value={categoryChoice} onChange={(e) => setCategoryChoice(e.target.value)}>
              <option value="">{dialog.kind === "addChannel" ? "请选择分类" : "无分类"}</option>
              {categories.map((c) => (
                <option key={c.id} value={String(c.id)}>
                  {c.name}
                </option>
              ))}
            </select>
          )}
        </div>
      )}
      {error && <div className="field-error">{error}</div>}
      <div className="dialog-buttons">
        <Button shape="dialog" onClick={close}>
          取消
        </Button>
        <Button
          kind="primary"
          shape="dialog"
          data-testid="dialog-submit"
          disabled={
            busy ||
            (dialog.kind === "addChannel"
              ? !name.trim() || !categoryChoice
              : dialog.kind !== "changeCategory" && !name.trim())
          }
          onClick={() => void submit()}
        >
          {dialog.kind === "rename" ? "确认" : dialog.kind === "changeCategory" ? "确定" : "创建"}
        </Button>
      </div>
    </Modal>
  );
}

export function CommunityDialog({ state }: { state: SidebarDialogState }) {
  const { close, mode, setMode, setAvatar, setPickAvatar, avatar, name, setName, submit, error, busy } = state;
  return (
    <Modal
      isOpen
      onClose={close}
      title={mode === "choice" ? "创建或者加入" : mode === "create" ? "创建社区或团队" : "加入社区或团队"}
      size="sm"
    >
      {mode === "choice" && (
        <div className="community-choice">
          <div className="muted dialog-sub">开始吧~</div>
          <Button
            kind="primary"
            shape="dialog"
            onClick={() => (setMode("create"), setAvatar((a) => a ?? teamAvatarPath()))}
          >
            创建社区或团队
          </Button>
          <Button shape="dialog" onClick={() => setMode("join")}>
            加入社区或团队
          </Button>
          <div className="muted dialog-hint">如你有邀请码,也可以加入</div>
        </div>
      )}
      {mode === "create" && (
        <>
          <Button kind="tile" className="community-avatar as-box" onClick={() => setPickAvatar(true)}>
            {avatar && safeUrl(avatar, API_BASE) ? (
              <img src={safeUrl(avatar, API_BASE)!} alt="" />
            ) : (
              <span>{name[0] ?? "+"}</span>
            )}
          </Button>
          <input
            className="field"
            autoFocus
            placeholder="输入新团队/社区名称"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void submit()}
          />
          {error && <div className="field-error">{error}</div>}
          <div className="dialog-buttons">
            <Button shape="dialog" onClick={() => setMode("choice")}>
              返回
            </Button>
            <Button kind="primary" shape="dialog" disabled={busy || !name.trim()} onClick={() => void submit()}>
              {busy ? "创建中..." : "创建"}
            </Button>
          </div>
        </>
      )}
      {mode === "join" && (
        <>
          <input className="field" placeholder="输入邀请码" value={name} onChange={(e) => setName(e.target.value)} />
          <div className="dialog-buttons">
            <Button shape="dialog" onClick={() => setMode("choice")}>
              取消
            </Button>
            <Button kind="primary" shape="dialog" onClick={() => toast("加入功能开发中", "info")}>
              加入
            </Button>
          </div>
        </>
      )}
    </Modal>
  );
}
