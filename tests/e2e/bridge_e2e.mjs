// End to end: the page's chat bridge in the real program under Xvfb, with the stand-in
// daemon the program starts itself; the page listens to the bridge's events as it does.
//   node bridge_e2e.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { test } from "node:test";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within } from "./harness.mjs";

const [binary, buildDir] = process.argv.slice(2);
const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const configDir = join(prepared, "home", ".ostrelai", "config");
mkdirSync(configDir, { recursive: true, mode: 0o700 });
writeFileSync(
  join(configDir, "config.toml"),
  'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n[agents.ostrel]\nchannels = ["cli"]\n' +
    'risk_profile = "ostrel"\nmodel_provider = "minimax.ostrel"\n\n[risk_profiles.ostrel]\nlevel = "full"\n' +
    'auto_approve = ["send_message_to_peer"]\n\n[providers.models.minimax.ostrel]\n' +
    'uri = "https://api.example/v1"\nmodel = "m1"\napi_key = "sk-test-123456"\n',
);

const { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: prepared });
try {
  await test("connect, send and the turn's frames through the page's bridge", async () => {
    await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
    const listening = await driver.call(`
      window.__bq = [];
      for (const event of ['bq:state', 'bq:frame', 'bq:heartbeat']) {
        const handler = shell.transformCallback((e) => window.__bq.push([event, e.payload]));
        await shell.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
      }
      return true;`);
    assert.equal(listening.ok, true, JSON.stringify(listening));

    // The daemon starts with the program; until it is ready the connect answers not-ready,
    // and while the page's own connect to the agent is in its handshake, busy.
    const connected = await within(
      60000,
      "bq_connect to answer",
      async () => {
        const r = await driver.call("return await shell.invoke('bq_connect', { agent: 'ostrel' })");
        return r.ok ? r : ["not-ready", "busy"].includes(r.error?.kind) ? null : r;
      },
      500,
    );
    assert.equal(connected.ok, true, JSON.stringify(connected));
    const order = await driver.call(
      "const r = await shell.invoke('bq_connect', { agent: 'ostrel' }); return Object.keys(r).join(',')",
    );
    assert.deepEqual(order, { ok: true, value: "clientSessionId,serverSessionId,resumed,messageCount,url,connectMs" });
    assert.match(connected.value.url, /^ws:\/\/127\.0\.0\.1:\d+\/ws\/chat$/);
    const states = await driver.exec(
      "return window.__bq.filter(([e, p]) => e === 'bq:state' && p.agent === 'ostrel').map(([, p]) => p.state + ' ' + p.attempt)",
    );
    assert.deepEqual(states.slice(-3), ["connecting 1", "authenticating 1", "connected 1"]);

    const sent = await driver.call("return await shell.invoke('bq_send', { agent: 'ostrel', content: 'hello' })");
    assert.deepEqual(sent, { ok: true, value: { status: "sent", queued: 0 } });
    const frames = await within(20000, "the turn's frames", () =>
      driver.exec(`const f = window.__bq.filter(([e]) => e === 'bq:frame').map(([, p]) => p);
        return f.some((p) => p.type === 'done') ? f : null;`),
    );
    assert.ok(frames.some((p) => p.type === "chunk"));
    assert.ok(frames.every((p) => p.agent === "ostrel"));
  });
} finally {
  await cleanup();
}
