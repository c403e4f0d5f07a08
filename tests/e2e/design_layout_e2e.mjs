// What a new user meets on 设计 and in the settings, measured in the real window under Xvfb:
// a poster whose background falls back to a plain colour keeps its notice clear of the
// picture; 近期成品 lists a poster and an e-commerce batch as soon as they are made; a product picked from 物品 keeps its size after the pane is left;
// the action bar leaves the last module cards uncovered; the 能力密钥 field shows its whole
// placeholder; every settings section puts its title at the same place.
// Screenshots under <build>/page-screens/layout-*.
//   node design_layout_e2e.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { within } from "./harness.mjs";
import { checkTally, screenshot } from "./page_steps.mjs";
import { openPosterPane } from "./poster_session.mjs";

const [binary, buildDir, standinBinary, providerBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

let driver;
const tally = checkTally({ onFail: (n) => screenshot(driver, join(shots, `layout-failed-${n}.png`)) });
const { check } = tally;
const shot = (name) => screenshot(driver, join(shots, `layout-${name}.png`));
// The page's rectangle of the first element matching a selector (null when there is none).
const rect = (css) =>
  driver.exec(
    "const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }",
    [css],
  );
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const fx = mkdtempSync(join(tmpdir(), "ostrel-e2e-layoutfx-"));
execFileSync("ffmpeg", [
  "-hide_banner",
  "-loglevel",
  "error",
  "-nostdin",
  "-y",
  "-f",
  "lavfi",
  "-i",
  "color=c=#d08030:s=800x800",
  "-frames:v",
  "1",
  join(fx, "保温杯.png"),
]);

let session;
try {
  session = await openPosterPane({ binary, buildDir, standinBinary, providerBinary, hero: join(fx, "保温杯.png") });
  driver = session.driver;
  const { seen, gone, waitText, clickText, click } = session.ui;
  const recentText = () =>
    driver.exec("return document.querySelector('[data-testid=recent-outputs]')?.textContent ?? ''");

  await check(
    "a poster whose background failed: the notice stands clear of the picture; 近期成品 lists it unasked",
    async () => {
      await waitText("[data-testid=poster-pane] button[aria-pressed=true]", "课程招生");
      await within(20000, "近期成品 read once", async () => (await recentText()).includes("0 批"));
      // The provider refuses every picture: the native side falls back to the plain colour.
      for (const path of ["/v1/images/generations", "/v1/images/edits"])
        await fetch(`${session.providerRoot}/__control/queue`, {
          method: "POST",
          body: JSON.stringify({ path, answers: Array(6).fill({ status: 500, raw: "boom" }) }),
        });
      await clickText("开始生成");
      await seen("[data-testid=poster-result]", 60000);
      await within(10000, "the result picture", () =>
        driver.exec(
          "const i = document.querySelector('[data-testid=poster-result] img'); return !!i && i.complete && i.naturalWidth > 0",
        ),
      );
      const notice = await within(10000, "the fallback notice", () =>
        driver.exec(
          "return [...document.querySelectorAll('[data-testid=poster-pane] *')].find((e) => e.children.length === 0 && e.textContent.startsWith('背景图生成失败，已用纯色底')) ? true : null",
        ),
      );
      assert.ok(notice);
      // Scrolled wherever the user leaves it, the notice never lies on the picture.
      for (const where of ["0", "1e6"]) {
        await driver.exec(`document.querySelector('[data-testid=poster-result]').scrollTop = ${where}`);
        const pic = await rect("[data-testid=poster-result] img");
        const boxes = await driver.exec(
          "return [...document.querySelectorAll('[data-testid=poster-pane] *')].filter((e) => e.children.length === 0 && e.textContent.startsWith('背景图生成失败')).map((e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; })",
        );
        for (const box of boxes)
          assert.ok(
            !overlaps(box, pic),
            `notice ${JSON.stringify(box)} over picture ${JSON.stringify(pic)} (scrolled ${where})`,
          );
      }
      await shot("poster-fallback");
      const text = await within(20000, "近期成品 with the poster", async () => {
        const t = await recentText();
        return t.includes("1 批") ? t : null;
      });
      assert.match(text, /课程招生/);
    },
  );

  await check("the provider paints again", async () => {
    await fetch(`${session.providerRoot}/__control/reset`, { method: "POST", body: "{}" });
  });

  await check("a product picked from 物品 reads 800×800, and still does after the pane was left", async () => {
    await clickText("电商图", ".wk-rail-item");
    await seen("[data-testid=design-ec]");
    await clickText("从素材「物品」里挑");
    await seen("[data-testid=asset-picker]");
    await clickText("保温杯", "[data-testid=asset-picker] .wk-card");
    await waitText("[data-testid=design-product]", "800×800");
    await clickText("海报", ".wk-rail-item");
    await seen("[data-testid=poster-pane]");
    await clickText("电商图", ".wk-rail-item");
    await waitText("[data-testid=design-product]", "800×800");
    await shot("ec-product");
  });

  await check(
    "the action bar leaves the module cards uncovered; an e-commerce batch shows in 近期成品 unasked",
    async () => {
      await seen("[data-testid=template-row] [data-testid=template-card]");
      const scroller = "[data-testid=design-ec] .wk-scroll";
      await driver.exec(`document.querySelector(arguments[0]).scrollTop = 1e6`, [scroller]);
      const bar = await rect("[data-testid=design-ec] [data-testid=work-action-bar]");
      const cards = await driver.exec(
        "return [...document.querySelectorAll('[data-testid=template-row] [data-testid=template-card]')].map((e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; })",
      );
      assert.ok(cards.length > 0);
      for (const c of cards)
        assert.ok(!overlaps(c, bar), `card ${JSON.stringify(c)} under the bar ${JSON.stringify(bar)}`);
      await shot("ec-form-bottom");
      await click("[data-testid=template-row] [data-testid=template-card]:not(:disabled)");
      await clickText("开始生成");
      await seen("[data-testid=design-result]", 60000);
      await within(60000, "近期成品 with the batch", async () => (await recentText()).includes("1 批"));
      await within(
        60000,
        "the batch done",
        async () =>
          (await driver.exec("return document.querySelectorAll('[data-testid=design-ok-card]').length")) > 0 &&
          !(await driver.exec("return document.body.textContent.includes('还在跑')")),
      );
      await driver.exec("document.querySelector('[data-testid=design-result] .wk-scroll').scrollTop = 1e6");
      const keepBar = await rect("[data-testid=design-keep-bar]");
      const okCards = await driver.exec(
        "return [...document.querySelectorAll('[data-testid=design-ok-card]')].map((e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; })",
      );
      for (const c of okCards)
        assert.ok(!overlaps(c, keepBar), `result card ${JSON.stringify(c)} under the bar ${JSON.stringify(keepBar)}`);
      await shot("ec-result-bottom");
    },
  );

  await check("能力密钥: the key field shows its whole placeholder", async () => {
    await click("[data-testid=op-user]");
    await seen("[data-testid=user-settings]");
    await click("[data-testid=settings-nav-modelconfig]");
    await seen("[data-testid=key-row]");
    // The blocks above the keys grow when their lists arrive: a click before that lands
    // where the button was.
    await gone("[data-testid=section-modelconfig][aria-busy=true], [data-testid=section-modelconfig] [aria-busy=true]");
    const row = await driver.exec(
      "const r = [...document.querySelectorAll('[data-testid=key-row]')].find((e) => e.textContent.includes('MINIMAX_API_KEY') || e.textContent.includes('minimax')); r?.scrollIntoView({ block: 'center' }); return r?.dataset.key ?? null",
    );
    assert.ok(row, "a minimax key row");
    await clickText("填写", `[data-key="${row}"] button`);
    await seen("[data-testid=key-input]");
    const fit = await driver.exec(
      `const i = document.querySelector('[data-testid=key-input]');
       const cs = getComputedStyle(i);
       const ctx = document.createElement('canvas').getContext('2d');
       ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
       const room = i.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
       return { placeholder: i.placeholder, need: ctx.measureText(i.placeholder).width, room, scroll: i.scrollWidth, client: i.clientWidth };`,
    );
    assert.match(fit.placeholder, /^粘贴 \S+（不会发到对话里）$/);
    assert.ok(fit.need <= fit.room, JSON.stringify(fit));
    assert.ok(fit.scroll <= fit.client, JSON.stringify(fit));
    await shot("settings-key-field");
  });

  await check("every settings section puts its title at the same place", async () => {
    const ids = await driver.exec(
      "return [...document.querySelectorAll('[data-testid^=settings-nav-]')].map((e) => e.dataset.testid.slice('settings-nav-'.length))",
    );
    assert.ok(ids.length >= 10, ids.join(","));
    const at = {};
    for (const id of ids) {
      await click(`[data-testid=settings-nav-${id}]`);
      // A section whose title waits on something it reads (identity needs a bot) is left out.
      if (!(await seen(`[data-testid=settings-section-${id}] h2`, 8000).catch(() => false))) continue;
      at[id] = await driver.exec(
        `const c = document.querySelector('.settings-content'); c.scrollTop = 0;
         const h = c.querySelector('h2'); const a = c.getBoundingClientRect(); const b = h.getBoundingClientRect();
         return [Math.round(b.left - a.left), Math.round(b.top - a.top)];`,
      );
      if (id === "account" || id === "modelconfig") await shot(`settings-${id}`);
    }
    assert.ok(Object.keys(at).length >= 10, JSON.stringify(at));
    const first = JSON.stringify(Object.values(at)[0]);
    for (const id of Object.keys(at)) assert.equal(JSON.stringify(at[id]), first, JSON.stringify(at));
  });
} finally {
  await session?.close();
  rmSync(fx, { recursive: true, force: true });
}
