// What a saved official account needs entered on the platform's side, each value with a copy button.
import type { CreatedMpAccount } from "../../api/records";
import { Button } from "../../widgets/Button";
import { CopyButton, type CopyState } from "./CopyButton";

export function MpDone({ done, copy, onFinish }: { done: CreatedMpAccount; copy: CopyState; onFinish: () => void }) {
  return (
    <div className="settings-card email-form" data-testid="mp-done">
      <div className="block-title">配置完成，请到公众号后台提交服务器配置</div>
      <div className="muted small">
        把这 3 个值填到公众号后台「设置与开发 → 基本配置 → 服务器配置」，然后提交（先保存，再填地址，顺序不能反）：
      </div>
      {(
        [
          ["url", "URL（服务器地址）", done.callback_url],
          ["token", "Token", done.token],
          ["aes", "EncodingAESKey", done.encoding_aes_key],
        ] as const
      ).map(([k, label, value]) => (
        <div className="setting-line" key={k}>
          <span className="muted">{label}</span>
          <span className="mono small" data-testid={`mp-done-${k}`}>
            {value}
          </span>
          <CopyButton state={copy} k={`done-${k}`} text={String(value ?? "")} />
        </div>
      ))}
      <Button kind="primary" shape="dialog" onClick={onFinish}>
        完成
      </Button>
    </div>
  );
}
