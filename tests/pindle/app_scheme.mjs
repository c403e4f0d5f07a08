// Under Xvfb: the page on the secure app scheme reaches a loopback companion base over
// plain http and ws (no mixed-content block), and says which Origin it sends.
//   node app_scheme.mjs <ostrelai> <build dir> <pindle-standin> <fixtures dir>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within } from "../e2e/harness.mjs";

const [binary, buildDir, standin, fixtures] = process.argv.slice(2);
const root = mkdtempSync(join(tmpdir(), "pindle-scheme-"));
const child = spawn(standin, ["--state-dir", join(root, "state"), "--port", "0", "--control", "--seed",
                              join(fixtures, "small.json"), "--allow-origin", "ostrelai://localhost"],
                    { stdio: ["ignore", "pipe", "inherit"] });
const port = await new Promise((resolve, reject) => {
  let out = "";
  child.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
    if (m) resolve(Number(m[1]));
  });
  child.on("exit", (code) => reject(new Error(`pindle-standin ended with ${code}`)));
});
const api = `http://127.0.0.1:${port}`;
let failed = false;
const { driver, cleanup } = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: api } });
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const r = await driver.call(
    `const api = arguments[0];
     const version = await fetch(api + '/api/version?product=ostrelai').then((x) => x.json());
     const login = await fetch(api + '/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
       body: JSON.stringify({ login_type: 'id', account: '200001', password: 'alice-pass' }) }).then((x) => x.json());
     const ack = await new Promise((resolve, reject) => {
       const s = new WebSocket(api.replace('http', 'ws') + '/ws');
       s.onopen = () => s.send(JSON.stringify({ type: 'register', user_id: '200001', machine_hash: 'app' }));
       s.onmessage = (e) => { resolve(JSON.parse(e.data)); s.close(); };
       s.onerror = () => reject(new Error('socket refused'));
     });
     return { version: version.version, token: typeof login.token, ack: ack.type, origin: location.origin };`,
    [api],
  );
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(r.value, { version: "2.1.0", token: "string", ack: "ack", origin: "ostrelai://localhost" });
  const log = await (await fetch(api + "/__control/log")).json();
  const origins = [...new Set(log.requests.map((q) => q.origin).filter(Boolean))];
  console.log(`ok   the app scheme reaches ${api} over http and ws; the Origin it sends: ${origins.join(", ")}`);
  assert.deepEqual(origins, ["ostrelai://localhost"]);
} catch (e) {
  failed = true;
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  await cleanup(driver);
  child.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
