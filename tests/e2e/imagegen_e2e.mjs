// End to end: image generation in the real program under Xvfb against the image
// provider stand-in: four candidates, one shown through the asset scheme, two kept as
// assets, and the video-model test connecting to the same stand-in.
//   node imagegen_e2e.mjs <ostrelai binary> <build dir> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within } from "./harness.mjs";
import { loadPicture, startImageProvider, checkTally } from "./page_steps.mjs";

const [binary, buildDir, standinPath] = process.argv.slice(2);
const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const lib = join(prepared, "lib");
mkdirSync(lib, { recursive: true });
mkdirSync(join(prepared, "home", ".ostrelai"), { recursive: true });
writeFileSync(
  join(prepared, "home", ".ostrelai", "video.json"),
  JSON.stringify({ models: [{ provider: "minimax", model: "video-01", name: "视频", apiKey: "sk-e2e-key" }] }),
);

const { process: standin, root: apiRoot } = await startImageProvider(standinPath, join(prepared, "provider"));

const tally = checkTally();
const { check } = tally;

const { driver, cleanup } = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  materialRoot: lib,
  extraEnv: { OSTRELAI_MINIMAX_API_ROOT: apiRoot },
});
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const invoke = (name, args) => driver.call("return await shell.invoke(arguments[0], arguments[1])", [name, args]);
  assert.equal((await invoke("work_settings_set", { materialRoot: lib })).ok, true);

  let generated;
  await check("work_image_generate gives four candidates", async () => {
    const r = await invoke("work_image_generate", {
      prompt: "一只蓝色的保温杯放在木桌上",
      n: 4,
      aspect: "3:4",
      category: "character",
      folder: null,
      model: null,
    });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    generated = r.value;
    assert.equal(generated.images.length, 4);
    for (const image of generated.images) {
      assert.equal(image.ok, true, JSON.stringify(image));
      assert.equal(image.width, 1536);
    }
  });

  await check("a candidate loads through convertFileSrc at its natural size", async () => {
    const r = await loadPicture(driver, generated.images[1].tmpPath);
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.equal(r.value[0], 1536);
  });

  await check("two kept: two generated rows under 素材/人物, the job folder gone", async () => {
    const r = await invoke("work_image_commit", {
      jobId: generated.jobId,
      keepIndexes: [0, 2],
      category: "character",
      folder: null,
    });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.equal(r.value.kept.length, 2);
    assert.equal(r.value.pendingRemoved, true);
    assert.equal(existsSync(join(lib, "素材", "人物", ".pending", generated.jobId)), false);
    const rows = execFileSync("sqlite3", [
      join(lib, ".ostrel-work", "index.db"),
      "SELECT json_extract(extras, '$.gen.index') FROM assets WHERE source='generated' AND category='character' AND folder='' ORDER BY 1",
    ])
      .toString()
      .trim();
    assert.equal(rows, "0\n2");
    for (const kept of r.value.kept) {
      assert.equal(kept.extras.gen.jobId, generated.jobId);
      assert.ok(kept.relPath.startsWith("素材/人物/"), kept.relPath);
      assert.ok(existsSync(kept.absPath));
    }
  });

  await check("the video-model test connects to the same stand-in", async () => {
    const r = await invoke("test_video_model", { provider: "minimax", model: "video-01" });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.equal(r.value, "连接成功");
  });
} finally {
  await cleanup();
  standin.kill("SIGTERM");
  rmSync(prepared, { recursive: true, force: true });
}
