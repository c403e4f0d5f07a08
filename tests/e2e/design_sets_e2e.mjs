// End to end: a design set in the real program under Xvfb against the image provider
// stand-in. An e-commerce job runs to done, three of its images are kept as a design set,
// the set page shows them, one is removed, the zip export holds the other two (read back
// with unzip -l), the recent outputs count two kept, the detail names the set, and a set
// image loads through convertFileSrc.
//   node design_sets_e2e.mjs <ostrelai binary> <build dir> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startProgram, within } from "./harness.mjs";
import { designHome, loadPicture, startImageProvider, checkTally } from "./page_steps.mjs";

const [binary, buildDir, standinPath] = process.argv.slice(2);
const { prepared, lib } = designHome();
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

const { process: standin, root: apiRoot } = await startImageProvider(standinPath, join(prepared, "provider"));

const tally = checkTally();
const { check } = tally;

const { driver, cleanup } = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  extraEnv: { OSTRELAI_MINIMAX_API_ROOT: apiRoot },
});
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const invoke = (name, args) => driver.call("return await shell.invoke(arguments[0], arguments[1])", [name, args]);
  const ok = async (name, args) => {
    const r = await invoke(name, args);
    assert.equal(r.ok, true, `${name}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  await ok("work_settings_set", { materialRoot: lib });

  let job;
  await check("an e-commerce job runs to done", async () => {
    const imported = await ok("asset_import", { paths: [productPng], category: "prop" });
    const product = imported.items?.[0]?.id;
    assert.ok(product?.startsWith("as-"), JSON.stringify(imported));
    const created = await ok("design_job_create", {
      input: {
        productAssetId: product,
        productName: "保温杯",
        templateIds: ["ec-hero", "ec-detail", "ec-white"],
        vars: { product_name: "保温杯" },
      },
    });
    assert.ok(created.items.length >= 4, `${created.items.length} items`);
    job = await within(120000, "the job to end", async () => {
      const r = await invoke("design_job_get", { jobId: created.id });
      return r.ok && r.value.status === "done" ? r.value : null;
    });
    assert.equal(job.okCount, created.items.length);
  });

  let commit, page;
  await check("three kept as a design set; the set page lists them; one removed", async () => {
    const kept = job.items.slice(0, 3).map((i) => i.id);
    commit = await ok("design_job_commit", { jobId: job.id, itemIds: kept });
    assert.equal(commit.imported, 3);
    assert.equal(commit.notKept, job.items.length - 3);
    assert.equal(commit.items.length, job.items.length);
    assert.ok(existsSync(join(lib, commit.setJsonRel)));
    page = await ok("design_set_page", { setId: commit.setId });
    assert.equal(page.items.length, 3);
    assert.equal(page.keptCount, 3);
    const after = await ok("design_set_remove_item", { setId: commit.setId, itemId: kept[1] });
    assert.equal(after.keptCount, 2);
    assert.equal(after.items.filter((i) => i.removed).length, 1);
  });

  await check("the zip holds the two kept images and manifest.txt", async () => {
    const path = await ok("design_set_download_zip", { setId: commit.setId });
    assert.ok(path.startsWith(join(lib, "导出")), path);
    const listing = execFileSync("unzip", ["-l", path]).toString();
    const names = listing
      .split("\n")
      .filter((l) => /\d\d:\d\d\s+\S/.test(l))
      .map((l) => l.trim().split(/\s+/).slice(3).join(" "));
    assert.equal(names.length, 3, listing);
    assert.ok(names.includes("manifest.txt"), listing);
    assert.equal(names.filter((n) => n.endsWith(".jpg")).length, 2, listing);
    const manifest = execFileSync("unzip", ["-p", path, "manifest.txt"]).toString();
    assert.match(manifest, /^套图：保温杯-\d{8}-\d{4}\n商品：保温杯\n/);
    assert.match(manifest, /保留：2 \/ 3 张/);
  });

  await check("recent outputs count two kept; the detail names the set", async () => {
    const recent = await ok("design_outputs_recent", { scope: "ecommerce", limit: 10 });
    const entry = recent.find((e) => e.jobId === job.id);
    assert.ok(entry, JSON.stringify(recent));
    assert.equal(entry.keptCount, 2);
    assert.equal(entry.setId, commit.setId);
    assert.ok(entry.thumbPath.startsWith(commit.folderAbs), entry.thumbPath);
    const detail = await ok("design_output_detail", { jobId: job.id });
    assert.equal(detail.setId, commit.setId);
    assert.equal(detail.keptCount, 2);
    assert.equal(detail.items.filter((i) => i.absPath).length, 3);
    const clone = await ok("design_job_clone_state", { jobId: job.id });
    assert.equal(clone.total, job.items.length);
  });

  await check("a set image loads through convertFileSrc", async () => {
    const r = await loadPicture(driver, page.items[0].absPath);
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.ok(r.value[0] > 0, String(r.value));
  });
} finally {
  await cleanup();
  standin.kill("SIGTERM");
  rmSync(prepared, { recursive: true, force: true });
}
