// The form that adds an official account: its app credentials and the bot that answers on it.
import { AccountForm, type AccountField, type AccountFormProps } from "./AccountForm";

export interface MpFormValue {
  name: string;
  appid: string;
  appSecret: string;
  token: string;
  aesKey: string;
  botId: string;
}

export const emptyMpForm = (): MpFormValue => ({
  name: "",
  appid: "",
  appSecret: "",
  token: "",
  aesKey: "",
  botId: "",
});

const FIELDS: readonly AccountField<Exclude<keyof MpFormValue, "botId">>[] = [
  ["name", "公众号名字（用于显示）", "例如：OstrelAI", "text"],
  ["appid", "AppID", "wx...", "text"],
  ["appSecret", "AppSecret", "", "password"],
  ["token", "Token", "留空自动生成；也可填入公众号平台生成的值", "text"],
  ["aesKey", "EncodingAESKey", "留空自动生成；也可填入公众号平台生成的值", "text"],
];

export function MpForm(props: AccountFormProps<MpFormValue>) {
  return <AccountForm prefix="mp" fields={FIELDS} botKey="botId" saveText="保存" {...props} />;
}
