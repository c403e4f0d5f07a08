import { describe, expect, it } from "vitest";
import { keyReasonView } from "../src/root/FirstRun";
import { securityActionText } from "../src/settings/account/accountRules";
import { withBotPresence } from "../src/members/memberRules";
import type { Member } from "../src/chat/channelMembers";

describe("first-run key reason", () => {
  it.each([
    [undefined, { kind: "none" }],
    ["  ", { kind: "none" }],
    ["还没有添加任何模型", { kind: "note", text: "还没有添加任何模型" }],
    ["\nAPI Key 被拒绝（401）\n详情", { kind: "rejected", text: "API Key 被拒绝（401）" }],
  ])("%j → %j", (reason, view) => expect(keyReasonView(reason)).toEqual(view));
});

describe("security log actions", () => {
  it.each([
    ["login", "登录"],
    ["bind_email", "绑定邮箱"],
    ["change_password", "修改密码"],
    ["  register ", "注册账号"],
    ["某个新动作", "某个新动作"],
    [undefined, ""],
  ])("%j → %s", (code, text) => expect(securityActionText(code)).toBe(text));
});

describe("one source of bot presence", () => {
  const m = (id: string, memberType: string, status: string, name = "n"): Member => ({ id, name, memberType, status });
  it("bots take the store's live status; users and unknown bots keep theirs", () => {
    const list = [
      m("300000001", "bot", "offline"),
      m("300000002", "bot", "offline"),
      m("200001", "user", "offline"),
      m("300000003", "bot", "offline", "账号不存在"),
    ];
    const out = withBotPresence(list, { "300000001": "online", "200001": "online", "300000003": "online" });
    expect(out.map((x) => x.status)).toEqual(["online", "offline", "offline", "offline"]);
    expect(withBotPresence(list, {})).toBe(list);
  });
});
