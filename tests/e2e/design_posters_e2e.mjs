// End to end: posters, free-prompt and try-on jobs in the real program under Xvfb against
// the image provider stand-in. The poster background is generated once and loads through
// convertFileSrc; a rendered 1080x1920 PNG is committed as 海报-v1.png with its asset and
// set row, exported twice at 2x into one file; a free job and a try-on job run to done,
// the try-on sending the person before the product.
//   node design_posters_e2e.mjs <ostrelai binary> <build dir> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { startProgram, within } from "./harness.mjs";
import { designHome, loadPicture, startImageProvider, checkTally } from "./page_steps.mjs";

const [binary, buildDir, standinPath] = process.argv.slice(2);
const { prepared, lib } = designHome();
const png = (file, size, color) => {
  execFileSync("ffmpeg", [
    "-v",
    "error",
    "-y",
    "-f",
    "lavfi",
    "-i",
    `color=c=0x${color}:s=${size}`,
    "-frames:v",
    "1",
    "-f",
    "image2",
    "-c:v",
    "png",
    file,
  ]);
  return file;
};
const productPng = png(join(lib, "incoming", "dress.png"), "64x64", "cc3366");
const personPng = png(join(lib, "incoming", "lin.png"), "48x96", "33cc66");
const poster1x = readFileSync(png(join(prepared, "poster.png"), "1080x1920", "124466")).toString("base64");
const poster2x = readFileSync(png(join(prepared, "poster2x.png"), "2160x3840", "124466")).toString("base64");
const poster2xAgain = readFileSync(png(join(prepared, "poster2x-b.png"), "2160x3840", "664412")).toString("base64");

const provider = await startImageProvider(standinPath, join(prepared, "provider"));
const { process: standin, root: apiRoot, control } = provider;

const tally = checkTally();
const { check } = tally;

const db = join(lib, ".ostrel-work", "index.db");
const sqlite = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, query]).toString().trim();

