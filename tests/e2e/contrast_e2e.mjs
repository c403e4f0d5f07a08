// End to end: every text the window shows reads on what is painted behind it, in 深色 and in
// 浅色, on six screens (sign-in, workbench, 消息, 群组, 工作, 设置). Each text is measured in
// the real window: its computed colour, dimmed by the opacity of its element and those above
// it, against the backgrounds its element and its ancestors paint, translucent ones laid over
// the first opaque one. Text below 24 px (18.66 px bold) needs 4.5:1, larger text 3:1; a
// disabled control's text, text covered by something else and text on a picture are not held.
// The title bar's text is held on every stop of the level's gradient behind it. A field's
// placeholder is measured too, in the colour of the page's ::placeholder rule it matches (the
// kept password's on the sign-in after a restart, with a keyring); 群组's member list has a
// group with no colour of its own and an ungrouped member. Screenshots of every screen go
// under <build>/page-screens/.
//   node contrast_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startCompanion, startModel, startProgram, within } from "./harness.mjs";
import {
  byText,
  checkTally,
  click,
  clickUncovered,
  onFirstChannel,
  openSettingsSection,
  say,
  screenshot,
  seen,
} from "./page_steps.mjs";
import {
  DEMO_USER,
  FRIEND_DM,
  deepseekAt,
  friendDmSeed,
  firstRun,
  onWorkbench,
  seedDevice,
  submitSignIn,
} from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
// A kept password needs the keyring of the test runner's session.
const keyring = Boolean(process.env.OSTREL_TEST_SESSION && process.env.DBUS_SESSION_BUS_ADDRESS);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const provider = await startModel(buildDir, ["fake-chat"]);
const DM = FRIEND_DM;
// The community's member list has a group with no colour of its own and an ungrouped member:
// both headings are drawn in the program's default group colour.
const NEW_GROUP = "新人";
const UNGROUPED = "— 未分组 —";
const seedFor = (machineHash) =>
  friendDmSeed(machineHash, {
    providers: [deepseekAt(provider.base)],
    refused_words: ["违禁词"],
    users: [
      DEMO_USER,
      { id: "100002", username: "lin", password: "lin-pass-1", phone: "13800000002" },
      { id: "100003", username: "qiao", password: "qiao-pass-1", phone: "13800000003" },
    ],
    communities: [
      {
        id: "10000001",
        name: "演示社区",
        owner_id: DEMO_USER.id,
        members: ["100002", { id: "100003", identity_group_id: "601" }],
        identity_groups: [{ id: "601", name: NEW_GROUP, color: "" }],
        categories: [{ id: "20000001", name: "文字频道", channels: [{ id: "100000000001", name: "大厅" }] }],
      },
    ],
  });
const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-contrast-e2e-");

