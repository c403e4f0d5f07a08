// Credential requests of worker agents: queued by id in arrival order and answered with
// credential_answer. Secrets live only in the form's own state.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Dialog } from "../widgets/Dialog";
import { heldListeners, invoke, listen } from "../shell/shell";
import { secretKindFor } from "../email/webmail";
import "./workbench.css";
import { Button } from "../widgets/Button";

export interface CredentialRequest {
  id: string;
  host: string;
  kind: string;
  reason?: string;
  step?: number | null;
  taskId?: string | null;
  tool?: string | null;
  username?: string | null;
}
export interface CredentialState {
  request: CredentialRequest | null;
  queue: CredentialRequest[];
  submitting: boolean;
  error: string | null;
}

let state: CredentialState = { request: null, queue: [], submitting: false, error: null };
const subs = new Set<() => void>();
let notifier: ((text: string, type: "info" | "error") => void) | null = null;

export const getCredentialState = () => state;
export const getSnapshot = () => state;
export function subscribe(fn: () => void) {
  subs.add(fn);
  return () => void subs.delete(fn);
}
export const notify = () => subs.forEach((f) => f());
export function setState(patch: Partial<CredentialState>) {
  state = { ...state, ...patch };
  notify();
}
export const setCredentialNotifier = (fn: typeof notifier) => void (notifier = fn);
export function resetCredentialsForTests() {
  state = { request: null, queue: [], submitting: false, error: null };
  notifier = null;
}

function next() {
  const [head, ...rest] = state.queue;
  setState({ request: head ?? null, queue: rest, submitting: false, error: null });
}

export function ask(req: CredentialRequest) {
  if (!req?.id) return;
  if (state.request?.id === req.id || state.queue.some((q) => q.id === req.id)) return;
  if (!state.request) setState({ request: req, submitting: false, error: null });
  else setState({ queue: [...state.queue, req] });
}

export async function resolve(answer: { username: string; secret: string; remember: boolean }) {
  const req = state.request;
  if (!req) return;
  setState({ submitting: true, error: null });
  try {
    await invoke("credential_answer", {
      payload: {
        id: req.id,
        status: "ok",
        username: answer.username,
        secret: answer.secret,
        remember: answer.remember,
      },
    });
  } catch (e) {
    if (state.request?.id === req.id)
      setState({ submitting: false, error: typeof e === "string" ? e : ((e as Error)?.message ?? "凭据没有送达") });
    return;
  }
  if (state.request?.id === req.id) next();
}

export function reject() {
  const req = state.request;
  if (!req) return;
  void invoke("credential_answer", { payload: { id: req.id, status: "cancelled" } }).catch(() => undefined);
  next();
}

// A time-out removes its request wherever it waits.
export function timeout(id?: string) {
  const target = id ?? state.request?.id;
  if (!target) return;
  if (state.request?.id === target) {
    next();
    notifier?.("凭据请求已超时，已作废", "info");
  } else if (state.queue.some((q) => q.id === target)) {
    setState({ queue: state.queue.filter((q) => q.id !== target) });
    notifier?.("凭据请求已超时，已作废", "info");
  }
}

export function useCredentialPrompt() {
  const s = useSyncExternalStore(subscribe, getSnapshot);
  return { state: s, ask, resolve, reject, timeout };
}

export function useCredentialRequests() {
  useEffect(() => {
    const held = heldListeners();
    void held.keep(listen<CredentialRequest>("cred:request", (e) => ask(e.payload)));
    void held.keep(
      listen<{ id?: string }>("cred:request:timeout", (e) => e.payload?.id && timeout(String(e.payload.id))),
    );
    return held.end;
  }, []);
}

// A request that names no tool says so plainly: it is the request's wording, not a warning.
export const NO_TOOL_NAMED = "请求没有写明是哪个工具";
export function sourceLine(r: CredentialRequest): string {
  const parts = [r.tool?.trim() || NO_TOOL_NAMED];
  if (r.taskId) parts.push(`任务 ${r.taskId}`);
  if (typeof r.step === "number") parts.push(`第 ${r.step} 步`);
  return parts.join(" · ");
}
export const defaultTabForKind = (kind: string) => (kind === "mail" ? "mail" : kind === "otp" ? "otp" : "site");
export const mailTabLabel = (k: string | null) => (k === "password" ? "邮箱密码" : "邮箱授权码");
export const mailSecretLabel = (k: string | null) =>
  k === "authcode" ? "邮箱授权码" : k === "password" ? "登录密码" : "授权码";
