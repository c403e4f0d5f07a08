// "自主创建机器人": name, agent id and identity by hand.
import { useState } from "react";
import { Modal } from "../../widgets/Modal";
import { agentIdInput, BotRoleSelector, CreateProgress, SupervisorCategorySelect, useCreateDialog } from "./CreatePieces";
import { canSubmit } from "../../workbench/supervisors";
import "../account.css";

type Json = any;

export function CreateBotManuallyModal({ isOpen, onClose, onSuccess, userId, machineHash, deviceName }: { isOpen: boolean; onClose: () => void; onSuccess: (bot: Json) => Promise<Json>; userId: string; machineHash?: string; deviceName?: string }) {
  const [name, setName] = useState("");
  const [alias, setAlias] = useState("");
  const [soul, setSoul] = useState("");
  const d = useCreateDialog(isOpen, onClose);
  const reset = () => {
    setName("");
    setAlias("");
    setSoul("");
    d.setMessage("");
  };
  const close = () => {
    if (d.creating) return;
    reset();
    onClose();
  };
  const start = () => {
    if (!name.trim() || !alias.trim() || !userId) return;
    void d.run({ userId, name: name.trim(), alias: alias.trim(), soul, machineHash, deviceName }, onSuccess, reset);
  };
  return (
    <Modal isOpen={isOpen} onClose={close} title="自主创建机器人" size="md">
      <div style={{ position: "relative" }}>
        {d.creating && <CreateProgress name={name} phase={d.phase} waited={d.waited} onKeepWaiting={d.keepWaiting} onCloseWindow={d.closeWindow} />}
        <div className="avatar avatar-lg" style={{ margin: "0 auto 12px", display: "flex" }} title="点击上传头像">
          {name.trim().charAt(0).toUpperCase() || "🤖"}
        </div>
        <BotRoleSelector value={d.role} onChange={d.setRole} supervisorCount={d.count} disabled={d.creating} />
        <SupervisorCategorySelect isOpen={isOpen} visible={d.role === "supervisor"} value={d.category} onChange={d.setCategory} onItems={d.setCategoryItems} disabled={d.creating} />
        <label className="field-group">
          <span className="field-label">机器人名称</span>
          <input className="field" placeholder="请输入机器人名称" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field-group">
          <span className="field-label">
            Agent ID <span className="field-note">（拼音/英文，不含标点）</span>
          </span>
          <input className="field" placeholder="如：xiaozhushou" value={alias} onChange={(e) => setAlias(agentIdInput(e.target.value))} />
        </label>
        <label className="field-group">
          <span className="field-label">Identity 设置</span>
          <textarea className="textarea" rows={4} placeholder="请输入机器人的身份角色设定" value={soul} onChange={(e) => setSoul(e.target.value)} />
        </label>
        {d.message && <div className="msg-err" data-testid="create-message">{d.message}</div>}
        <div className="modal-actions">
          <button className="btn btn-ghost" onClick={close}>
            取消
          </button>
          <button className="btn btn-primary" disabled={!name.trim() || !alias.trim() || d.creating || !canSubmit(d.role, d.category)} onClick={start}>
            {d.creating ? "创建中..." : "创建并绑定"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