// Runs in the page: every shown text below its limit (a field's placeholder included), how many
// texts were measured, and the placeholders among them.
const MEASURE = `
  const parse = (s) => {
    const m = /rgba?\\(([^)]*)\\)/.exec(s || "");
    if (!m) return null;
    const p = m[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (t, u, a = t[3]) => [0, 1, 2].map((i) => t[i] * a + u[i] * (1 - a)).concat(1);
  const lum = (c) => {
    const f = (x) => { const s = x / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const hex = (c) => "#" + c.slice(0, 3).map((x) => Math.round(x).toString(16).padStart(2, "0")).join("");
  const low = [];
  let measured = 0;
  let pictures = 0;
  // Shown, on screen and not covered (under a dialog's scrim, say): what the user reads.
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || r.bottom <= 0 || r.right <= 0 || r.top >= innerHeight || r.left >= innerWidth) return false;
    if (getComputedStyle(el).visibility !== "visible") return false;
    const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    const top = document.elementFromPoint(x, y);
    return !!top && (el.contains(top) || top.contains(el));
  };
  // A text of the given computed colour on an element, in the font of its computed style.
  const hold = (el, colour, cs, text) => {
    let alpha = 1;
    // The layers behind the text, top first; a gradient is each of its stops, a picture
    // cannot be told.
    const layers = [];
    let picture = false;
    let opaque = false;
    for (let e = el; e && !opaque; e = e.parentElement) {
      const s = getComputedStyle(e);
      alpha *= Number(s.opacity);
      const bg = parse(s.backgroundColor);
      const image = s.backgroundImage && s.backgroundImage !== "none" ? s.backgroundImage : null;
      if (image && /url\\(/.test(image)) { picture = true; break; }
      if (image) {
        const stops = [...image.matchAll(/rgba?\\([^)]*\\)/g)].map((m) => parse(m[0]));
        layers.push(stops);
        if (stops.every((c) => c[3] >= 1)) opaque = true;
      }
      if (bg && bg[3] > 0 && !opaque) { layers.push([bg]); if (bg[3] >= 1) opaque = true; }
    }
    if (alpha === 0) return;
    if (picture) { pictures++; return; }
    let grounds = [[255, 255, 255, 1]];
    for (const l of layers.reverse()) grounds = l.flatMap((c) => grounds.map((g) => over(c, g)));
    if (!colour) return;
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const least = large ? 3 : 4.5;
    measured++;
    for (const ground of grounds) {
      const drawn = over(colour, ground, colour[3] * alpha);
      const got = ratio(drawn, ground);
      if (got < least - 0.005) {
        low.push(text.slice(0, 30) + ": " + hex(drawn) + " on " + hex(ground) + " " + got.toFixed(2) +
          " (" + (typeof el.className === "string" && el.className ? el.className : el.tagName) + ")");
        break;
      }
    }
  };
  const seenEls = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || seenEls.has(el) || !n.textContent.trim()) continue;
    seenEls.add(el);
    if (el.closest("script, style, noscript, option, :disabled, [aria-disabled=true]")) continue;
    if (!shown(el)) continue;
    const cs = getComputedStyle(el);
    hold(el, parse(cs.color), cs, n.textContent.trim());
  }
  // A field's placeholder is no text node, and the engine computes no style for it: its colour
  // is that of the page's ::placeholder rule the field matches (the most specific, else the
  // last), resolved in the field's place, or else the engine's own darkGray.
  const selectorWeight = (sel) => {
    const s = sel.replace(/::[\\w-]+/g, "");
    const ids = (s.match(/#[\\w-]+/g) || []).length;
    const classes = (s.match(/\\.[\\w-]+|\\[[^\\]]*\\]|:(?!:)[\\w-]+/g) || []).length;
    const tags = (s.match(/(^|[\\s>+~(])[a-z][\\w-]*/gi) || []).length;
    return ids * 10000 + classes * 100 + tags;
  };
  const placeholderRules = [];
  const readRules = (rules) => {
    for (const r of rules) {
      if (r.media) { if (matchMedia(r.media.mediaText).matches) readRules(r.cssRules); continue; }
      if (!r.selectorText && r.cssRules) { readRules(r.cssRules); continue; }
      if (!r.selectorText || !r.style?.color) continue;
      for (const sel of r.selectorText.split(/,(?![^(]*\\))/))
        if (/::placeholder\\b/.test(sel))
          placeholderRules.push({ base: sel.replace(/::placeholder\\b/g, "").trim() || "*", weight: selectorWeight(sel), value: r.style.color });
    }
  };
  for (const sheet of document.styleSheets) { try { readRules(sheet.cssRules); } catch {} }
  const placeholderColour = (f) => {
    let best = null;
    for (const r of placeholderRules) {
      let hit = false;
      try { hit = f.matches(r.base); } catch {}
      if (hit && (!best || r.weight >= best.weight)) best = r;
    }
    if (!best) return [169, 169, 169, 1];
    const probe = document.createElement("span");
    probe.style.color = best.value;
    f.parentElement.appendChild(probe);
    const colour = parse(getComputedStyle(probe).color);
    probe.remove();
    return colour;
  };
  const placeholders = [];
  for (const f of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (!f.placeholder.trim() || f.value || f.closest(":disabled, [aria-disabled=true]") || !shown(f)) continue;
    placeholders.push(f.placeholder);
    hold(f, placeholderColour(f), getComputedStyle(f), "placeholder " + f.placeholder);
  }
  // The composer's placeholder is generated content, which the engine does compute.
  for (const e of document.querySelectorAll("[data-placeholder]")) {
    const before = getComputedStyle(e, "::before");
    if (!before.content || before.content === "none" || before.content === "normal" || !shown(e)) continue;
    placeholders.push(e.dataset.placeholder);
    hold(e, parse(before.color), before, "placeholder " + e.dataset.placeholder);
  }
  const bar = document.querySelector("[data-testid=titlebar]");
  const gradient = !!bar && getComputedStyle(bar).backgroundImage !== "none";
  return { low, measured, pictures, gradient, placeholders };
`;

const themeOf = (driver) => driver.exec("return document.documentElement.dataset.theme ?? null");

let run;
const tally = checkTally({
  fatal: true,
  onFail: async (n) =>
    run && screenshot(run.driver, join(shots, `e2e-contrast-failed-${n}.png`)).catch(() => undefined),
});
const { check } = tally;
const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-contrast-"));
const start = async () => {
  run = await startProgram({
    binary,
    buildDir,
    keepHome: home,
    extraEnv: { PINDLE_API: companion.url, GTK_THEME: "Adwaita" },
  });
  return run.driver;
};

