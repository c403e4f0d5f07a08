// End to end: a design job survives a real kill. The program under Xvfb starts a six-item
// job against the image provider stand-in, which holds the first three generations; the
// program alone gets SIGKILL with three items running and three queued. Started again on
// the same home with the hold lifted, the three running items are settled as failed
// (app_restarted) and never asked again, the three queued ones are generated, the job ends
// done 3/3 with no error, and a retry of a killed item succeeds.
//   node design_kill_e2e.mjs <ostrelai binary> <build dir> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { join } from "node:path";
import { processAlive, programLog, startProgram, within } from "./harness.mjs";
import { designHome, startImageProvider, checkTally } from "./page_steps.mjs";

const [binary, buildDir, standinPath] = process.argv.slice(2);
const { prepared, lib, appDir } = designHome();
// The product picture: a real PNG, as the provider checks the references' bytes.
const productPng = join(lib, "incoming", "cup.png");
execFileSync("ffmpeg", [
  "-v",
  "error",
  "-y",
  "-f",
  "lavfi",
  "-i",
  "color=c=0x3366cc:s=64x64",
  "-frames:v",
  "1",
  "-f",
  "image2",
  "-c:v",
  "png",
  productPng,
]);

const provider = await startImageProvider(standinPath, join(prepared, "provider"));
const { process: standin, root: apiRoot, control } = provider;
const generations = async () => (await control("log")).log.filter((e) => e.path === "/v1/images/edits");

const tally = checkTally();
const { check } = tally;

const db = join(lib, ".ostrel-work", "index.db");
const sqlite = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, query]).toString().trim();

const readLog = () => programLog(join(appDir, "logs"));

// The program itself (not the web driver, nor the web views' helpers): its binary, run for
// this test's home.
const realBinary = realpathSync(binary);
function programPids() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (realpathSync(`/proc/${name}/exe`) !== realBinary) continue;
      const env = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (env.includes(`HOME=${join(prepared, "home")}`)) out.push(Number(name));
    } catch {}
  }
  return out;
}

const extraEnv = { OSTRELAI_MINIMAX_API_ROOT: apiRoot, OSTRELAI_LOG: "ostrelai_lib::design=debug" };
const open = async () => {
  const run = await startProgram({ binary, buildDir, keepHome: prepared, extraEnv });
  await within(30000, "the page", () => run.driver.exec("return document.readyState === 'complete' || null"));
  const invoke = (name, args) => run.driver.call("return await shell.invoke(arguments[0], arguments[1])", [name, args]);
  return { ...run, invoke };
};

let jobId;
let killed = [];
let queuedPrompts = [];
try {
  await control("queue", { path: "/v1/images/edits", answers: [{ hold: true }, { hold: true }, { hold: true }] });
  const first = await open();
  try {
    await check("a six-item job holds three generations; the program alone is killed", async () => {
      assert.equal((await first.invoke("work_settings_set", { materialRoot: lib })).ok, true);
      const imported = await first.invoke("asset_import", { paths: [productPng], category: "prop" });
      assert.equal(imported.ok, true, JSON.stringify(imported.error));
      const product = imported.value.items?.[0]?.id;
      assert.ok(product?.startsWith("as-"), JSON.stringify(imported.value));
      const created = await first.invoke("design_job_create", {
        input: {
          productAssetId: product,
          productName: "保温杯",
          templateIds: ["ec-detail", "ec-scene", "ec-hero", "ec-white"],
          vars: { product_name: "保温杯", scene: "书房" },
        },
      });
      assert.equal(created.ok, true, JSON.stringify(created.error));
      jobId = created.value.id;
      assert.equal(created.value.items.length, 6);
      const held = await within(60000, "three held generations", async () => {
        const g = await generations();
        return g.length >= 3 ? g : null;
      });
      const pids = programPids();
      assert.equal(pids.length, 1, `program pids ${pids}`);
      process.kill(pids[0], "SIGKILL");
      await within(10000, "the program to die", () => !processAlive(pids[0]));
      assert.equal(held.length, 3, "no fourth generation while three are open");
      assert.equal(
        sqlite(`SELECT status, count(*) FROM design_job_items WHERE job_id='${jobId}' GROUP BY status ORDER BY status`),
        "queued|3\nrunning|3",
      );
      killed = sqlite(`SELECT id FROM design_job_items WHERE job_id='${jobId}' AND status='running' ORDER BY id`).split(
        "\n",
      );
      const runningPrompts = sqlite(
        `SELECT prompt FROM design_job_items WHERE job_id='${jobId}' AND status='running'`,
      ).split("\n");
      queuedPrompts = sqlite(`SELECT prompt FROM design_job_items WHERE job_id='${jobId}' AND status='queued'`).split(
        "\n",
      );
      assert.deepEqual(held.map((e) => e.body.prompt).sort(), [...runningPrompts].sort());
      for (const e of held) {
        assert.equal(e.body.images.length, 1, "the product picture is the only reference");
        assert.match(e.body.images[0].image_url, /^data:image\/png;base64,/);
      }
    });
  } finally {
    // The driver's session lost its browser: end the rest of this run, keep the home.
    await first.cleanup({ keep: true });
  }
  assert.ok(jobId, "the job was not created");

  await control("release");
  await control("reset");
  const second = await open();
  try {
    await check(
      "restarted: killed items settled app_restarted, the queued three generated, the job done 3/3",
      async () => {
        const job = await within(60000, "the job to end", async () => {
          const r = await second.invoke("design_job_get", { jobId });
          return r.ok && r.value.status === "done" ? r.value : null;
        });
        assert.equal(job.okCount, 3);
        assert.equal(job.failCount, 3);
        assert.equal(job.error, null);
        for (const item of job.items) {
          if (killed.includes(item.id)) {
            assert.equal(item.status, "fail", JSON.stringify(item));
            assert.equal(item.errorCode, "app_restarted", JSON.stringify(item));
          } else {
            assert.equal(item.status, "ok", JSON.stringify(item));
          }
        }
        const asked = (await generations()).map((e) => e.body.prompt);
        assert.deepEqual(
          [...asked].sort(),
          [...queuedPrompts].sort(),
          "exactly the three queued items are asked, none killed",
        );
        assert.ok(
          readLog().includes("design batch: 重启结算完成，续跑 1 个 / 结算 0 个 / 入队 1 个"),
          "the settlement line is in the log",
        );
      },
    );

    await check("a retry of a killed item succeeds, asked once", async () => {
      const item = killed[0];
      const retried = await second.invoke("design_job_retry_item", { jobId, itemId: item });
      assert.equal(retried.ok, true, JSON.stringify(retried.error));
      const job = await within(60000, "the retried item", async () => {
        const r = await second.invoke("design_job_get", { jobId });
        return r.ok && r.value.status === "done" && r.value.items.find((i) => i.id === item).status === "ok"
          ? r.value
          : null;
      });
      assert.equal(job.okCount, 4);
      const asked = await generations();
      assert.equal(asked.length, 4);
      const prompt = sqlite(`SELECT prompt FROM design_job_items WHERE id='${item}'`);
      assert.equal(asked.filter((e) => e.body.prompt === prompt).length, 1);
    });
  } finally {
    await second.cleanup({ keep: true });
  }
} finally {
  standin.kill("SIGTERM");
  await within(30000, `removing ${prepared}`, () => {
    rmSync(prepared, { recursive: true, force: true });
    return true;
  }).catch(() => undefined);
}
