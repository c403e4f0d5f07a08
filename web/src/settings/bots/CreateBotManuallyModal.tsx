// "自主创建机器人": name, agent id and identity by hand.
import { useState } from "react";
import { Modal } from "../../widgets/Modal";
import { BotFields, CreateProgress, useCreateDialog } from "./CreatePieces";
import "../../widgets/account.css";

type Json = any;

export function CreateBotManuallyModal({
  isOpen,
  onClose,
  onSuccess,
  userId,
  machineHash,
  deviceName,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSuccess: (bot: Json) => Promise<Json>;
  userId: string;
  machineHash?: string;
  deviceName?: string;
}) {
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
        {d.creating && (
          <CreateProgress
            name={name}
            phase={d.phase}
            waited={d.waited}
            onKeepWaiting={d.keepWaiting}
            onCloseWindow={d.closeWindow}
          />
        )}
        <div className="avatar avatar-lg" style={{ margin: "0 auto 12px", display: "flex" }} title="点击上传头像">
          {name.trim().charAt(0).toUpperCase() || "🤖"}
        </div>
        <BotFields
          d={d}
          isOpen={isOpen}
          name={name}
          setName={setName}
          alias={alias}
          setAlias={setAlias}
          soul={soul}
          setSoul={setSoul}
          aliasExample="xiaozhushou"
          identityLabel="Identity 设置"
          identityPlaceholder="请输入机器人的身份角色设定"
          onCancel={close}
          onCreate={start}
        />
      </div>
    </Modal>
  );
}
