import { useState } from "react";
import { errorText } from "../../auth/login";
import { redactSecret } from "../../providers/models";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import { keysClear, keysSet, keysStatus } from "./modelApi";
import { keyRowLine, keyRowState, type KeyRow } from "./modelRules";
import { InlineKeyInput } from "./KeyFields";
import { Button } from "../../widgets/Button";
import { useAsyncData } from "../../lib/useAsyncData";

function KeyEditor({ row, onDone }: { row: KeyRow; onDone: (saved: boolean) => void }) {
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  const save = async () => {
    const k = key.trim();
    if (!k) return toast("请先填入 key", "error");
    try {
      await keysSet(row.capability, row.provider, k);
      setKey("");
      onDone(true);
      toast("已保存到本机（0600）", "success");
    } catch (e) {
      toast("保存失败：" + redactSecret(errorText(e, ""), k), "error");
    }
  };
  return (
    <div className="inline-edit">
      <InlineKeyInput
        data-testid="key-input"
        type={shown ? "text" : "password"}
        placeholder={`粘贴 ${row.env || "key"}（不会发到对话里）`}
        value={key}
        onChange={(e) => setKey(e.target.value)}
        onEnter={() => void save()}
        onEscape={() => (setKey(""), onDone(false))}
      />
      <Button kind="link" onClick={() => setShown((v) => !v)}>
        {shown ? "隐藏" : "显示"}
      </Button>
      <Button kind="primary" shape="dialog" size="small" data-testid="key-save" onClick={() => void save()}>
        保存
      </Button>
      <Button shape="dialog" size="small" onClick={() => (setKey(""), onDone(false))}>
        取消
      </Button>
    </div>
  );
}

export function CapabilityKeysBlock() {
  // A reload after a save or a clear wins over one still out from before it.
  const keys = useAsyncData(async () => {
    const list = await keysStatus();
    return Array.isArray(list) ? list : [];
  }, "keys");
  const rows: KeyRow[] | null = keys.error ? [] : (keys.data ?? null);
  const failed = Boolean(keys.error) && !keys.loading;
  const load = keys.refresh;
  const [editing, setEditing] = useState<string | null>(null);
  const [clearing, setClearing] = useState<string | null>(null);
  const clear = async (r: KeyRow) => {
    const id = `${r.capability}.${r.provider}`;
    const ok = await showConfirm({
      title: "清除这条密钥？",
      message: `${id} 清除后，用到它的功能会提示「缺凭据」，直到重新填写。`,
      confirmText: "清除",
      danger: true,
    });
    if (!ok) return;
    setClearing(id);
    try {
      await keysClear(r.capability, r.provider);
      await load();
      toast("已清除", "success");
    } catch (e) {
      toast("清除失败：" + errorText(e, ""), "error");
    } finally {
      setClearing(null);
    }
  };
  return (
    <div className="settings-block" data-testid="keys-block" aria-busy={rows === null}>
      <h3 className="block-title">能力密钥</h3>
      <div className="muted">
        只存在本机（~/.ostrelai/keys.toml，权限 0600）。填了就能用； 没填的功能会提示缺哪一把，不会报「未知错误」。
      </div>
      {rows === null && <div className="muted">读取中...</div>}
      {failed && (
        <div className="settings-warn">
          密钥状态读取失败，可能是运行时还没就绪。
          <Button kind="link" onClick={() => void load()}>
            重试
          </Button>
        </div>
      )}
      {(rows ?? []).map((r) => {
        const id = `${r.capability}.${r.provider}`;
        return (
          <div className="settings-card key-row" key={id} data-testid="key-row" data-key={id}>
            <div className="model-row-main">
              <div className="model-row-title">
                <span className="mono">{id}</span>
                <span className="chip" data-testid="key-state">
                  {keyRowState(r)}
                </span>
              </div>
              <div className="muted">{keyRowLine(r)}</div>
              {editing === id && (
                <KeyEditor
                  row={r}
                  onDone={(saved) => {
                    setEditing(null);
                    if (saved) void load();
                  }}
                />
              )}
            </div>
            {r.mode === "key" && editing !== id && (
              <div className="row-actions">
                <Button shape="dialog" data-testid="key-fill" onClick={() => setEditing(id)}>
                  {r.configured ? "更换" : "填写"}
                </Button>
                {r.configured && (
                  <Button
                    kind="danger"
                    shape="dialog"
                    data-testid="key-clear"
                    disabled={clearing === id}
                    onClick={() => void clear(r)}
                  >
                    {clearing === id ? <span className="spinner" /> : "清除"}
                  </Button>
                )}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
