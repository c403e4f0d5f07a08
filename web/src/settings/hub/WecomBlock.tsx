// "企业微信": the WeCom accounts wired to the user's bots, and the form that adds one.
import { useState } from "react";
import { api } from "../../api/client";
import { Button } from "../../widgets/Button";
import { toast } from "../../widgets/toast";
import { AccountBlockHead } from "./AccountForm";
import { deleteAccount, saveAccount } from "./accountActions";
import { checkWecom, upsertAccount, type WecomAccount } from "./hubRules";
import type { HubData } from "./useHubData";
import { WecomForm, emptyWecomForm, type WecomFormValue } from "./WecomForm";
import { WecomRow } from "./WecomRow";

export function WecomBlock({ hub }: { hub: HubData }) {
  const { wecom, setWecom, bots, refreshStatus } = hub;
  const [form, setForm] = useState<WecomFormValue | null>(null);
  const [saving, setSaving] = useState(false);

  const unread = () => {
    if (!hub.wecomError) return false;
    toast("企业微信配置没有读到，暂不能保存：" + hub.wecomError, "error");
    return true;
  };
  const save = async () => {
    if (!form || unread()) return;
    const problem = checkWecom(form);
    if (problem) return toast(problem, "error");
    let agent = "";
    try {
      const b = await api.getBotAgentBinding(form.boundBotId);
      if (b?.bound && b.agent_id) agent = String(b.agent_id);
    } catch {
      agent = "";
    }
    if (!agent) return toast("选中的机器人还未绑定 AI 大脑，请先在「我的机器人」里完成绑定", "error");
    const next: WecomAccount = {
      accountId: form.accountId.trim(),
      name: form.name.trim(),
      botId: form.botId.trim(),
      secret: form.secret.trim(),
      boundBotId: form.boundBotId,
      boundAgentId: agent,
    };
    const list = upsertAccount(wecom, next);
    await saveAccount(next.secret, setSaving, async () => {
      await api.saveWecomAccounts(list);
      setWecom(list);
      setForm(null);
      toast("已保存，正在连接企业微信…", "success");
      setTimeout(() => void refreshStatus(), 1500);
    });
  };
  const remove = async (id: string) => {
    if (unread()) return;
    const list = wecom.filter((a) => a.accountId !== id);
    await deleteAccount(async () => {
      await api.saveWecomAccounts(list);
      setWecom(list);
      setTimeout(() => void refreshStatus(), 1000);
    });
  };

  return (
    <div className="settings-block" data-testid="wecom-block">
      <AccountBlockHead
        title="企业微信"
        count={wecom.length}
        addText="添加企业微信"
        addTestId="wecom-add"
        showAdd={!form}
        onAdd={() => setForm(emptyWecomForm())}
      />
      {form && (
        <WecomForm
          form={form}
          onChange={setForm}
          bots={bots}
          saving={saving}
          onCancel={() => setForm(null)}
          onSave={() => void save()}
        />
      )}
      <div className="section-head">
        <div className="muted">已添加的企业微信</div>
        <Button kind="link" onClick={() => void refreshStatus()}>
          刷新状态
        </Button>
      </div>
      {hub.wecomError && <div className="field-error">企业微信配置读取失败：{hub.wecomError}</div>}
      {hub.loading && <span className="spinner" />}
      {!hub.loading && !hub.wecomError && wecom.length === 0 && (
        <div className="settings-empty">还没有添加企业微信，点击上方「添加」开始接入</div>
      )}
      {wecom.map((a) => (
        <WecomRow
          key={a.accountId}
          account={a}
          statuses={hub.statuses}
          bots={bots}
          botName={hub.botName}
          deviceOf={hub.deviceOf}
          onDelete={() => void remove(a.accountId)}
        />
      ))}
      {wecom.length > 0 && (
        <div className="text-amber small">
          ⚠️ 同一个企业微信机器人（同一
          BotID）同一时刻只能在一台电脑连接。如果多台电脑配置了同一个机器人，后连接的那台会挤掉先连接的那台。
        </div>
      )}
    </div>
  );
}