export const mailSecretPlaceholder = (k: string | null) =>
  k === "password" ? "输入登录密码或应用专用密码" : "16 位授权码";
export const mailSecretHint = (k: string | null) =>
  k === "authcode"
    ? "QQ/163/126/新浪用的是授权码，不是登录密码；可在网页版邮箱设置里生成，可随时吊销"
    : k === "password"
      ? "Gmail / Outlook 需要应用专用密码：先开启两步验证，再在账号安全页生成；不要填普通登录密码"
      : "QQ/163 用授权码不是登录密码。授权码可在邮箱设置里随时吊销。";

export function CredentialPromptHost() {
  const { state: s } = useCredentialPrompt();
  if (!s.request) return null;
  return (
    <CredentialPrompt
      request={s.request}
      queued={s.queue.length}
      submitting={s.submitting}
      error={s.error}
      mailKind={secretKindFor(s.request.host)}
      onCancel={reject}
      onSubmit={(a) => void resolve(a)}
    />
  );
}

export function CredentialPrompt({
  request,
  queued = 0,
  submitting,
  error,
  mailKind,
  onCancel,
  onSubmit,
}: {
  request: CredentialRequest;
  queued?: number;
  submitting: boolean;
  error: string | null;
  mailKind: "authcode" | "password" | null;
  onCancel(): void;
  onSubmit(a: { username: string; secret: string; remember: boolean }): void;
}) {
  const key = [request.id, request.kind, request.host, request.taskId, request.step, request.username].join("|");
  const [tab, setTab] = useState(defaultTabForKind(request.kind));
  const [account, setAccount] = useState(request.username ?? "");
  const [password, setPassword] = useState("");
  const [show, setShow] = useState(false);
  const [address, setAddress] = useState((request.username ?? "").includes("@") ? (request.username ?? "") : "");
  const [mailSecret, setMailSecret] = useState("");
  const [cells, setCells] = useState<string[]>(["", "", "", "", "", ""]);
  const [remember, setRemember] = useState(false);
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  useEffect(() => {
    setTab(defaultTabForKind(request.kind));
    setAccount(request.username ?? "");
    setAddress((request.username ?? "").includes("@") ? (request.username ?? "") : "");
    setPassword("");
    setMailSecret("");
    setCells(["", "", "", "", "", ""]);
    setRemember(false);
    setShow(false);
    // Secrets are forgotten when the form goes.
    return () => {
      setPassword("");
      setMailSecret("");
      setCells(["", "", "", "", "", ""]);
    };
  }, [key, request.kind, request.username]);

  const changeCells = (nextCells: string[], focusFrom: number) => {
    const wasFull = cells.every((c) => c !== "");
    setCells(nextCells);
    const empty = nextCells.findIndex((c, i) => i >= focusFrom && c === "");
    if (empty >= 0) inputs.current[empty]?.focus();
    if (!wasFull && nextCells.every((c) => c !== "")) {
      onSubmit({ username: account.trim() || request.username || "", secret: nextCells.join(""), remember: false });
    }
  };
  const switchTab = (t: string) => {
    if (tab === "otp" && t !== "otp") setCells(["", "", "", "", "", ""]);
    setTab(t);
  };
  const ready =
    tab === "site"
      ? account.trim() !== "" && password !== ""
      : tab === "mail"
        ? address.trim() !== "" && mailSecret !== ""
        : false;
  const submit = () => {
    if (!ready || submitting) return;
    if (tab === "site") onSubmit({ username: account.trim(), secret: password, remember });
    else
      onSubmit({ username: address.trim(), secret: mailKind ? mailSecret.replace(/\s+/g, "") : mailSecret, remember });
  };

  return (
    <Dialog backdropClassName="prompt-backdrop" className="prompt cred" label="这个任务需要你的凭据">
      <div className="prompt-head">
        <span className="prompt-mark">🔒</span>
        <div className="grow">
          <div className="prompt-title">这个任务需要你的凭据</div>
          {request.reason && <div className="prompt-line">{request.reason}</div>}
          <div className="muted">{`站点 ${request.host}（纯文本域名，非站点登录页）。 凭据只在本机填、本机用。`}</div>
        </div>
        <div className="cred-source">
          <div className="muted">来源</div>
          <div>{sourceLine(request)}</div>
        </div>
      </div>
      {queued > 0 && <div className="muted">{`还有 ${queued} 个凭据请求在排队`}</div>}
      <div className="cred-tabs" role="tablist">
        {[
          ["site", "站点登录"],
          ["mail", mailTabLabel(mailKind)],
          ["otp", "二次验证"],
        ].map(([id, label]) => (
          <Button
            kind="tab"
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={tab === id ? "on" : ""}
            onClick={() => switchTab(id)}
          >
            {label}
          </Button>
        ))}
      </div>
      <form
        autoComplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        {tab === "site" && (
          <>
            <div className="chip ok">{`域名与任务请求一致 · ${request.host}`}</div>
            <label className="cred-field">
              账号
              <input
                autoComplete="off"
                placeholder="输入你在该站点的账号"
                value={account}
                onChange={(e) => setAccount(e.target.value)}
              />
            </label>
            <label className="cred-field">
              密码
              <span className="cred-row">
                <input
                  autoComplete="off"
                  type={show ? "text" : "password"}
                  placeholder="输入你在该站点的密码"
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
                <Button type="button" size="small" onClick={() => setShow((v) => !v)}>
                  {show ? "隐藏" : "显示"}
                </Button>
              </span>
            </label>
            <div className="muted">站点验证码之类的东西，之后可以在浏览器里再让你接手。</div>
          </>
        )}
        {tab === "mail" && (
          <>
            <div className="chip">{`邮箱服务 · ${request.host}`}</div>
            <label className="cred-field">
              邮箱地址
              <input
                autoComplete="off"
                placeholder="name@example.com"
                value={address}
                onChange={(e) => setAddress(e.target.value)}
              />
            </label>
            <label className="cred-field">
              {mailSecretLabel(mailKind)}
              <input
                autoComplete="off"
                type="password"
                placeholder={mailSecretPlaceholder(mailKind)}
                value={mailSecret}
                onChange={(e) => setMailSecret(e.target.value)}
              />
            </label>
            <div className="warn-line">{mailSecretHint(mailKind)}</div>
          </>
        )}
        {tab === "otp" && (
          <>
            <div className="chip">{`二次验证 · ${request.host}`}</div>
            <div className="cred-field">6 位验证码</div>
            <div className="otp-cells">
              {cells.map((c, i) => (
                <input
                  key={i}
                  ref={(el) => void (inputs.current[i] = el)}
                  autoComplete="off"
                  inputMode="numeric"
                  aria-label={`验证码第 ${i + 1} 位`}
                  value={c}
                  onChange={(e) => {
                    const digits = e.target.value.replace(/\D/g, "");
                    const n = [...cells];
                    n[i] = digits ? digits[digits.length - 1] : "";
                    changeCells(n, i + 1);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Backspace" && !cells[i] && i > 0) inputs.current[i - 1]?.focus();
                  }}
                  onPaste={(e) => {
                    e.preventDefault();
                    const digits = e.clipboardData.getData("text").replace(/\D/g, "").split("");
                    const n = [...cells];
                    for (let k = 0; k < digits.length && i + k < 6; k++) n[i + k] = digits[k];
                    changeCells(n, i + digits.length);
                  }}
                />
              ))}
            </div>
            <div className="muted">输满即用，不保存、不缓存；关掉弹窗就没了。</div>
          </>
        )}
        {tab !== "otp" && (
          <div className="cred-remember">
            <label>
              <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />{" "}
              记住（存进系统钥匙串）
            </label>
            <label>
              <input type="checkbox" checked disabled readOnly /> 仅此任务可用
            </label>
            <div className="muted">勾了「记住」才写进系统钥匙串；不勾则用完即焚。</div>
          </div>
        )}
        {error && <div className="error-line">{error}</div>}
        <div className="prompt-foot">
          <span className="muted">本地处理 · 不写日志 · 不进对话历史</span>
          <span className="grow" />
          <Button type="button" disabled={submitting} onClick={onCancel}>
            拒绝
          </Button>
          <Button type="submit" kind="primary" disabled={submitting || !ready}>
            {submitting ? "正在填入…" : "允许并填入"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
