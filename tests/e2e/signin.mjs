// The demo account the window checks sign in with, the companion stand-in's seed around it
// (its bot bound to this device, their DM, a community), and sign-in as a user types it.
// The device's machine hash is known only once the program runs: `seedDevice` asks the
// page for it and seeds the stand-in again.
import { execFileSync } from "node:child_process";
import { within } from "./harness.mjs";
import { click, invoke, seen, type } from "./page_steps.mjs";

export const DEMO_USER = { id: "100001", username: "demo", password: "demo123456", phone: "13800000001", exp: 60 };
export const DEMO_BOT = "300000001";

// The model provider the first run offers, at the model stand-in's `base`.
export const deepseekAt = (base, extra = {}) => ({
  id: "deepseek",
  name: "DeepSeek",
  baseUrl: base,
  ...extra,
  models: [{ id: "deepseek-chat", name: "DeepSeek Chat", kind: "chat", contextWindow: 64000, maxTokens: 8192 }],
});

// The demo user, their main bot bound to `machineHash`, the DM between them and one
// community; `extra` adds or replaces top-level parts.
export const demoSeed = (machineHash, extra = {}) => ({
  users: [DEMO_USER],
  bots: [
    {
      id: DEMO_BOT,
      owner_id: DEMO_USER.id,
      name: "Ostrel",
      token: "bt-e2e-ostrel",
      machine_hash: machineHash,
      device_name: "e2e",
    },
  ],
  bindings: [{ agent_id: "harrowen/ostrel", machine_hash: machineHash, bot_id: DEMO_BOT, uid: DEMO_USER.id }],
  communities: [
    {
      id: "10000001",
      name: "演示社区",
      owner_id: DEMO_USER.id,
      categories: [{ id: "20000001", name: "文字频道", channels: [{ id: "100000000001", name: "大厅" }] }],
    },
  ],
  dms: [{ members: [DEMO_BOT, DEMO_USER.id] }],
  ...extra,
});

// A friend of the demo user, `lin`, with a DM of two messages: the 消息 page's history and its
// export dialog. `extra` adds or replaces top-level parts, as with `demoSeed`.
export const FRIEND_DM = '[data-testid=dm-row][data-channel-id="10000199100002"]';
export const friendDmSeed = (machineHash, extra = {}) =>
  demoSeed(machineHash, {
    users: [DEMO_USER, { id: "100002", username: "lin", password: "lin-pass-1", phone: "13800000002" }],
    friends: [[DEMO_USER.id, "100002"]],
    dms: [{ members: [DEMO_BOT, DEMO_USER.id] }, { members: [DEMO_USER.id, "100002"] }],
    messages: [
      { channel_id: "10000199100002", sender_id: "100002", content: "周末见？", id: "e2e-dm-1" },
      { channel_id: "10000199100002", sender_id: DEMO_USER.id, content: "好，周六上午。", id: "e2e-dm-2" },
    ],
    ...extra,
  });

// Seeds the companion stand-in for the running program's device; answers its machine hash.
export async function seedDevice(driver, companion, seedFor) {
  const identity = await invoke(driver, "get_device_identity");
  await companion.control("POST", "/__control/reset", { seed: seedFor(identity.id) });
  return identity.id;
}

// First run with a model key: the card's provider list must have come from the stand-in.
export async function firstRun(driver, key = "sk-e2e-test-key") {
  await seen(driver, "[data-testid=firstrun-provider] option");
  await type(driver, "[data-testid=firstrun-key]", key);
  await click(driver, "[data-testid=firstrun-save]");
}

// Types the account and password and submits. `remember` (true or false) sets the box
// where the page shows one; left out, the box stays as it is.
export async function submitSignIn(driver, { account = DEMO_USER.id, password = DEMO_USER.password, remember } = {}) {
  await type(driver, "[data-testid=signin-account]", account);
  await type(driver, "[data-testid=signin-password]", password);
  if (remember !== undefined) {
    const checked = await driver.exec(
      "return document.querySelector('[data-testid=signin-remember]')?.checked ?? null",
    );
    if (checked !== null && checked !== remember) await click(driver, "[data-testid=signin-remember]");
  }
  await click(driver, "[data-testid=signin-submit]");
}

// The sign-in screen gone and the workbench shown: the landing took the view there, so a
// click elsewhere now stays.
export const onWorkbench = (driver, ms = 30000) =>
  within(
    ms,
    "signed in, on the workbench",
    async () =>
      !(await driver.exec("return !!document.querySelector('[data-testid=signin]')")) &&
      (await driver.exec("return !!document.querySelector('[data-testid=workbench]')")),
  );

// The demo user signed in without remembering, landed on the workbench.
export async function signInDemo(driver, { ms = 30000, screenMs = 120000, ...options } = {}) {
  await seen(driver, "[data-testid=signin-account]", screenMs);
  await submitSignIn(driver, { remember: false, ...options });
  await onWorkbench(driver, ms);
}

// Waits until the keyring holds `expected` as the remembered password of `account`: the
// page lets that write go on in the background when the keyring is slow to answer.
export function rememberedPassword(account, expected, ms = 60000) {
  const lookup = () => {
    try {
      return execFileSync("secret-tool", ["lookup", "service", "ostrelai.signin", "username", account], {
        encoding: "utf8",
      });
    } catch {
      return null;
    }
  };
  return within(ms, `the remembered password of ${account}`, () => lookup() === expected, 250);
}
