import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/client";
import { errorText } from "../../auth/login";
import { invoke } from "../../shell/shell";
import { useAsyncData } from "../../lib/useAsyncData";
import { agentsList, providersList } from "../../providers/providers";
import {
  agentsSetModel,
  friendlyProviderError,
  providerDelete,
  redactSecret,
  type AgentSummary,
  type ProviderSummary,
} from "../../providers/models";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import { homepageLabel, isWebUrl, openHomepage } from "../links";
import { restartRuntimeAndReconnect } from "../../runtime/restart";
import { AddModelModal, EditModelModal, RestartNotice } from "./ModelDialogs";
import { CapabilityKeysBlock } from "./CapabilityKeysBlock";
import { VideoModelsBlock } from "./VideoModelsBlock";
import {
  CUSTOM_ENTRY,
  addedStatus,
  homepageFor,
  makeDefault,
  rowKeyText,
  modelRestartPending,
  rowProviderLabel,
  toModelRow,
  type CatalogueEntry,
  type ModelRow,
  type RuntimeStatusValue,
} from "./modelRules";
import { Button } from "../../widgets/Button";

export function ModelRuntimeStatus({
  value,
  retrying,
  onRetry,
}: {
  value: RuntimeStatusValue;
  retrying: boolean;
  onRetry: () => void;
}) {
  if (!value) return null;
  return (
    <div
      className={`mc-status mc-status-${value.state}`}
      role="status"
      aria-live="polite"
      data-testid="model-runtime-status"
    >
      {value.state === "failed" && (
        <>
          <div>{value.label ?? `已保存为默认模型，但运行时没起来：${value.reason || "原因未知"}`}</div>
          <div className="muted">模型配置已经写进去了，不用重填；点「重试」让运行时重新读一次配置。</div>
          <Button shape="dialog" disabled={retrying} onClick={onRetry} data-testid="model-runtime-retry">
            {retrying ? "重试中..." : "重试"}
          </Button>
        </>
      )}
      {value.state === "pending" && (
        <div>
          <span className="spinner" /> {value.label ?? "已设为默认，需重启运行时生效"}
        </div>
      )}
      {value.state === "started" && <div>{value.label ?? "已接管为默认模型，运行时已启动"}</div>}
    </div>
  );
}

const DEFAULT_CATALOGUE: CatalogueEntry[] = [CUSTOM_ENTRY];
const NO_ROWS: ModelRow[] = [];

// Without the server's catalogue the custom entry stays the only one.
async function loadCatalogue(): Promise<CatalogueEntry[]> {
  try {
    const list = await api.getAiProviders();
    return Array.isArray(list) && list.length > 0 ? list : DEFAULT_CATALOGUE;
  } catch {
    return DEFAULT_CATALOGUE;
  }
}

// A failed read shows no rows rather than the ones from before it.
async function loadRows(): Promise<ModelRow[]> {
  try {
    const list = (await providersList()) as ProviderSummary[];
    return Array.isArray(list) ? list.map(toModelRow) : [];
  } catch {
    return [];
  }
}

