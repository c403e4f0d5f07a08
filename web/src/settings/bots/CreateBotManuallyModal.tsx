// "自主创建机器人": name, agent id and identity by hand.
import { Modal } from "../../widgets/Modal";
import { BotFields, CreatingOverlay, type CreateBotModalProps, useCreateDialog } from "./CreatePieces";
import { useBotDraft } from "./useBotDraft";
import "../account.css";

export function CreateBotManuallyModal({
  isOpen,
  onClose,
  onSuccess,
  userId,
  machineHash,
  deviceName,
}: CreateBotModalProps) {
  const draft = useBotDraft();
  const d = useCreateDialog(isOpen, onClose);
  const reset = () => {
    draft.clear();
    d.setMessage("");
  };
  const close = () => d.close(reset);
  const start = () => {
    if (!draft.ready(userId)) return;
    void d.run({ userId, ...draft.fields(), machineHash, deviceName }, onSuccess, reset);
  };
  return (
    <Modal isOpen={isOpen} onClose={close} title="自主创建机器人" size="md">
      <div style={{ position: "relative" }}>
        <CreatingOverlay d={d} name={draft.name} />
        <div className="avatar avatar-lg" style={{ margin: "0 auto 12px", display: "flex" }} title="点击上传头像">
          {draft.name.trim().charAt(0).toUpperCase() || "🤖"}
        </div>
        <BotFields
          d={d}
          isOpen={isOpen}
          draft={draft}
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
