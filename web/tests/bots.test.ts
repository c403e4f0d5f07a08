import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import {
  botAvatarSrc,
  buildBotIdentity,
  pickDeviceGroups,
  resolveBotAvatar,
  withConfigLock,
  writeBotIdentity,
} from "../src/bots/localBots";
import { api } from "../src/api/client";
import { deviceGroups, friendRows, sortFriends, sortTeamAvatars } from "../src/chat/pickerRules";

describe("buildBotIdentity", () => {
  const bots = [
    { bot_id: "900000001", token: " t1 " },
    { bot_id: "900000002", token: "" },
  ];
  it.each([
    [
      "a bound agent becomes its alias's entry",
      {},
      [{ id: "harrowen/ostrel", binding: { bot_id: "900000001" } }],
      { ostrel: { bot_id: "900000001", token: "t1", api_url: "https://b" } },
    ],
    [
      "old fields stay, the three are set",
      { ostrel: { dm_id: "d1", token: "old" } },
      [{ id: "harrowen/ostrel", binding: { bot_id: "900000001" } }],
      { ostrel: { dm_id: "d1", bot_id: "900000001", token: "t1", api_url: "https://b" } },
    ],
    [
      "a bot without token keeps the old entry",
      { helper: { bot_id: "900000002", token: "keep" } },
      [{ id: "harrowen/helper", binding: { bot_id: "900000002" } }],
      { helper: { bot_id: "900000002", token: "keep" } },
    ],
    ["nothing is removed", { gone: { bot_id: "1" } }, [], { gone: { bot_id: "1" } }],
    ["an agent without binding is skipped", {}, [{ id: "harrowen/x" }], {}],
  ])("%s", (_, existing, agents, expected) => {
    expect(buildBotIdentity(existing, { bots, agents, apiBase: "https://b" })).toEqual(expected);
  });
});

describe("avatars and devices", () => {
  it.each([
    ["  ", "https://b", "/ostrel_avatar.png"],
    ["https://x/avatars/bot_avatars/ostrel_default.png", "https://b", "/ostrel_avatar.png"],
    ["/uploads/a.png", "https://b/", "https://b/uploads/a.png"],
    ["uploads/a.png", "https://b", "https://b/uploads/a.png"],
    ["https://cdn/a.png", "https://b", "https://cdn/a.png"],
  ])("botAvatarSrc(%j)", (addr, base, src) => expect(botAvatarSrc(addr, base)).toBe(src));
  it("resolveBotAvatar trims", () => expect(resolveBotAvatar(" /a.png ")).toBe("/a.png"));
  it.each([
    [[{ device_id: "m1" }, { device_id: "m2" }], " m1 ", ["m1"]],
    [[{ device_id: "m1" }], "  ", []],
    [null, "m1", []],
  ])("pickDeviceGroups %#", (devices, hash, ids) =>
    expect(pickDeviceGroups(devices as any, hash).map((d: any) => d.device_id)).toEqual(ids),
  );
});

describe("withConfigLock", () => {
  it("runs tasks in call order; a failure does not stop the chain", async () => {
    const order: string[] = [];
    const slow = withConfigLock(async () => {
      await new Promise((r) => setTimeout(r, 20));
      order.push("slow");
    });
    const failing = withConfigLock(() => {
      order.push("fail");
      throw new Error("x");
    });
    const last = withConfigLock(() => {
      order.push("last");
      return 3;
    });
    await slow;
    await expect(failing).rejects.toThrow("x");
    expect(await last).toBe(3);
    expect(order).toEqual(["slow", "fail", "last"]);
  });
});

describe("writeBotIdentity", () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  const realRequest = api.request.bind(api);
  afterEach(() => {
    shell?.remove();
    (api as any).request = realRequest;
  });

  it("two concurrent refreshes lose no identity entry", async () => {
    let file: any = {};
    const restricted: string[] = [];
    // A slow read makes a plain read-merge-write race: both would start from {}.
    shell = installFakeShell({
      read_pindle_config: async () => {
        await new Promise((r) => setTimeout(r, 10));
        return JSON.parse(JSON.stringify(file));
      },
      write_pindle_config: ({ value }) => void (file = value),
      restrict_config_file: ({ key }) => void restricted.push(key),
    });
    let round = 0;
    (api as any).request = async (path: string) => {
      if (path.startsWith("/api/user/bots"))
        return {
          devices: [
            {
              device_id: "m1",
              bots: [
                { bot_id: "900000001", token: "a" },
                { bot_id: "900000002", token: "b" },
              ],
            },
          ],
        };
      round++;
      const agent =
        round === 1
          ? { id: "harrowen/ostrel", binding: { bot_id: "900000001" } }
          : { id: "harrowen/helper", binding: { bot_id: "900000002" } };
      return { devices: [{ device_id: "m1", agents: [agent] }] };
    };
    await Promise.all([writeBotIdentity("100001", "m1"), writeBotIdentity("100001", "m1")]);
    expect(Object.keys(file).sort()).toEqual(["helper", "ostrel"]);
    expect(restricted).toEqual(["bot-identity", "bot-identity"]);
  });
});

describe("shared pickers", () => {
  it("friend rows take the first id, drop repeats and name the unknown", async () => {
    const rows = friendRows([
      { user: { id: 200002, username: "bob" }, friendship_id: "f1" },
      { friendship_id: "f2", username: "carol" },
      { id: 200002, username: "bob again" },
      { userId: "200009" },
      {},
    ]);
    expect(rows.map((r) => [r.id, r.name])).toEqual([
      ["200002", "bob"],
      ["f2", "carol"],
      ["200009", "Unknown"],
    ]);
    expect(sortFriends(rows, new Set(["200009"]), "").map((r) => r.id)).toEqual(["200009", "200002", "f2"]);
    expect(sortFriends(rows, new Set(), "CAR").map((r) => r.id)).toEqual(["f2"]);
  });

  it("this machine's device comes first; team avatars sort by number", async () => {
    const groups = deviceGroups(
      [
        { device_id: "a", bots: [] },
        { device_id: "m1", device_name: "本机", machine_status: "online", bots: [{ bot_id: 1, name: "x" }] },
      ],
      "m1",
    );
    expect(groups.map((g) => [g.deviceId, g.local, g.name, g.status])).toEqual([
      ["m1", true, "本机", "online"],
      ["a", false, "未命名设备", "unknown"],
    ]);
    expect(
      sortTeamAvatars(
        [
          { filename: "10.png", url: "/u/10.png" },
          { filename: "2.png", url: "u/2.png" },
        ],
        "https://b/",
      ).map((a) => a.url),
    ).toEqual(["https://b/u/2.png", "https://b/u/10.png"]);
  });
});