export function ModelConfigSection() {
  const catalogueData = useAsyncData(loadCatalogue, "catalogue");
  const catalogue = catalogueData.data ?? DEFAULT_CATALOGUE;
  const rowsData = useAsyncData(loadRows, "rows");
  const rows = rowsData.data ?? NO_ROWS;
  const reloadRows = rowsData.refresh;
  const loading = rowsData.data === undefined || catalogueData.loading;
  const [status, setStatus] = useState<RuntimeStatusValue>(null);
  const [retrying, setRetrying] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<ModelRow | null>(null);
  // The saved model settings differ from those the running runtime was started with: asked
  // of the native side each time the section opens and after each save or restart, so the
  // notice stays until a restart has applied them. Only the newest answer counts.
  const [restartPending, setRestartPending] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const typedKey = useRef("");
  const checks = useRef(0);
  // A save that told it needs a restart: kept while this section is open even when the
  // answer cannot tell (a runtime of an earlier run, whose keys are not known).
  const savedPending = useRef(false);
  const recheckPending = useCallback(async () => {
    const asked = ++checks.current;
    try {
      const [report, agents] = await Promise.all([invoke("pending_restart_check"), agentsList().catch(() => null)]);
      const inUse = Array.isArray(agents)
        ? new Set((agents as AgentSummary[]).map((a) => a?.providerRef).filter((r): r is string => !!r))
        : null;
      if (asked === checks.current) setRestartPending(savedPending.current || modelRestartPending(report, inUse));
    } catch {
      // Not known: what is shown stays.
    }
  }, []);
  useEffect(() => {
    void recheckPending();
  }, [recheckPending]);

  useEffect(
    () => () => {
      typedKey.current = "";
    },
    [],
  );

  const setDefault = async (row: ModelRow) => {
    if (switching) return;
    setSwitching(row.reference);
    setRetrying(true);
    await makeDefault(row.reference, {
      listAgents: async () => ((await agentsList()) ?? []) as AgentSummary[],
      setModel: agentsSetModel,
      reloadRows,
      restart: async () => {
        await restartRuntimeAndReconnect();
        savedPending.current = false;
        setRestartPending(false);
        void recheckPending();
      },
      onStatus: (s) => setStatus(s && s.reason ? { ...s, reason: redactSecret(s.reason, typedKey.current) } : s),
    });
    setRetrying(false);
    setSwitching(null);
  };

  // The restart a saved edit waits for; the failure's text, or null.
  const restartForEdit = async (): Promise<string | null> => {
    setRestarting(true);
    try {
      await restartRuntimeAndReconnect();
      savedPending.current = false;
      setRestartPending(false);
      void recheckPending();
      toast("已保存并重启，已生效", "success");
      return null;
    } catch (e) {
      return errorText(e, "重启失败");
    } finally {
      setRestarting(false);
    }
  };

  const retry = async () => {
    setRetrying(true);
    try {
      await restartRuntimeAndReconnect();
      savedPending.current = false;
      setRestartPending(false);
      void recheckPending();
      setStatus({ state: "started" });
      typedKey.current = "";
      toast("运行时已启动", "success");
    } catch (e) {
      setStatus({ state: "failed", reason: redactSecret(errorText(e, ""), typedKey.current) });
    } finally {
      setRetrying(false);
    }
  };

  const remove = async (row: ModelRow) => {
    const ok = await showConfirm({
      title: "删除模型",
      message: `确定删除 ${row.model || row.name} 吗？`,
      confirmText: "删除",
      danger: true,
    });
    if (!ok) return;
    try {
      await providerDelete(row.reference);
      await reloadRows();
      toast("已删除", "success");
    } catch (e) {
      toast("删除失败：" + friendlyProviderError(e), "error");
    }
  };

  return (
    <div className="settings-section" data-testid="section-modelconfig" aria-busy={loading}>
      <div className="section-head">
        <div>
          <h2 className="section-title">模型配置</h2>
          <div className="muted">每个模型一条，可以添加多个</div>
        </div>
        <Button kind="primary" shape="dialog" data-testid="model-add" onClick={() => setAdding(true)}>
          添加模型
        </Button>
      </div>
      <ModelRuntimeStatus value={status} retrying={retrying} onRetry={() => void retry()} />
      {restartPending && !editing && (
        <RestartNotice
          busy={restarting}
          onRestart={() => void restartForEdit().then((failure) => failure && toast("重启失败：" + failure, "error"))}
        />
      )}
      {loading && <div className="muted">加载中...</div>}
      {!loading && rows.length === 0 && <div className="settings-empty">尚未配置模型，点击「添加模型」完成配置</div>}
      <div className="settings-list">
        {rows.map((row) => {
          const home = homepageFor(row.provider, catalogue);
          return (
            <div
              className="settings-card model-row"
              key={row.reference}
              data-testid="model-row"
              data-reference={row.reference}
            >
              <div className="model-row-main">
                <div className="model-row-title">
                  <span title={`别名：${row.name}`}>{row.model || "未配置模型"}</span>
                  <span className="chip" data-testid="model-row-provider">
                    {rowProviderLabel(row, catalogue)}
                  </span>
                  {row.isDefault && <span className="chip chip-accent">默认</span>}
                </div>
                {row.baseUrl && (
                  <div className="muted mono" data-testid="model-row-base">
                    地址：{row.baseUrl}
                  </div>
                )}
                <div className="muted mono" data-testid="model-row-key">
                  API Key：{rowKeyText(row)}
                </div>
                {home &&
                  (isWebUrl(home) ? (
                    <div className="muted">
                      官网：
                      <Button kind="link" onClick={() => void openHomepage(home)}>
                        {homepageLabel(home)}
                      </Button>
                    </div>
                  ) : (
                    <div className="muted">官网：{home}</div>
                  ))}
              </div>
              <div className="row-actions">
                {!row.isDefault && (
                  <Button
                    shape="dialog"
                    data-testid="model-set-default"
                    disabled={switching !== null}
                    onClick={() => void setDefault(row)}
                  >
                    {switching === row.reference ? "切换中..." : "设为默认"}
                  </Button>
                )}
                <Button shape="dialog" data-testid="model-edit" onClick={() => setEditing(row)}>
                  修改
                </Button>
                <Button
                  kind="danger"
                  shape="dialog"
                  data-testid="model-delete"
                  title="删除"
                  onClick={() => void remove(row)}
                >
                  删除
                </Button>
              </div>
            </div>
          );
        })}
      </div>
      <VideoModelsBlock catalogue={catalogue} />
      <CapabilityKeysBlock />
      {adding && (
        <AddModelModal
          providers={catalogue}
          onClose={() => setAdding(false)}
          onSaved={async (result, key) => {
            await reloadRows();
            const next = addedStatus(result, key);
            if (next === null) setStatus(null);
            else if (next) {
              if (next.state === "failed") typedKey.current = key;
              setStatus(next);
            }
          }}
        />
      )}
      {editing && (
        <EditModelModal
          reference={editing.reference}
          providerId={editing.provider}
          providerMeta={catalogue.find((c) => c.id === editing.provider)}
          initialModel={editing.model}
          initialBaseUrl={editing.baseUrl}
          hasKey={editing.hasKey}
          isDefault={editing.isDefault}
          listAgents={async () => ((await agentsList()) ?? []) as AgentSummary[]}
          onClose={() => setEditing(null)}
          onSaved={(needsRestart) => {
            if (needsRestart) {
              savedPending.current = true;
              setRestartPending(true);
            }
            void recheckPending();
            void reloadRows();
          }}
          restarting={restarting}
          onRestart={restartForEdit}
        />
      )}
    </div>
  );
}
