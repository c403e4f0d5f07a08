// The confirmation before another device's login is ended.
import type { LoginSession } from "../../api/records";
import { Button } from "../../widgets/Button";
import { useOpeningFocus } from "../../widgets/layers";
import { Modal } from "../../widgets/Modal";
import { sessionName } from "./accountRules";

export function SignOutModal({
  session,
  onCancel,
  onConfirm,
}: {
  session: LoginSession | null;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const cancel = useOpeningFocus<HTMLButtonElement>();
  return (
    <Modal isOpen onClose={onCancel} title="确认退出设备" size="sm">
      <div>确定要退出设备「{sessionName(session)}」的登录吗？ 该设备将无法再接收消息和访问你的账户。</div>
      <div className="modal-actions">
        <Button ref={cancel} kind="ghost" onClick={onCancel}>
          取消
        </Button>
        <Button kind="danger" onClick={onConfirm}>
          退出设备
        </Button>
      </div>
    </Modal>
  );
}
