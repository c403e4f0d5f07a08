// The confirmation before a bot's token is replaced.
import { Button } from "../../widgets/Button";
import { Modal } from "../../widgets/Modal";

export function ResetTokenModal({
  name,
  busy,
  onClose,
  onConfirm,
}: {
  name?: string;
  busy: boolean;
  onClose: () => void;
  onConfirm: () => void;
}) {
  return (
    <Modal isOpen onClose={() => !busy && onClose()} title="重置 Token" size="sm">
      <div>
        重置后，{name} 的旧 Token 将立即失效， 机器人需要用新 Token 才能发消息。绑定的 Harrowen Agent 不受影响。
      </div>
      <div style={{ marginTop: 8 }}>确定要重置吗？</div>
      <div className="modal-actions">
        <Button kind="ghost" disabled={busy} onClick={onClose}>
          取消
        </Button>
        <Button kind="danger" disabled={busy} onClick={onConfirm}>
          {busy ? "重置中..." : "确定重置"}
        </Button>
      </div>
    </Modal>
  );
}
