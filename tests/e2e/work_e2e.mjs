// End to end: the material root the user chose (stored before the start) in the real
// program under Xvfb; the asset scheme serves that root alone, keeps refusing links out of
// it and its hidden names, refuses a root the page names itself, follows a change of the
// stored root and grants it again after a restart.
// Then the work page itself, click by click as a user, signed in against the companion
// stand-in, with real file drops from a small GTK drag source and xdotool.
//   node work_e2e.mjs <ostrelai binary> <build dir> [<pindle-standin binary> <drag_source binary>]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { startProgram, within } from "./harness.mjs";
import { checkTally } from "./page_steps.mjs";

const [binary, buildDir, standinBinary, dragSource] = process.argv.slice(2);
const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const libA = join(prepared, "libA");
const libB = join(prepared, "libB");
mkdirSync(join(libA, "素材", "人物"), { recursive: true });
mkdirSync(libB, { recursive: true });
const bytes = randomBytes(4096);
writeFileSync(join(libA, "素材", "人物", "a.bin"), bytes);
writeFileSync(join(libB, "b.txt"), "b");
writeFileSync(join(prepared, "secret.txt"), "secret");
mkdirSync(join(libA, ".git"), { recursive: true });
writeFileSync(join(libA, ".git", "config"), "[remote]");
symlinkSync(join(prepared, "secret.txt"), join(libA, "素材", "人物", "escape.txt"));

function logged(text) {
  const dir = join(prepared, "home", ".ostrelai", "logs");
  if (!existsSync(dir)) return 0;
  let count = 0;
  for (const name of readdirSync(dir)) {
    for (const line of readFileSync(join(dir, name), "utf8").split("\n")) if (line.includes(text)) count++;
  }
  return count;
}

const { check } = checkTally();

// The bytes the asset scheme gives for a path, or the failure.
const fetchBytes = (driver, path) =>
  driver.call(
    `try {
       const res = await fetch(shell.convertFileSrc(arguments[0]));
       if (!res.ok) throw new Error('status ' + res.status);
       return Array.from(new Uint8Array(await res.arrayBuffer()));
     } catch (e) {
       throw String(e);
     }`,
    [path],
  );

let { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: prepared, materialRoot: libA });
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const setRoot = (root) =>
    driver.call("return await shell.invoke('work_settings_set', { materialRoot: arguments[0] })", [root]);

  await check("work_settings_set through the bridge keeps the stored root", async () => {
    const r = await setRoot(libA);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.value.materialRoot, libA);
    assert.equal(r.value.rootOk, true);
  });

  await check("a root file comes back byte for byte; an escaping link and a hidden name do not", async () => {
    const r = await fetchBytes(driver, join(libA, "素材", "人物", "a.bin"));
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.deepEqual(Buffer.from(r.value), bytes);
    const escape = await fetchBytes(driver, join(libA, "素材", "人物", "escape.txt"));
    assert.equal(escape.ok, false, "a link out of the root was served");
    assert.equal((await fetchBytes(driver, join(libA, ".git", "config"))).ok, false, "a hidden name was served");
    const read = await driver.call("return await shell.invoke('read_file_base64', { path: arguments[0] })", [
      join(libA, ".git", "config"),
    ]);
    assert.equal(read.ok, false, JSON.stringify(read));
  });

  await check("a range of a root file comes back as 206 with that part", async () => {
    const r = await driver.call(
      `const res = await fetch(shell.convertFileSrc(arguments[0]), { headers: { Range: 'bytes=100-199' } });
       return [res.status, Array.from(new Uint8Array(await res.arrayBuffer()))];`,
      [join(libA, "素材", "人物", "a.bin")],
    );
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.equal(r.value[0], 206);
    assert.deepEqual(Buffer.from(r.value[1]), bytes.subarray(100, 200));
  });

  await check("a root the page names itself is refused: nothing made there, the stored root stays", async () => {
    const r = await setRoot(libB);
    assert.equal(r.ok, false, JSON.stringify(r));
    assert.equal(r.error, `素材目录要在系统的选择文件夹对话框里选（点「选择…」）：${libB}`);
    assert.ok(!existsSync(join(libB, "素材")) && !existsSync(join(libB, ".ostrel-work")));
    assert.equal((await fetchBytes(driver, join(libB, "b.txt"))).ok, false);
    assert.equal((await fetchBytes(driver, join(libA, "素材", "人物", "a.bin"))).ok, true);
    const settings = await driver.call("return await shell.invoke('work_settings_get')");
    assert.equal(settings.value.materialRoot, libA);
  });

  // A finished H.264 video in a project's output/ plays inline the way the work page plays
  // it. WebKitGTK's media player loads only data:, blob:, file: and http(s) addresses, never
  // an application's own scheme, so the outputs list plays the data: address of
  // project_output_media and the asset viewer plays a blob fetched over the asset scheme.
  await check("a 30 s H.264 output plays and seeks inline, from its data: address and from a blob", async () => {
    const project = await driver.call(
      "return await shell.invoke('project_create', { name: '成片', format: 'landscape' })",
    );
    assert.equal(project.ok, true, JSON.stringify(project.error));
    const outputDir = join(project.value.absPath, "output");
    mkdirSync(outputDir, { recursive: true });
    const clip = join(outputDir, "clip.mp4");
    execFileSync("ffmpeg", [
      "-hide_banner",
      "-loglevel",
      "error",
      "-nostdin",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=320x240:rate=25",
      "-t",
      "30",
      "-pix_fmt",
      "yuv420p",
      "-c:v",
      "libx264",
      "-movflags",
      "+faststart",
      clip,
    ]);
    const scan = await driver.call("return await shell.invoke('project_output_scan', { projectId: arguments[0] })", [
      project.value.id,
    ]);
    assert.equal(scan.ok, true, JSON.stringify(scan.error));
    const output = scan.value.outputs.find((o) => o.absPath === clip);
    assert.ok(output, JSON.stringify(scan.value));
    // Plays the address the first argument's script gives, then seeks to 20 s; a refusal
    // names the media error, which tells a missing decoder from a refused address.
    const playAndSeek = (address, arg) =>
      driver.call(
        `
        const v = document.createElement('video');
        v.muted = true;
        // On top of the page, so the screenshot shows the frame it seeked to.
        v.style.cssText = 'position: fixed; left: 0; top: 0; width: 320px; height: 240px; z-index: 100000';
        v.src = await (async () => { ${address} })();
        document.body.appendChild(v);
        try {
          await v.play();
        } catch (e) {
          throw e.name + ' (media error ' + (v.error && v.error.code) + ')';
        }
        await new Promise((ok) => { const t = () => v.currentTime > 0.3 ? ok() : setTimeout(t, 50); t(); });
        // A decoded frame drawn at the start and one at 20 s: the clock running is not enough.
        const canvas = document.createElement('canvas');
        canvas.width = 320;
        canvas.height = 240;
        const frame = () => { canvas.getContext('2d').drawImage(v, 0, 0, 320, 240); return canvas.toDataURL(); };
        const first = frame();
        v.pause();
        const seeked = new Promise((ok) => v.addEventListener('seeked', ok, { once: true }));
        v.currentTime = 20;
        await seeked;
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        return [v.src.slice(0, 5), v.currentTime, v.videoWidth, frame() !== first];`,
        [arg],
      );
    const fromOutput = await playAndSeek(
      "return await shell.invoke('project_output_media', { id: arguments[0] });",
      output.id,
    );
    assert.equal(fromOutput.ok, true, JSON.stringify(fromOutput.error));
    assert.equal(fromOutput.value[0], "data:");
    assert.ok(Math.abs(fromOutput.value[1] - 20) < 1, `seeked to ${fromOutput.value[1]}`);
    assert.equal(fromOutput.value[2], 320);
    assert.ok(fromOutput.value[3], "the frame at 20 s is the frame at the start");
    const fromBlob = await playAndSeek(
      "return URL.createObjectURL(await (await fetch(shell.convertFileSrc(arguments[0]))).blob());",
      clip,
    );
    assert.equal(fromBlob.ok, true, JSON.stringify(fromBlob.error));
    assert.equal(fromBlob.value[0], "blob:");
    assert.ok(Math.abs(fromBlob.value[1] - 20) < 1, `seeked to ${fromBlob.value[1]}`);
    assert.ok(fromBlob.value[3], "the frame at 20 s is the frame at the start");
    const png = await driver.send("GET", driver.s("/screenshot"));
    writeFileSync(join(buildDir, "work_e2e.png"), Buffer.from(png, "base64"));
  });
} finally {
  await cleanup({ keep: true });
}

// Another root chosen meanwhile (stored as the folder dialog's pick stores it).
const grantsBefore = logged("asset scope: 已放行素材根");
({ driver, cleanup } = await startProgram({ binary, buildDir, keepHome: prepared, materialRoot: libB }));
try {
  await check("a restart grants the stored root again, and the old root is no longer served", async () => {
    await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
    await within(30000, "the start-up grant", () => logged("asset scope: 已放行素材根") > grantsBefore);
    const r = await fetchBytes(driver, join(libB, "b.txt"));
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.equal((await fetchBytes(driver, join(libA, "素材", "人物", "a.bin"))).ok, false);
  });
} finally {
  await cleanup();
}
// ---- the work page in the real window ----

if (standinBinary && dragSource) {
  const { workPageChecks } = await import("./work_page_e2e.mjs");
  await workPageChecks({ binary, buildDir, standinBinary, dragSource });
}
