// The texts a new user met that named the wrong thing or alarmed without cause.
import { describe, expect, it } from "vitest";
import { NO_TOOL_NAMED, sourceLine } from "../src/workbench/CredentialPrompt";
import { avatarTabs, hasPicture } from "../src/settings/profile/AvatarGrid";
import { NO_MODEL_TEXT } from "../src/work/generate/rules";
import { suggestedRootMessage } from "../src/work/material/dialogs";

describe("the credential prompt's 来源", () => {
  const base = { id: "1", host: "mail.example.test", kind: "password" };
  it.each([
    ["a named tool", { tool: "mail_login" }, "mail_login"],
    ["no tool", {}, NO_TOOL_NAMED],
    [
      "a blank tool, with its task and step",
      { tool: "  ", taskId: "t-9", step: 2 },
      `${NO_TOOL_NAMED} · 任务 t-9 · 第 2 步`,
    ],
  ])("%s", (_, extra, line) => expect(sourceLine({ ...base, ...extra })).toBe(line));
  it("has no alarm words", () => expect(NO_TOOL_NAMED).not.toMatch(/未知|危险|可疑|警告/));
});

describe("the avatar picker's tabs", () => {
  const t = (name: string, category: string, avatar_path = "") => ({ id: name, name, category, avatar_path });
  it.each([
    [
      "categories whose templates have no picture are left out",
      [t("写作助手", "writing"), t("编程助手", "coding")],
      [],
    ],
    ["a category with one picture is offered", [t("客服", "基设", "/a1.png"), t("手册", "基设")], ["基设"]],
    ["a blank path is no picture", [t("x", "销售", "  ")], []],
  ])("%s", (_, templates, tabs) =>
    expect(avatarTabs(["基设", "销售", "writing", "coding"], templates as never)).toEqual(tabs),
  );
  it("a template without a path has no picture", () => expect(hasPicture({ name: "x" } as never)).toBe(false));
});

describe("the material page without a picture model", () => {
  it("names where a picture model is added", () => {
    expect(NO_MODEL_TEXT).toContain("视频配置");
    expect(NO_MODEL_TEXT).toContain("添加视频模型");
    expect(NO_MODEL_TEXT).not.toContain("视频模型 添加");
  });
});

describe("the material card's confirmation", () => {
  it("names the step, not the chooser's button", () => {
    const text = suggestedRootMessage("/home/u/素材");
    expect(text).toContain("/home/u/素材");
    expect(text).not.toMatch(/「选择」|「Open」|「打开」/);
  });
});
