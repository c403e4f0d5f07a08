import { useEffect, useEffectEvent, useState } from "react";
import { invoke } from "../shell/shell";
import { openUrl } from "../shell/bindings";
import { api } from "../api/client";
import { chatModelsOf, type CatalogueEntry } from "../settings/modelconfig/modelRules";
import { usePasteContextMenu } from "../settings/modelconfig/pasteMenu";
import { isWebUrl } from "../settings/links";
import type { FirstRunStatus } from "../shell/command-results";
import { Button } from "../widgets/Button";
export type { FirstRunStatus };

type Provider = CatalogueEntry;

export function firstLine(e: unknown): string {
  const t =
    e instanceof Error
      ? e.message
      : typeof e === "string"
        ? e
        : e && typeof e === "object" && "message" in e
          ? String((e as { message: unknown }).message)
          : e == null
            ? ""
            : String(e);
  return (
    t
      .split("\n")
      .map((l) => l.trim())
      .find((l) => l !== "") ?? ""
  );
}

// The reason a fresh install gives before any key was tried: it says what to do, it is
// not a rejection, so it gets no red box and no "try another key".
export const NO_MODEL_YET = "还没有添加任何模型";
export function keyReasonView(
  reason: string | null | undefined,
): { kind: "none" } | { kind: "note" | "rejected"; text: string } {
  const text = firstLine(reason);
  if (!text) return { kind: "none" };
  return { kind: text === NO_MODEL_YET ? "note" : "rejected", text };
}

export function FirstRunSteps({ onStateChange }: { onStateChange: (s: FirstRunStatus) => void }) {
  const paste = usePasteContextMenu();
  const [status, setStatus] = useState<FirstRunStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [providers, setProviders] = useState<Provider[] | null>(null);
  const [providerId, setProviderId] = useState("");
  const [modelId, setModelId] = useState("");
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);

  const take = (s: FirstRunStatus) => {
    setStatus(s);
    onStateChange(s);
    if (s?.state === "ready") setKey("");
  };

  const taken = useEffectEvent(take);
  useEffect(() => {
    invoke("firstrun_status").then(taken, (e) => setError(firstLine(e) || "未知错误"));
  }, []);

  useEffect(() => {
    if (status?.state !== "needs-key" || providers !== null) return;
    setProviders([]);
    void api.getAiProviders().then(
      (list: Provider[]) => {
        const usable = Array.isArray(list) ? list : [];
        setProviders(usable);
        if (usable[0]) {
          setProviderId(usable[0].id);
          setModelId(chatModelsOf(usable[0])[0]?.id ?? "");
        }
      },
      () => undefined,
    );
  }, [status?.state, providers]);

  if (!status && !error) return <div className="firstrun-reading">正在读取配置状态…</div>;
  if (!status && error) return <div className="firstrun-error">读取初始化状态失败：{error}</div>;
  const s = status!;
  if (s.state === "ready" && !error) return null;

  if (s.state === "invalid" || error) {
    const headline =
      error ||
      firstLine(s.runtimeReason) ||
      (s.state === "needs-key" ? "还没有配置模型，填一个 API Key 就能开始" : "初始化没完成");
    const details = [
      `state = ${s.state}`,
      s.runtimeReason ?? "",
      error ?? "",
      ["步骤：", ...(s.steps ?? []).map((x) => `${x.label}：${x.detail}`)].join("\n"),
    ]
      .filter((x) => x !== "")
      .join("\n\n");
    return (
      <div className="firstrun-box firstrun-box-error" data-testid="firstrun-error">
        <div>{headline}</div>
        <Button
          shape="dialog"
          onClick={() => {
            setError(null);
            invoke("firstrun_retry").then(take, (e) => setError(firstLine(e)));
          }}
        >
          重试
        </Button>
        <details>
          <summary>技术详情</summary>
          <pre>{details}</pre>
        </details>
      </div>
    );
  }

  const provider = providers?.find((p) => p.id === providerId);
  const models = chatModelsOf(provider);
  const submit = async () => {
    if (!key.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      let next: FirstRunStatus;
      if (provider) {
        const model = models.find((m) => m.id === modelId) ?? models[0];
        // The native side refuses a provision without a base address in these words.
        if (provider.baseUrl === undefined) throw "command firstrun_provision missing required key baseUrl";
        next = await invoke("firstrun_provision", {
          family: provider.id,
          model: model?.id ?? "",
          baseUrl: provider.baseUrl,
          key: key.trim(),
          contextWindow: model?.contextWindow,
          maxTokens: model?.maxTokens,
        });
      } else {
        next = await invoke("firstrun_submit_key", { key: key.trim(), probe: true });
      }
      take(next);
    } catch (e) {
      setError(firstLine(e));
    } finally {
      setBusy(false);
    }
  };
  const reason = keyReasonView(s.needsKeyReason);
  const keyLink = [provider?.docsUrl, s.keyUrl].find((u) => isWebUrl(u));
  return (
    <div className="firstrun-card" data-testid="model-card">
      <h2>先配置一个模型</h2>
      <p className="muted">推荐用 deepseek 或 minimax。</p>
      {providers && providers.length > 0 && (
        <>
          <label className="field-label">厂商</label>
          <select
            className="field"
            data-testid="firstrun-provider"
            value={providerId}
            onChange={(e) => {
              setProviderId(e.target.value);
              setModelId(chatModelsOf(providers.find((p) => p.id === e.target.value))[0]?.id ?? "");
            }}
          >
            {providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name ?? p.id}
              </option>
            ))}
          </select>
          <label className="field-label">模型</label>
          <select
            className="field"
            data-testid="firstrun-model"
            value={modelId}
            onChange={(e) => setModelId(e.target.value)}
          >
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name ?? m.id}
              </option>
            ))}
          </select>
        </>
      )}
      <label className="field-label">API Key</label>
      <input
        className="field"
        data-testid="firstrun-key"
        type="password"
        placeholder="粘贴 API Key"
        value={key}
        onChange={(e) => setKey(e.target.value)}
        {...paste.props}
      />
      {paste.menuNode}
      {reason.kind === "note" && <div className="muted firstrun-note">{reason.text}，填一个 API Key 就能开始</div>}
      {reason.kind === "rejected" && (
        <div className="firstrun-reason" data-testid="firstrun-reason">
          <div>{reason.text}</div>
          <div className="muted">换一把 Key 再试；如果确认这把能用的，把上面的原话发给我们。</div>
        </div>
      )}
      <div className="firstrun-actions">
        <Button
          kind="primary"
          shape="dialog"
          data-testid="firstrun-save"
          disabled={!key.trim() || busy}
          onClick={() => void submit()}
        >
          {busy ? "校验中…" : "保存并继续"}
        </Button>
        {keyLink && (
          <Button kind="link" onClick={() => void openUrl(keyLink).catch(() => undefined)}>
            去哪里拿 Key
          </Button>
        )}
        <Button kind="link" onClick={() => void invoke("quit_app").catch(() => undefined)}>
          退出
        </Button>
      </div>
    </div>
  );
}

