// Switching one agent's model, proven by reading it back.
import { useState } from "react";
import { Modal } from "../widgets/Modal";
import { toast } from "../widgets/toast";
import { errorText } from "../lib/errorText";
import { useAsyncData } from "../lib/useAsyncData";
import { restartRuntimeAndReconnect } from "../runtime/restart";
import { agentsList, providersList } from "./providers";
import { setAgentModel, switchAgentModel } from "./models";
import { Button } from "../widgets/Button";

type Entry = { reference: string; alias?: string; model?: string };

export function SwitchModelModal({
  alias,
  onClose,
  onSaved,
  onOpenModelConfig,
}: {
  alias: string;
  onClose: () => void;
  onSaved?: () => void;
  onOpenModelConfig?: () => void;
}) {
  const [picked, setSelected] = useState<string | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  const [restarting, setRestarting] = useState(false);

  // A list that cannot be read shows as empty, and an agent list that cannot be read as no
  // model of its own: the dialog still opens to choose one.
  const { data, loading, setData } = useAsyncData(async () => {
    const entries: Entry[] = await providersList().then(
      (l) => (l ?? []).map((p) => ({ reference: p.reference, alias: p.alias, model: p.model ?? undefined })),
      () => [],
    );
    const current = await agentsList().then(
      (l) => (l ?? []).find((a) => a.alias === alias)?.providerRef ?? undefined,
      () => undefined,
    );
    return { entries, current };
  }, alias);
  const list = data?.entries ?? [];
  const current = data?.current;
  // Until the user picks one, the choice is the list's first entry.
  const selected = picked ?? list[0]?.reference;

  const label = (ref: string | undefined) => {
    if (!ref) return "默认模型（未单独设置）";
    const e = list.find((x) => x.reference === ref);
    if (!e) return ref;
    return e.model || "未配置模型";
  };
  const confirm = async () => {
    if (!selected) return setError("请选择要切换的模型");
    setBusy(true);
    setError("");
    try {
      await switchAgentModel(alias, selected, {
        setModel: setAgentModel,
        listAgents: async () =>
          ((await agentsList()) ?? []).map((a) => ({ alias: a.alias, providerRef: a.providerRef })),
      });
      setData((d) => d && { ...d, current: selected });
      setSaved(true);
      onSaved?.();
    } catch (e) {
      setError(errorText(e) || "切换失败");
    } finally {
      setBusy(false);
    }
  };
  const restart = async () => {
    setRestarting(true);
    try {
      await restartRuntimeAndReconnect();
      toast("已重启 AI 运行时", "success");
    } catch (e) {
      toast(`重启失败：${errorText(e)}`, "error");
    } finally {
      setRestarting(false);
    }
  };
  const selectedEntry = list.find((x) => x.reference === selected);
  return (
    <Modal isOpen onClose={onClose} title="切换模型" size="sm">
      <div data-testid="switch-model">
        <div className="field-group">
          <span className="field-label">当前模型</span>
          <span>{loading ? "加载中..." : label(current)}</span>
        </div>
        <div className="field-group">
          <span className="field-label">切换为：</span>
          <Button kind="row" className="field" style={{ textAlign: "left" }} onClick={() => setOpen((o) => !o)}>
            {selectedEntry ? selectedEntry.model || "未配置模型" : "选择模型"}
          </Button>
          {open && (
            <div className="picker-list" role="listbox">
              {loading && <div className="empty">加载中...</div>}
              {!loading && list.length === 0 && (
                <div className="empty">
                  还没有添加模型{" "}
                  <Button
                    kind="link"
                    onClick={() => {
                      onClose();
                      onOpenModelConfig?.();
                    }}
                  >
                    去模型配置里添加
                  </Button>
                </div>
              )}
              {list.map((e) => (
                <Button
                  kind="row"
                  key={e.reference}
                  role="option"
                  aria-selected={e.reference === selected}
                  className="picker-row as-box"
                  onClick={() => {
                    setSelected(e.reference);
                    setOpen(false);
                    setError("");
                  }}
                >
                  <span style={{ flex: 1 }}>
                    {e.model || "未配置模型"}
                    {e.model && e.alias && <span className="field-note"> {e.alias}</span>}
                  </span>
                  {e.reference === current && <span className="chip">当前</span>}
                  {e.reference === selected && <span>✓</span>}
                </Button>
              ))}
            </div>
          )}
        </div>
        {error && <div className="msg-err">{error}</div>}
        {saved && (
          <div className="notice">
            <span style={{ flex: 1 }}>已保存，需重启 AI 运行时生效</span>
            <Button disabled={restarting} onClick={() => void restart()}>
              <span className={restarting ? "spin" : undefined}>↻</span> 立即重启
            </Button>
          </div>
        )}
        <div className="modal-actions">
          <Button kind="ghost" onClick={onClose}>
            取消
          </Button>
          <Button kind="primary" disabled={busy} onClick={() => void confirm()}>
            {busy ? "切换中..." : "确定"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
