// End to end: an AppImage update in the real program under Xvfb. The release comes from
// a loopback server; the "new AppImage" is a stub that tries the instance lock. The old
// program must be gone and the lock free when the stub starts.
//   node update_e2e.mjs <ostrelai binary> <build dir> <stub program>
import assert from "node:assert/strict";
import { test } from "node:test";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { processAlive, startProgram, within } from "./harness.mjs";

const [binary, buildDir, stub] = process.argv.slice(2);
const image = readFileSync(stub);
const sha = createHash("sha256").update(image).digest("hex");
const server = createServer((req, res) => {
  if (req.url === "/api/version?product=ostrelai") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ version: "99.0.0", appimage_url: "/new.AppImage", appimage_sha256: sha }));
  } else if (req.url === "/new.AppImage") {
    res.writeHead(200, { "content-type": "application/octet-stream" });
    res.end(image);
  } else {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const apps = join(prepared, "apps");
mkdirSync(apps, { recursive: true });
const appimage = join(apps, "OstrelAI.AppImage");
copyFileSync("/bin/true", appimage);
const lock = join(prepared, "home", ".ostrelai", "ostrelai.lock");
const report = join(prepared, "stub-report");

const { driver, cleanup } = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  extraEnv: {
    PINDLE_API: base,
    APPIMAGE: appimage,
    OSTRELAI_UPDATE_DPKG: join(prepared, "no-dpkg"),
    OSTRELAI_UPDATE_RPM: join(prepared, "no-rpm"),
    UPDATE_STUB_LOCK: lock,
    UPDATE_STUB_REPORT: report,
  },
});
try {
  await test("the new AppImage starts after the old program let go of its lock", async () => {
    await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
    const pid = Number(readFileSync(lock, "utf8").trim());
    assert.ok(pid > 0);
    const checked = await driver.call("return await shell.invoke('check_update', {})");
    assert.equal(checked.ok, true, JSON.stringify(checked));
    assert.equal(checked.value.package_type, "appimage");
    assert.equal(checked.value.has_update, true);
    // The answer may or may not arrive before the window goes.
    driver
      .call(
        "return await shell.invoke('install_update', { downloadUrl: '/new.AppImage', password: '', packageType: 'appimage' })",
      )
      .catch(() => undefined);
    await within(30000, "the stub's report", () => existsSync(report) && readFileSync(report, "utf8"));
    const gone = () => !processAlive(pid);
    await within(30000, "the old program to end", gone);
    assert.equal(readFileSync(report, "utf8"), "free");
    assert.deepEqual(readFileSync(appimage), image);
  });
} finally {
  await cleanup();
  server.close();
}
