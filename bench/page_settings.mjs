// Benchmark, not a test: the settings dialog in the real window under Xvfb. The time from
// the click that opens it (the sign-in card's "去配置模型": the opener before sign-in) to the
// first section drawn, and every section of the dialog's list switched ten times, each switch from the
// click to the section on screen, by performance.now() in the page; median and p95.
//   node bench/page_settings.mjs <ostrelai binary> <build dir>
// BENCH_QUICK=1: the sections switched once.
import { readFileSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { configuredHome, startProgram, within } from "../tests/e2e/harness.mjs";
import { answered, sized } from "./quick.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const buildDir = realpathSync(process.argv[3] ?? "build");
const ROUNDS = sized(10, 1);
// The sections in the dialog's order, read from the page's own list, so a new one is timed too.
const sectionList = readFileSync(new URL("../web/src/settings/sections.ts", import.meta.url), "utf8");
const SECTIONS = [
  ...sectionList
    .slice(sectionList.indexOf("SECTIONS = ["), sectionList.indexOf("] as const"))
    .matchAll(/\{ id: "(\w+)"/g),
].map((m) => m[1]);
if (SECTIONS.length === 0) throw new Error("page_settings: no section found in web/src/settings/sections.ts");

// Clicks in the page and waits for the selector to be drawn: two frames after it exists.
const TIMED = `const [click, wait] = arguments;
  const t0 = performance.now();
  document.querySelector(click).click();
  while (!document.querySelector(wait)) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return performance.now() - t0;`;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, p95 ${s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)].toFixed(1)} ms (n=${s.length})`;
};

const home = configuredHome();
const toml = join(home, "home", ".ostrelai", "config", "config.toml");
const { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: home });
try {
  // The program does not start on a data root without a model, so the model line goes
  // while it runs and the sign-in card asks again (through the registration screen).
  await within(
    60000,
    "the sign-in form",
    () => driver.exec("return !!document.querySelector('[data-testid=to-register]')"),
    20,
  );
  // The program writes config.toml before it starts the daemon: the edit waits until the
  // daemon runs, or that write could put the model line back.
  await within(
    120000,
    "the daemon",
    () =>
      driver.exec(
        "return document.querySelector('[data-testid=connection-status]')?.textContent.includes('AI 在线') || null",
      ),
    50,
  );
  const kept = readFileSync(toml, "utf8");
  writeFileSync(toml, kept.replace(/^model\s*=.*$/gm, ""));
  await driver.exec("document.querySelector('[data-testid=to-register]').click()");
  await within(
    10000,
    "the registration",
    () => driver.exec("return !!document.querySelector('[data-testid=register] .auth-row .ui-btn-link')"),
    20,
  );
  await driver.exec("document.querySelector('[data-testid=register] .auth-row .ui-btn-link').click()");
  await within(
    60000,
    "the no-model card",
    () => driver.exec("return !!document.querySelector('[data-testid=no-model] button')"),
    20,
  ).catch(async (e) => {
    writeFileSync(toml, kept);
    throw new Error(
      `${e.message}; the page shows: ${await driver.exec("return document.body.innerText.slice(0, 200)")}; ${readFileSync(toml, "utf8").slice(0, 400)}`,
    );
  });
  writeFileSync(toml, kept);
  const open = await driver.call(TIMED, ["[data-testid=no-model] button", "[data-testid=section-modelconfig]"]);
  answered("opening the dialog", open);
  const switches = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const id of SECTIONS) {
      const r = await driver.call(TIMED, [`[data-testid=settings-nav-${id}]`, `[data-testid=settings-section-${id}]`]);
      answered(`the switch to ${id}`, r);
      switches.push(r.value);
    }
  }
  console.log("page_settings: the settings dialog in the real window");
  console.log(`  open (去配置模型 → first section drawn): ${open.value.toFixed(1)} ms`);
  console.log(`  section switch, ${SECTIONS.length} sections × ${ROUNDS}: ${stats(switches)}`);
} finally {
  await cleanup();
}