const { driver, cleanup } = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  extraEnv: { OSTRELAI_MINIMAX_API_ROOT: apiRoot },
});
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const invoke = (name, args) => driver.call("return await shell.invoke(arguments[0], arguments[1])", [name, args]);
  const loads = (path) => loadPicture(driver, path);
  const done = (jobId) =>
    within(60000, `job ${jobId} to end`, async () => {
      const r = await invoke("design_job_get", { jobId });
      return r.ok && r.value.status === "done" ? r.value : null;
    });
  assert.equal((await invoke("work_settings_set", { materialRoot: lib })).ok, true);
  const imported = async (path, category) => {
    const r = await invoke("asset_import", { paths: [path], category });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    return r.value.items[0].id;
  };
  const product = await imported(productPng, "prop");
  const person = await imported(personPng, "character");

  let bg;
  await check(
    "the poster background is generated at 9:16, then a cache hit; it loads through convertFileSrc",
    async () => {
      const first = await invoke("work_poster_background", { templateId: "poster-course-9x16" });
      assert.equal(first.ok, true, JSON.stringify(first.error));
      bg = first.value;
      assert.equal(bg.kind, "image");
      assert.equal(bg.generated, true);
      const asked = (await control("log")).log.filter((e) => e.path === "/v1/images/generations");
      assert.equal(asked.length, 1);
      assert.equal(asked[0].body.size, "1152x2048");
      const again = await invoke("work_poster_background", { templateId: "poster-course-9x16" });
      assert.equal(again.value.cached, true);
      assert.equal(again.value.path, bg.path);
      const shown = await loads(bg.path);
      assert.equal(shown.ok, true, JSON.stringify(shown.error));
      assert.deepEqual(shown.value, [1152, 2048]);
    },
  );

  let commit;
  await check("a rendered 1080x1920 PNG is filed as 海报-v1.png with its asset, set file and row", async () => {
    const r = await invoke("work_poster_commit", {
      templateId: "poster-course-9x16",
      vars: { title: "暑期编程营", price: "¥1999" },
      cacheKey: bg?.cacheKey ?? null,
      backgroundKind: bg?.kind ?? null,
      exportScale: 1,
      renderMs: 42,
      pngBase64: `data:image/png;base64,${poster1x}`,
    });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    commit = r.value.commit;
    assert.equal(r.value.kind, "poster");
    assert.equal(r.value.cacheKey, bg?.cacheKey);
    assert.match(commit.folderRel, /^课程招生-\d{8}-\d{4}$/);
    assert.equal(commit.items[0].fileName, "海报-v1.png");
    assert.equal(commit.items[0].width, 1080);
    assert.equal(commit.items[0].height, 1920);
    const folder = join(lib, "素材", "海报", commit.folderRel);
    assert.ok(existsSync(join(folder, "海报-v1.png")));
    const setFile = JSON.parse(readFileSync(join(folder, ".set.json"), "utf8"));
    assert.equal(setFile.kind, "poster");
    assert.deepEqual(setFile.copy, { price: "¥1999", title: "暑期编程营" });
    assert.equal(sqlite(`SELECT count(*) FROM assets WHERE category='poster' AND folder='${commit.folderRel}'`), "1");
    assert.equal(sqlite(`SELECT count(*) FROM design_sets WHERE job_id='${commit.jobId}'`), "1");
    const shown = await loads(commit.items[0].fileName ? join(folder, "海报-v1.png") : "");
    assert.deepEqual(shown.value, [1080, 1920]);
  });

  await check("exporting v1 at 2x twice leaves one file with the second picture, no temporary", async () => {
    for (const body of [poster2x, poster2xAgain]) {
      const r = await invoke("work_poster_export", { jobId: commit.jobId, version: 1, scale: 2, pngBase64: body });
      assert.equal(r.ok, true, JSON.stringify(r.error));
      assert.equal(r.value.fileName, "v1@2x.png");
      assert.equal(r.value.width, 2160);
    }
    const folder = join(lib, "素材", "海报", commit.folderRel);
    assert.deepEqual(readdirSync(folder).sort(), [".set.json", "v1@2x.png", "海报-v1.png"]);
    assert.equal(statSync(join(folder, "v1@2x.png")).size, Buffer.from(poster2xAgain, "base64").length);
  });

  await check("a free job runs to done, its one reference sent", async () => {
    await control("reset");
    const r = await invoke("design_free_create", {
      input: { prompt: "一条红色连衣裙挂在衣架上", count: 2, referenceAssetId: product },
    });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    const job = await done(r.value.id);
    assert.equal(job.okCount, 2);
    const edits = (await control("log")).log.filter((e) => e.path === "/v1/images/edits");
    assert.equal(edits.length, 2);
    for (const e of edits) assert.equal(e.body.images.length, 1);
  });

  await check("a try-on job without aspect or model runs to done, person then product", async () => {
    await control("reset");
    const r = await invoke("design_tryon_create", {
      input: {
        personAssetId: person,
        productAssetId: product,
        templateIds: ["tryon-studio", "tryon-detail"],
        vars: {},
      },
    });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.deepEqual(
      r.value.items.map((i) => i.shotIndex),
      [0, 0],
    );
    const job = await done(r.value.id);
    assert.equal(job.okCount, 2);
    const sizes = { [person]: statSync(personPng).size, [product]: statSync(productPng).size };
    const urlLength = (bytes) => "data:image/png;base64,".length + Math.ceil(bytes / 3) * 4;
    const edits = (await control("log")).log.filter((e) => e.path === "/v1/images/edits");
    assert.equal(edits.length, 2);
    for (const e of edits) {
      assert.equal(e.body.images.length, 2);
      assert.equal(e.body.images[0].image_url, `data:image/png;base64,<${urlLength(sizes[person])} bytes>`);
      assert.equal(e.body.images[1].image_url, `data:image/png;base64,<${urlLength(sizes[product])} bytes>`);
    }
  });
} finally {
  await cleanup();
  standin.kill("SIGTERM");
  await within(30000, `removing ${prepared}`, () => {
    rmSync(prepared, { recursive: true, force: true });
    return true;
  }).catch(() => undefined);
}
