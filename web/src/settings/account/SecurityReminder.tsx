import { Button } from "../../widgets/Button";
// The notice shown while neither a phone nor an e-mail is bound for two-factor protection.
export function SecurityReminder({ onSetUp, onDismiss }: { onSetUp: () => void; onDismiss: () => void }) {
  return (
    <div className="notice" data-testid="security-reminder">
      <span>⚠️</span>
      <div style={{ flex: 1 }}>
        <div className="sec-row-label">账户安全提醒</div>
        <div className="sec-row-desc">
          你尚未绑定手机或邮箱，新设备登录时无法获得二次验证保护。
          <Button kind="link" onClick={onSetUp}>
            立即设置
          </Button>
        </div>
      </div>
      <Button kind="close" title="关闭" onClick={onDismiss}>
        ×
      </Button>
    </div>
  );
}
