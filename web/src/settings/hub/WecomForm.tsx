// The form that adds a WeCom account: its ids, its secret and the bot that answers on it.
import { AccountForm, type AccountField, type AccountFormProps } from "./AccountForm";
import type { WecomFields } from "./hubRules";

export type WecomFormValue = WecomFields;

export const emptyWecomForm = (): WecomFormValue => ({
  accountId: "",
  name: "",
  botId: "",
  secret: "",
  boundBotId: "",
});

const FIELDS: readonly AccountField<Exclude<keyof WecomFormValue, "boundBotId">>[] = [
  ["accountId", "账号 ID（机器路由用，仅字母/数字/下划线/连字符；建议用企业微信名字拼音）", "例如：sales、support-1"],
  ["name", "企业微信名字（用于显示）", "例如：销售客服"],
  ["botId", "Bot ID", "企业微信 Bot ID"],
  ["secret", "Secret", "企业微信 Secret", "password"],
];

export function WecomForm(props: AccountFormProps<WecomFormValue>) {
  return <AccountForm prefix="wecom" fields={FIELDS} botKey="boundBotId" saveText="保存并连接" {...props} />;
}
