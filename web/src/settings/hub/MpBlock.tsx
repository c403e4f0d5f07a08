// "企业公众号": the official accounts wired to the user's bots, the form that adds one, and
// the values the platform needs once one is saved.
import { useState } from "react";
import { api } from "../../api/client";
import type { CreatedMpAccount } from "../../api/records";
import { Button } from "../../widgets/Button";
import { toast } from "../../widgets/toast";
import { AccountBlockHead } from "./AccountForm";
import { deleteAccount, saveAccount } from "./accountActions";
import { CopyButton, useCopy } from "./CopyButton";
import { checkMp } from "./hubRules";
import { MpDone } from "./MpDone";
import { MpForm, emptyMpForm, type MpFormValue } from "./MpForm";
import type { HubData } from "./useHubData";

export function MpBlock({ uid, hub }: { uid: string; hub: HubData }) {
  const { mps, bots, botName, deviceOf } = hub;
  const [form, setForm] = useState<MpFormValue | null>(null);
  const [done, setDone] = useState<CreatedMpAccount | null>(null);
  const [saving, setSaving] = useState(false);
  const copy = useCopy();

  const save = async () => {
    if (!form) return;
    const problem = checkMp(form);
    if (problem) return toast(problem, "error");
    const secret = form.appSecret.trim();
    await saveAccount(secret, setSaving, async () => {
      const r = await api.createMpAccount({
        uid,
        name: form.name.trim(),
        appid: form.appid.trim(),
        app_secret: secret,
        token: form.token.trim(),
        encoding_aes_key: form.aesKey.trim(),
        bot_id: form.botId,
      });
      setDone(r?.data ?? r);
      setForm(null);
      await hub.reloadMps();
      toast("公众号已保存", "success");
    });
  };
  const remove = (slug: string) =>
    deleteAccount(async () => {
      await api.deleteMpAccount(slug);
      hub.setMps((l) => (l ?? []).filter((m) => m.slug !== slug));
    });

  return (
    <div className="settings-block" data-testid="mp-block">
      <AccountBlockHead
        title="企业公众号"
        count={mps.length}
        addText="添加企业公众号"
        addTestId="mp-add"
        showAdd={!form && !done}
        onAdd={() => setForm(emptyMpForm())}
      />
      {done && <MpDone done={done} copy={copy} onFinish={() => setDone(null)} />}
      {form && (
        <MpForm
          form={form}
          onChange={setForm}
          bots={bots}
          saving={saving}
          onCancel={() => setForm(null)}
          onSave={() => void save()}
        />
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
              <CopyButton state={copy} k={`cb-${m.slug}`} text={String(m.callback_url ?? "")} label="复制回调地址" />
            </div>
          </div>
          <Button kind="danger" shape="dialog" onClick={() => void remove(m.slug)}>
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
  );
}
