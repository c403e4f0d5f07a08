// End to end: the real program under Xvfb, driven through WebKitWebDriver exactly as a
// page would use the shell.   node shell_e2e.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within } from "./harness.mjs";
import { checkTally } from "./page_steps.mjs";

// An HTTPS server on loopback with a certificate nobody trusts: the facility must
// refuse it, since it always verifies TLS.
function untrustedServer() {
  const dir = mkdtempSync(join(tmpdir(), "ostrel-tls-"));
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "rsa:2048",
      "-nodes",
      "-days",
      "1",
      "-subj",
      "/CN=localhost",
      "-keyout",
      join(dir, "key.pem"),
      "-out",
      join(dir, "cert.pem"),
    ],
    { stdio: "ignore" },
  );
  const server = createServer(
    { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) },
    (req, res) => {
      res.end("reached");
    },
  );
  rmSync(dir, { recursive: true, force: true });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const [binary, buildDir] = process.argv.slice(2);
const { check } = checkTally();

const tls = await untrustedServer();
const companion = `localhost:${tls.address().port}`;
const { driver, cleanup, home } = await startProgram({
  binary,
  buildDir,
  extraEnv: { PINDLE_API: `https://${companion}` },
});
let mainHandle;
let keepForRestart = false;
try {
  await check("the page loads from the embedded table and shows the version", async () => {
    const text = await within(30000, "the version in the title bar", () =>
      driver.exec("return document.querySelector('[data-testid=app-version]')?.textContent ?? null"),
    );
    assert.equal(text, "2.0.3");
    const href = await driver.exec("return location.href");
    assert.match(href, /^ostrelai:\/\/localhost\//);
  });

  await check("get_app_version answers through the shell", async () => {
    const r = await driver.call("return shell.invoke('get_app_version')");
    assert.deepEqual(r, { ok: true, value: "2.0.3" });
  });

  await check("monitor_list answers through the shell, keys in their order", async () => {
    // The key order is read inside the page: WebDriver's own serialisation reorders keys.
    const r = await driver.call(
      "const v = await shell.invoke('monitor_list'); return [Object.keys(v), JSON.stringify(v.counts)];",
    );
    assert.equal(r.ok, true);
    assert.deepEqual(r.value[0], ["monitors", "counts", "unread", "fetched_at"]);
    assert.equal(r.value[1], '{"total":0,"ok":0,"warn":0,"bad":0,"unknown":0,"paused":0}');
  });

  await check("an unknown command answers not found", async () => {
    const r = await driver.call("return shell.invoke('xyz')");
    assert.deepEqual(r, { ok: false, error: "Command xyz not found" });
  });

  await check("argument errors come back as text", async () => {
    const r = await driver.call("return shell.invoke('write_file', { content: 'x' })");
    assert.deepEqual(r, { ok: false, error: "command write_file missing required key path" });
  });

  await check("a message without the launch key is refused", async () => {
    const r = await driver.call(
      "return window.webkit.messageHandlers.ostrelShell.postMessage(JSON.stringify({k: 'guess', c: 'get_app_version', a: {}})).then(JSON.parse)",
    );
    assert.equal(r.ok, true);
    assert.match(String(r.value.err), /IPC refused/);
  });

  await check("the main window's HTTP facility refuses plain http", async () => {
    const r = await driver.call(
      "return shell.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: 'http://127.0.0.1:9/x', headers: [] } })",
    );
    assert.deepEqual(r, { ok: false, error: "url not allowed on the configured scope: http://127.0.0.1:9/x" });
  });

  await check("the HTTP facility verifies TLS and refuses the danger option", async () => {
    const url = `https://${companion}/api/x`;
    const danger = await driver.call(
      "return shell.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: arguments[0], headers: [], danger: { acceptInvalidCerts: true } } })",
      [url],
    );
    assert.equal(danger.ok, false);
    assert.match(String(danger.error), /danger option is refused/);
    const r = await driver.call(
      `const rid = await shell.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: arguments[0], headers: [] } });
       return await shell.invoke('plugin:http|fetch_send', { rid });`,
      [url],
    );
    assert.equal(r.ok, false, "a certificate nobody trusts must not be accepted");
    assert.match(String(r.error), /certificate|SSL|TLS/i);
  });

  await check("the asset scheme serves nothing outside its granted roots", async () => {
    const r = await driver.call(
      "const res = await fetch(shell.convertFileSrc('/etc/hostname')); return res.status + ':' + (await res.text()).length",
    );
    assert.equal(r.ok, false, `a file outside the asset scope was served: ${JSON.stringify(r.value)}`);
  });

  await check("events reach a listener in the page", async () => {
    const r = await driver.call(`
      return await new Promise((resolve, reject) => {
        const id = shell.transformCallback((e) => resolve(e.payload));
        shell.invoke('plugin:event|listen', { event: 'e2e:ping', target: { kind: 'Any' }, handler: id })
          .then(() => shell.invoke('plugin:event|emit', { event: 'e2e:ping', payload: { n: 7 } }), reject);
        setTimeout(() => reject('no event'), 5000);
      });`);
    assert.deepEqual(r, { ok: true, value: { n: 7 } });
  });

  mainHandle = await driver.send("GET", driver.s("/window"));
  await check("the canvas window may not use the HTTP facility", async () => {
    const made = await driver.call(
      "return shell.invoke('plugin:webview|create_webview_window', { options: { label: 'canvas', url: 'index.html?window=canvas&id=t', width: 800, height: 600 } })",
    );
    assert.deepEqual(made, { ok: true, value: null });
    const canvas = await within(10000, "the canvas window handle", async () => {
      const handles = await driver.send("GET", driver.s("/window/handles"));
      return handles.find((h) => h !== mainHandle);
    });
    await driver.send("POST", driver.s("/window"), { handle: canvas });
    const label = await within(10000, "the bridge in the canvas window", () =>
      driver.exec("return window.__SHELL_INTERNALS__?.metadata.currentWindow.label ?? null"),
    );
    assert.equal(label, "canvas");
    const r = await driver.call(
      "return shell.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: 'https://pindle.quennet.com/api', headers: [] } })",
    );
    assert.deepEqual(r, { ok: false, error: "Command plugin:http|fetch not allowed by ACL" });
    // Program commands too: it shows agents' documents, so only its viewer's own list.
    const allowed = await driver.call("return shell.invoke('get_platform')");
    assert.equal(allowed.ok, true, JSON.stringify(allowed));
    const program = await driver.call("return shell.invoke('get_app_version')");
    assert.deepEqual(program, { ok: false, error: "Command get_app_version not allowed by ACL" });
    // Closed from the main window: a page cannot answer a script after its own window went.
    await driver.send("POST", driver.s("/window"), { handle: mainHandle });
    const closed = await driver.call("return shell.invoke('plugin:window|close', { label: 'canvas' })");
    assert.deepEqual(closed, { ok: true, value: null });
    const windows = await within(5000, "the canvas window to go", async () => {
      const r = await driver.call("return shell.invoke('plugin:window|get_all_windows')");
      return r.ok && r.value.length === 1 ? r.value : undefined;
    });
    assert.deepEqual(windows, ["main"]);
  });

  await check("the main window has its configured size and no system title bar", async () => {
    const size = await driver.call("return shell.invoke('plugin:window|inner_size', { label: 'main' })");
    assert.deepEqual(size, { ok: true, value: { width: 1380, height: 800 } });
    const decorated = await driver.call("return shell.invoke('plugin:window|is_decorated')");
    assert.deepEqual(decorated, { ok: true, value: false });
  });

  await check("a second start's wake-up file brings the main window forward", async () => {
    await driver.call("return shell.invoke('plugin:window|minimize', { label: 'main' })");
    const wake = join(home, "home", ".ostrelai", "ostrelai-show-window");
    writeFileSync(wake, "1");
    await within(5000, "the listener to take the wake-up file", () => !existsSync(wake));
    const visible = await driver.call("return shell.invoke('plugin:window|is_visible', { label: 'main' })");
    assert.deepEqual(visible, { ok: true, value: true });
  });

  await check("a page may not open a window on another site", async () => {
    const r = await driver.call(
      "return shell.invoke('plugin:webview|create_webview_window', { options: { label: 'x', url: 'https://example.com/' } })",
    );
    assert.equal(r.ok, false);
  });

  await check("the top frame sent elsewhere stays on the application's page", async () => {
    await driver.exec("location.href = 'data:text/html,<p>elsewhere</p>'; return true").catch(() => undefined);
    const back = await within(15000, "the page to come back", async () => {
      const href = await driver.exec("return location.href");
      const version = await driver.exec(
        "return document.querySelector('[data-testid=app-version]')?.textContent ?? null",
      );
      return href.startsWith("ostrelai://localhost/") && version ? href : undefined;
    });
    assert.match(back, /^ostrelai:\/\/localhost\//);
  });

  await check("the page's storage is written for the next start", async () => {
    await driver.exec("localStorage.setItem('e2e-persist', 'kept'); return true");
    keepForRestart = true;
  });

  await check("a screenshot of the main window is kept", async () => {
    const png = await driver.send("GET", driver.s("/screenshot"));
    const path = join(buildDir, "e2e-main-window.png");
    writeFileSync(path, Buffer.from(png, "base64"));
    console.log(`     screenshot: ${path}`);
  });
} finally {
  await driver.send("POST", driver.s("/window"), { handle: mainHandle }).catch(() => undefined);
  await cleanup({ keep: keepForRestart });
}

if (keepForRestart) {
  const again = await startProgram({ binary, buildDir, keepHome: home });
  try {
    await check("the page's storage survives a restart", async () => {
      await within(30000, "the page after the restart", () =>
        again.driver.exec("return document.querySelector('[data-testid=app-version]')?.textContent ?? null"),
      );
      assert.equal(await again.driver.exec("return localStorage.getItem('e2e-persist')"), "kept");
      assert.equal(await again.driver.exec("return localStorage.getItem('pindle-app-version')"), "2.0.3");
    });
  } finally {
    await again.cleanup();
  }
}

tls.close();