export function FirstRunScreen({ onDone }: { onDone: () => Promise<string | null> }) {
  const [startError, setStartError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);
  const [state, setState] = useState<string | null>(null);
  const [doneError, setDoneError] = useState<string | null>(null);

  useEffect(() => {
    invoke("get_first_run_state").catch((e) => setStartError(firstLine(e)));
  }, []);
  // Finishing runs once per arrival at "ready", not again when the parent hands a new onDone.
  const finish = useEffectEvent(() => void onDone().then((err) => setDoneError(err)));
  useEffect(() => {
    if (state !== "ready") return;
    finish();
  }, [state]);

  return (
    <div className="firstrun" data-testid="firstrun">
      <img className="firstrun-icon" src="./ostrel_avatar.png" alt="" />
      <h1>欢迎使用OstrelAI</h1>
      <p className="muted">第一次启动。配置一个模型就能开始对话。</p>
      <FirstRunSteps onStateChange={(s) => setState(s?.state ?? null)} />
      {startError && (
        <div className="firstrun-error">
          读取启动状态失败：{startError}{" "}
          <Button
            kind="link"
            disabled={retrying}
            onClick={async () => {
              setRetrying(true);
              try {
                await invoke("retry_first_run_init");
                const s = await invoke("firstrun_status");
                setStartError(null);
                setState(s?.state ?? null);
              } catch (e) {
                setStartError(firstLine(e));
              } finally {
                setRetrying(false);
              }
            }}
          >
            {retrying ? "重试中…" : "重试"}
          </Button>
        </div>
      )}
      {doneError && <div className="firstrun-error">{doneError}</div>}
      <div className="firstrun-bottom">
        {state === "ready" ? (
          <span className="muted">模型已就绪，正在进入登录页…</span>
        ) : (
          <Button shape="dialog" onClick={() => void invoke("quit_app").catch(() => undefined)}>
            退出程序
          </Button>
        )}
      </div>
    </div>
  );
}