// A screen measured and kept as a screenshot; a settled frame first (fonts, pictures).
async function screen(d, look, name) {
  await d.exec("return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok())))");
  await screenshot(d, join(shots, `e2e-contrast-${look}-${name}.png`));
  const { low, measured, pictures, gradient, placeholders } = await d.exec(MEASURE);
  console.log(
    `${look} ${name}: ${measured} texts measured (placeholders: ${placeholders.join(" | ") || "none"})${gradient ? ", the title bar's on its gradient" : ""}; not held: ${pictures} on a picture`,
  );
  assert.ok(measured > 3, `${name}: only ${measured} texts measured`);
  // Signed in, the bar shows the level's progress: its text is measured on that gradient.
  if (name !== "signin") assert.ok(gradient, `${look} ${name}: the title bar shows no level gradient`);
  assert.deepEqual(low, [], `${look} ${name}: texts below their limit`);
  return placeholders;
}
const toMessages = async (d) => {
  await clickUncovered(d, "[data-testid=op-messages]");
  await seen(d, "[data-testid=dm-list]");
  await click(d, DM);
  await within(15000, "the DM history", () =>
    d.exec(
      "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes('周末见？'))",
    ),
  );
};
const toWork = async (d) => {
  await clickUncovered(d, "[data-testid=op-work]");
  await seen(d, "[data-testid=work-page]");
};
const closeSettings = async (d) => {
  await click(d, "[data-testid=settings-close]");
  await within(10000, "settings closed", async () =>
    d.exec("return !document.querySelector('[data-testid=user-settings]')"),
  );
};
// The five screens after sign-in, in the look now chosen.
async function signedInScreens(d, look) {
  await check(`${look}: the workbench`, async () => {
    await clickUncovered(d, "[data-testid=op-supervisor]").catch(() => undefined);
    await onWorkbench(d);
    await screen(d, look, "workbench");
  });
  await check(`${look}: 消息, with a message the server refused`, async () => {
    await toMessages(d);
    // The stand-in refuses a banned word: the message stays, faded, as failed.
    await say(d, `这里有违禁词 ${look}`);
    await seen(d, "[data-testid=message][data-status=failed]", 20000);
    await screen(d, look, "messages");
  });
  await check(`${look}: 群组, a group with no colour of its own and the ungrouped`, async () => {
    await onFirstChannel(d);
    await within(15000, "the member list's two headings", () =>
      d.exec(
        `const titles = [...document.querySelectorAll("[data-testid=member-group] .member-group-title")].map((t) => t.textContent.trim());
         return titles.includes(${JSON.stringify(NEW_GROUP)}) && titles.includes(${JSON.stringify(UNGROUPED)});`,
      ),
    );
    const searches = await screen(d, look, "groups");
    assert.ok(searches.includes("搜索成员"), `${look} 群组: the member search's placeholder is measured`);
  });
  await check(`${look}: 工作`, async () => {
    await toWork(d);
    await screen(d, look, "work");
  });
  await check(`${look}: 设置`, async () => {
    await openSettingsSection(d, "appearance");
    await screen(d, look, "settings");
  });
}

try {
  let d = await start();
  await check("深色: sign-in", async () => {
    await seen(d, "[data-testid=firstrun]");
    await seedDevice(d, companion, seedFor);
    await firstRun(d);
    await seen(d, "[data-testid=signin-account]", 120000);
    assert.equal(await themeOf(d), "dark");
    const placeholders = await screen(d, "dark", "signin");
    assert.ok(placeholders.includes("请输入密码"), "深色 sign-in: the password's placeholder is measured");
    await submitSignIn(d, { remember: true });
    await onWorkbench(d);
  });
  await signedInScreens(d, "dark");

  await check("浅色 chosen, then its screens", async () => {
    await click(d, await byText(d, "浅色", "[data-testid=user-settings] button.choice"));
    await within(10000, "data-theme light", async () => (await themeOf(d)) === "light");
    await closeSettings(d);
  });
  await signedInScreens(d, "light");

  await check("浅色: sign-in, after a restart", async () => {
    await closeSettings(d).catch(() => undefined);
    await run.cleanup({ keep: true });
    d = await start();
    await seen(d, "[data-testid=signin-account]", 60000);
    assert.equal(await themeOf(d), "light");
    // The kept password shows only as the empty field's placeholder.
    const password = keyring ? "已记住密码，可直接登录" : "请输入密码";
    await within(15000, `the password's placeholder ${password}`, () =>
      d.exec(
        `return document.querySelector("[data-testid=signin-password]")?.placeholder === ${JSON.stringify(password)}`,
      ),
    );
    const placeholders = await screen(d, "light", "signin");
    assert.ok(placeholders.includes(password), `浅色 sign-in: the placeholder ${password} is measured`);
  });
} finally {
  await run?.cleanup();
  await companion.stop();
  provider.stop();
}
tally.finish?.();
