import { useCallback, useEffect, useRef, useState } from "react";
import { API_BASE } from "../../api/base";
import { api } from "../../api/client";
import { botAvatarSrc } from "../../bots/localBots";
import { getDeviceIdentity, matchesDevice } from "../../device/identity";
import { redactSecret } from "../../providers/models";
import { useStore } from "../../store/store";
import { toast } from "../../widgets/toast";
import { EmailSection } from "../email/EmailSection";
import { errorText } from "../../auth/login";
import {
  checkMp,
  checkWecom,
  readWecomStatus,
  statusOf,
  statusView,
  upsertAccount,
  type WecomAccount,
  type WecomStatus,
} from "./hubRules";

import { SECRET_MASK as MASK } from "../mask";
import { Button } from "../../widgets/Button";

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    /* the older path below */
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("copy refused");
}
type Bot = { bot_id: string; name?: string; avatar_url?: string };

function BotPick({
  bots,
  value,
  onChange,
  testId,
}: {
  bots: Bot[];
  value: string;
  onChange: (v: string) => void;
  testId: string;
}) {
  const chosen = bots.find((b) => b.bot_id === value);
  return (
    <div className="field-group">
      <label className="field-label">绑定Ostrel机器人（作为大脑）</label>
      <div className="password-row">
        {chosen && <img className="bot-avatar" src={botAvatarSrc(chosen.avatar_url, API_BASE)} alt="" />}
        <select className="field" data-testid={testId} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">选择机器人…</option>
          {bots.map((b) => (
            <option key={b.bot_id} value={b.bot_id}>
              {b.name || b.bot_id}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

export function VelmoraHubSection({ userId }: { userId?: string }) {
  const me = useStore((s) => s.serverUser);
  const uid = userId || (me ? String(me.id) : "");
  const [wecom, setWecom] = useState<WecomAccount[]>([]);
  const [bots, setBots] = useState<Bot[]>([]);
  const [deviceOf, setDeviceOf] = useState<Record<string, string>>({});
  const [mps, setMps] = useState<any[]>([]);
  const [loading, setLoading] = useState(true);
  const [statuses, setStatuses] = useState<Record<string, WecomStatus>>({});
  const [wForm, setWForm] = useState<{
    accountId: string;
    name: string;
    botId: string;
    secret: string;
    boundBotId: string;
  } | null>(null);
  const [mForm, setMForm] = useState<{
    name: string;
    appid: string;
    appSecret: string;
    token: string;
    aesKey: string;
    botId: string;
  } | null>(null);
  const [done, setDone] = useState<any>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const refreshStatus = useCallback(async () => {
    try {
      setStatuses(readWecomStatus(await api.getWecomStatus()));
    } catch (e) {
      console.warn("[VelmoraHub] wecom status failed:", e);
    }
  }, []);
  const loadMps = useCallback(async () => {
    try {
      const items = await api.getMpAccounts(uid);
      setMps(Array.isArray(items) ? items : []);
    } catch (e) {
      console.warn("[VelmoraHub] 公众号列表读取失败（服务端接口可能还没上线）:", e);
      setMps([]);
    }
  }, [uid]);

  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const [accounts, answer, identity] = await Promise.all([
          api.getWecomAccounts() as Promise<any>,
          uid ? api.getBots(uid) : Promise.resolve({ devices: [] }),
          getDeviceIdentity(),
        ]);
        if (!live) return;
        setWecom(Array.isArray(accounts?.accounts) ? accounts.accounts : []);
        const devices: any[] = Array.isArray(answer?.devices) ? answer.devices : [];
        const mine = devices.find((d) => matchesDevice(d?.device_id, identity));
        setBots(Array.isArray(mine?.bots) ? mine.bots : []);
        const map: Record<string, string> = {};
        for (const d of devices)
          for (const b of Array.isArray(d?.bots) ? d.bots : []) map[b.bot_id] = d.device_name || "其他设备";
        setDeviceOf(map);
      } catch (e) {
        console.error("[VelmoraHub] load failed:", e);
      }
      await loadMps();
      if (live) setLoading(false);
      void refreshStatus();
    })();
    return () => {
      live = false;
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, [uid, loadMps, refreshStatus]);

  const botName = (id: string) => bots.find((b) => b.bot_id === id)?.name || id;

  const saveWecom = async () => {
    if (!wForm) return;
    const problem = checkWecom(wForm);
    if (problem) return toast(problem, "error");
    let agent = "";
    try {
      const b = await api.getBotAgentBinding(wForm.boundBotId);
      if (b?.bound && b.agent_id) agent = String(b.agent_id);
    } catch {
      agent = "";
    }
    if (!agent) return toast("选中的机器人还未绑定 AI 大脑，请先在「我的机器人」里完成绑定", "error");
    const next: WecomAccount = {
      accountId: wForm.accountId.trim(),
      name: wForm.name.trim(),
      botId: wForm.botId.trim(),
      secret: wForm.secret.trim(),
      boundBotId: wForm.boundBotId,
      boundAgentId: agent,
    };
    const list = upsertAccount(wecom, next);
    setBusy("wecom");
    try {
      await api.saveWecomAccounts(list);
      setWecom(list);
      setWForm(null);
      toast("已保存，正在连接企业微信…", "success");
      setTimeout(() => void refreshStatus(), 1500);
    } catch (e) {
      toast("保存失败：" + redactSecret(errorText(e, "未知错误"), next.secret), "error");
    } finally {
      setBusy(null);
    }
  };
  const deleteWecom = async (id: string) => {
    const list = wecom.filter((a) => a.accountId !== id);
    try {
      await api.saveWecomAccounts(list);
      setWecom(list);
      toast("已删除", "success");
      setTimeout(() => void refreshStatus(), 1000);
    } catch (e) {
      toast("删除失败：" + errorText(e, "未知错误"), "error");
    }
  };
  const saveMp = async () => {
    if (!mForm) return;
    const problem = checkMp(mForm);
    if (problem) return toast(problem, "error");
    setBusy("mp");
    const secret = mForm.appSecret.trim();
    try {
      const r = await api.createMpAccount({
        uid,
        name: mForm.name.trim(),
        appid: mForm.appid.trim(),
        app_secret: secret,
        token: mForm.token.trim(),
        encoding_aes_key: mForm.aesKey.trim(),
        bot_id: mForm.botId,
      });
      setDone(r?.data ?? r);
      setMForm(null);
      await loadMps().catch(() => undefined);
      toast("公众号已保存", "success");
    } catch (e) {
      toast("保存失败：" + redactSecret(errorText(e, "未知错误"), secret), "error");
    } finally {
      setBusy(null);
    }
  };
  const deleteMp = async (slug: string) => {
    try {
      await api.deleteMpAccount(slug);
      setMps((l) => l.filter((m) => m.slug !== slug));
      toast("已删除", "success");
    } catch (e) {
      toast("删除失败：" + errorText(e, "未知错误"), "error");
    }
  };
  const copy = async (key: string, text: string) => {
    try {
      await copyText(text);
      setCopied(key);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(null), 1500);
    } catch {
      toast("复制失败，请手动复制", "error");
    }
  };
  const CopyButton = ({ k, text, label = "复制" }: { k: string; text: string; label?: string }) => (
    <Button shape="dialog" size="small" data-testid={`copy-${k}`} onClick={() => void copy(k, text)}>
      {copied === k ? "✓" : label}
    </Button>
  );

  return (
    <div className="settings-section" data-testid="section-velmorahub">
      <h2 className="section-title">Velmora中枢</h2>
      <div className="muted">把企业微信智能机器人接到你的Ostrel机器人，员工在企业微信里即可直接对话。</div>

      <div className="settings-block" data-testid="wecom-block">
        <div className="section-head">
          <h3 className="block-title">
            企业微信 <span className="muted">{wecom.length} 个已配置</span>
          </h3>
          {!wForm && (
            <Button
              shape="dialog"
              data-testid="wecom-add"
              onClick={() => setWForm({ accountId: "", name: "", botId: "", secret: "", boundBotId: "" })}
            >
              添加企业微信
            </Button>
          )}
        </div>
        {wForm && (
          <div className="settings-card email-form" data-testid="wecom-form">
            {(
              [
                [
                  "accountId",
                  "账号 ID（机器路由用，仅字母/数字/下划线/连字符；建议用企业微信名字拼音）",
                  "例如：sales、support-1",
                ],
                ["name", "企业微信名字（用于显示）", "例如：销售客服"],
                ["botId", "Bot ID", "企业微信 Bot ID"],
              ] as const
            ).map(([k, label, ph]) => (
              <div className="field-group" key={k}>
                <label className="field-label">{label}</label>
                <input
                  className="field"
                  data-testid={`wecom-${k}`}
                  placeholder={ph}
                  value={wForm[k]}
                  onChange={(e) => setWForm({ ...wForm, [k]: e.target.value })}
                />
              </div>
            ))}
            <div className="field-group">
              <label className="field-label">Secret</label>
              <input
                className="field"
                type="password"
                autoComplete="off"
                data-testid="wecom-secret"
                placeholder="企业微信 Secret"
                value={wForm.secret}
                onChange={(e) => setWForm({ ...wForm, secret: e.target.value })}
              />
            </div>
            <BotPick
              bots={bots}
              value={wForm.boundBotId}
              onChange={(v) => setWForm({ ...wForm, boundBotId: v })}
              testId="wecom-bot"
            />
            <div className="row-actions">
              <Button shape="dialog" onClick={() => setWForm(null)}>
                取消
              </Button>
              <Button
                kind="primary"
                shape="dialog"
                data-testid="wecom-save"
                disabled={busy === "wecom"}
                onClick={() => void saveWecom()}
              >
                {busy === "wecom" ? "保存中…" : "保存并连接"}
              </Button>
            </div>
          </div>
        )}
        <div className="section-head">
          <div className="muted">已添加的企业微信</div>
          <button className="link" onClick={() => void refreshStatus()}>
            刷新状态
          </button>
        </div>
        {loading && <span className="spinner" />}
        {!loading && wecom.length === 0 && (
          <div className="settings-empty">还没有添加企业微信，点击上方「添加」开始接入</div>
        )}
        {wecom.map((a) => {
          const v = statusView(statusOf(statuses, a.accountId));
          const bot = bots.find((b) => b.bot_id === a.boundBotId);
          return (
            <div className="settings-card model-row" key={a.accountId} data-testid="wecom-row">
              <div className="model-row-main">
                <div className="model-row-title">
                  <span className={`dot dot-${v.color}`} />
                  {a.name}
                  {bot ? (
                    <img className="bot-avatar" src={botAvatarSrc(bot.avatar_url, API_BASE)} alt="" />
                  ) : (
                    <span className="avatar-letter">{a.name?.[0] || "企"}</span>
                  )}
                  <span>{bot?.name || (a.boundBotId ? botName(a.boundBotId) : "未绑定机器人")}</span>
                  <span className="muted small">{deviceOf[a.boundBotId] ?? ""}</span>
                  <span className="chip">{v.label}</span>
                </div>
                <div className="muted small mono">
                  Bot ID {a.botId || "—"} · Secret {a.secret ? MASK : "—"}
                </div>
              </div>
              <Button kind="danger" shape="dialog" onClick={() => void deleteWecom(a.accountId)}>
                删除
              </Button>
            </div>
          );
        })}
        {wecom.length > 0 && (
          <div className="text-amber small">
            ⚠️ 同一个企业微信机器人（同一
            BotID）同一时刻只能在一台电脑连接。如果多台电脑配置了同一个机器人，后连接的那台会挤掉先连接的那台。
          </div>
        )}
      </div>

      <div className="settings-block" data-testid="mp-block">
        <div className="section-head">
          <h3 className="block-title">
            企业公众号 <span className="muted">{mps.length} 个已配置</span>
          </h3>
          {!mForm && !done && (
            <Button
              shape="dialog"
              data-testid="mp-add"
              onClick={() => setMForm({ name: "", appid: "", appSecret: "", token: "", aesKey: "", botId: "" })}
            >
              添加企业公众号
            </Button>
          )}
        </div>
        {done && (
          <div className="settings-card email-form" data-testid="mp-done">
            <div className="block-title">配置完成，请到公众号后台提交服务器配置</div>
            <div className="muted small">
              把这 3 个值填到公众号后台「设置与开发 → 基本配置 →
              服务器配置」，然后提交（先保存，再填地址，顺序不能反）：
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
                <CopyButton k={`done-${k}`} text={String(value ?? "")} />
              </div>
            ))}
            <Button kind="primary" shape="dialog" onClick={() => setDone(null)}>
              完成
            </Button>
          </div>
        )}
        {mForm && (
          <div className="settings-card email-form" data-testid="mp-form">
            {(
              [
                ["name", "公众号名字（用于显示）", "例如：OstrelAI", "text"],
                ["appid", "AppID", "wx...", "text"],
                ["appSecret", "AppSecret", "", "password"],
                ["token", "Token", "留空自动生成；也可填入公众号平台生成的值", "text"],
                ["aesKey", "EncodingAESKey", "留空自动生成；也可填入公众号平台生成的值", "text"],
              ] as const
            ).map(([k, label, ph, type]) => (
              <div className="field-group" key={k}>
                <label className="field-label">{label}</label>
                <input
                  className="field"
                  type={type}
                  autoComplete="off"
                  data-testid={`mp-${k}`}
                  placeholder={ph}
                  value={mForm[k]}
                  onChange={(e) => setMForm({ ...mForm, [k]: e.target.value })}
                />
              </div>
            ))}
            <BotPick
              bots={bots}
              value={mForm.botId}
              onChange={(v) => setMForm({ ...mForm, botId: v })}
              testId="mp-bot"
            />
            <div className="row-actions">
              <Button shape="dialog" onClick={() => setMForm(null)}>
                取消
              </Button>
              <Button
                kind="primary"
                shape="dialog"
                data-testid="mp-save"
                disabled={busy === "mp"}
                onClick={() => void saveMp()}
              >
                {busy === "mp" ? "保存中…" : "保存"}
              </Button>
            </div>
          </div>
        )}
        <div className="muted">已配置的企业公众号</div>
        {mps.length === 0 && (
          <div className="settings-empty">还没有配置企业公众号，点击上方「添加企业公众号」开始接入</div>
        )}
        {mps.map((m) => (
          <div className="settings-card model-row" key={m.slug} data-testid="mp-row">
            <div className="model-row-main">
              <div className="model-row-title">
                {m.name}
                <span className="chip">{m.status === "active" ? "已启用" : m.status || "—"}</span>
              </div>
              <div className="muted small">
                AppID {m.appid} · 机器人 {botName(m.bot_id)} {deviceOf[m.bot_id] ?? ""}
              </div>
              <div className="muted small mono">
                回调地址 {m.callback_url}{" "}
                <CopyButton k={`cb-${m.slug}`} text={String(m.callback_url ?? "")} label="复制回调地址" />
              </div>
            </div>
            <Button kind="danger" shape="dialog" onClick={() => void deleteMp(m.slug)}>
              删除
            </Button>
          </div>
        ))}
        <div className="muted small">
          <div>配置步骤：</div>
          <div>1. 填写上面的几个参数（公众号名字 / AppID / AppSecret / Token / EncodingAESKey）并保存。</div>
          <div>2. 把返回的回调 URL 填到微信公众号后台，开发者平台的消息推送 URL。</div>
          <div>3. Token 和 EncodingAESKey 要让公众号平台和此处保持一致。</div>
        </div>
      </div>
      <EmailSection />
    </div>
  );
}
