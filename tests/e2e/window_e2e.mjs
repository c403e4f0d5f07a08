// The window stays ours: in the real program under Xvfb, nothing a script, a form, a
// refresh, a frame or the history does loads a page of another origin, and a link the
// user clicks goes to the desktop's browser instead.   node window_e2e.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { homeProcesses, startProgram, within } from "./harness.mjs";
import { checkTally, userClick } from "./page_steps.mjs";

const [binary, buildDir] = process.argv.slice(2);
const { check } = checkTally();

// A loopback service the page must never reach by navigating: it records every request.
const requests = [];
const loopback = createServer((req, res) => {
  requests.push(`${req.method} ${req.url}`);
  res.setHeader("content-type", "text/html");
  res.end("<title>foreign</title><p id=foreign>a page of another origin</p>");
});
await new Promise((resolve) => loopback.listen(0, "127.0.0.1", resolve));
const foreign = `http://127.0.0.1:${loopback.address().port}`;

// The desktop's browser is a stub registered as the user's handler of web links, so the
// program opens links exactly as it does for a user; the stub writes down what it got.
const home = mkdtempSync(join(tmpdir(), "ostrel-window-e2e-"));
const opened = join(home, "opened.txt");
const opener = join(home, "stub-opener.sh");
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(opener, 0o755);
const applications = join(home, "home", ".local", "share", "applications");
mkdirSync(applications, { recursive: true });
writeFileSync(
  join(applications, "ostrel-e2e-opener.desktop"),
  `[Desktop Entry]\nType=Application\nName=e2e opener\nExec=${opener} %u\nNoDisplay=true\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
);
mkdirSync(join(home, "home", ".config"), { recursive: true });
writeFileSync(
  join(home, "home", ".config", "mimeapps.list"),
  "[Default Applications]\nx-scheme-handler/http=ostrel-e2e-opener.desktop\nx-scheme-handler/https=ostrel-e2e-opener.desktop\n",
);

// The program's log is where each refusal shows: the event the checks wait for.
function refusals(what) {
  const dir = join(home, "home", ".ostrelai", "logs");
  if (!existsSync(dir)) return 0;
  let count = 0;
  for (const name of readdirSync(dir).filter((n) => n.startsWith("ostrelai"))) {
    for (const line of readFileSync(join(dir, name), "utf8").split("\n")) {
      if (line.includes(`refused a navigation to ${what}`)) count++;
    }
  }
  return count;
}

const { driver, cleanup, display } = await startProgram({ binary, buildDir, keepHome: home });
const onOurPage = async () => {
  const href = await driver.exec("return location.href");
  assert.match(href, /^ostrelai:\/\/localhost\//, "the window left the application's page");
  const version = await driver.exec("return document.querySelector('[data-testid=app-version]')?.textContent ?? null");
  assert.equal(version, "2.0.3", "the application's page is no longer shown");
};
// Runs `script` in the page and waits until the program has refused one more navigation.
async function refused(script, what = `${foreign}/…`) {
  const before = refusals(what);
  await driver.exec(script, [foreign]);
  await within(15000, `the refusal of ${what}`, () => refusals(what) > before);
  await onOurPage();
}

try {
  await within(30000, "the page", () =>
    driver.exec("return document.querySelector('[data-testid=app-version]')?.textContent ?? null"),
  );

  await check("a script sending the top frame to a loopback service loads nothing", async () => {
    await refused("location.href = arguments[0] + '/script'; return true");
  });

  await check("a form posted to a loopback service sends nothing", async () => {
    await refused(`const form = document.createElement('form');
      form.method = 'post'; form.action = arguments[0] + '/admin/shutdown';
      const field = document.createElement('input'); field.name = 'x'; field.value = '1'; form.append(field);
      form.dataset.e2e = '1'; document.body.append(form); form.submit(); return true`);
  });

  await check("a meta refresh to a loopback service loads nothing", async () => {
    await refused(`const meta = document.createElement('meta');
      meta.httpEquiv = 'refresh'; meta.content = '0;url=' + arguments[0] + '/refresh';
      meta.dataset.e2e = '1'; document.head.append(meta); return true`);
  });

  await check("a frame is not sent to another origin either", async () => {
    // Frames meet the page's own policy (and the mixed-content rule for http) before the
    // window's: whatever a frame of ours tries, it stays.
    await driver.exec(
      `const direct = document.createElement('iframe');
      direct.src = arguments[0] + '/frame-direct'; direct.dataset.e2e = '1'; document.body.append(direct); return true`,
      [foreign],
    );
    const loaded = await driver.call(`return await new Promise((resolve) => {
      const frame = document.createElement('iframe');
      frame.id = 'e2e-own-frame';
      frame.dataset.e2e = '1';
      frame.onload = () => resolve(frame.contentWindow.location.href);
      frame.src = 'ostrelai://localhost/index.html?frame=1';
      document.body.append(frame);
    });`);
    assert.deepEqual(loaded, { ok: true, value: "ostrelai://localhost/index.html?frame=1" });
    const blocked = await driver.call(
      `const frame = document.getElementById('e2e-own-frame');
      frame.contentWindow.location.href = arguments[0] + '/frame';
      return await new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
        frame.contentWindow.location.href = 'data:text/html,<p>elsewhere</p>';
      });`,
      [foreign],
    );
    assert.deepEqual(blocked, { ok: true, value: "frame-src" });
    const still = await driver.exec("return document.getElementById('e2e-own-frame').contentWindow.location.href");
    assert.equal(still, "ostrelai://localhost/index.html?frame=1");
  });

  await check("history tricks stay on the application's page", async () => {
    const pushed = await driver.exec(
      `try { history.pushState(null, '', arguments[0] + '/pushed'); return 'pushed'; }
      catch (e) { return e.name; }`,
      [foreign],
    );
    assert.equal(pushed, "SecurityError");
    // An entry of our own, a refused navigation on top of it, then back and forward.
    await driver.exec("history.pushState({ step: 1 }, '', '?step=1'); return true");
    await refused("location.assign(arguments[0] + '/after-push'); return true");
    const popped = await driver.call(`return await new Promise((resolve) => {
      addEventListener('popstate', () => resolve(location.search), { once: true });
      history.back();
    });`);
    assert.deepEqual(popped, { ok: true, value: "" });
    await onOurPage();
    const again = await driver.call(`return await new Promise((resolve) => {
      addEventListener('popstate', () => resolve(location.search), { once: true });
      history.forward();
    });`);
    assert.deepEqual(again, { ok: true, value: "?step=1" });
    await onOurPage();
  });

  await check("a page of another scheme is not loaded in the top frame", async () => {
    await refused("location.href = 'data:text/html,<p>elsewhere</p>'; return true", "data:…");
  });

  await check("a sandboxed frame of someone else's HTML has an opaque origin of its own", async () => {
    // How the page shows what others wrote: the frame cannot reach the page or its shell object.
    const r = await driver.call(`return await new Promise((resolve) => {
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-scripts allow-forms');
      frame.srcdoc = '<p>from an agent</p>';
      frame.dataset.e2e = '1';
      frame.onload = () => {
        let reach;
        try { reach = frame.contentWindow.location.href; } catch (e) { reach = e.name; }
        resolve({ document: frame.contentDocument === null, reach });
      };
      document.body.append(frame);
    });`);
    assert.deepEqual(r, { ok: true, value: { document: true, reach: "SecurityError" } });
  });

  await check("a followed https link opens in the desktop's browser and the window stays", async () => {
    const link = "https://example.com/e2e-docs?from=window";
    await driver.exec(
      `const a = document.createElement('a');
      a.id = 'e2e-external'; a.dataset.e2e = '1'; a.href = arguments[0]; a.textContent = 'documentation';
      a.style = 'position:fixed;left:420px;top:360px;z-index:2147483647;font-size:32px;background:#fff;padding:8px';
      document.body.append(a); return true`,
      [link],
    );
    // A script's click on it stays in the page: only the user's own click goes out.
    await driver.exec("document.getElementById('e2e-external').click()");
    await userClick(driver, display, "#e2e-external");
    // The stub's file exists before its line is written: wait for the whole line.
    const got = await within(15000, "the stub opener", () => {
      const text = existsSync(opened) ? readFileSync(opened, "utf8") : "";
      return text.endsWith("\n") ? text.trim() : undefined;
    });
    assert.equal(got, link);
    await onOurPage();
  });

  await check("a canvas document framed without a sandbox attribute is still an opaque origin", async () => {
    // The page frames these with a sandbox; should one be shown without it, its answer's
    // own policy still keeps it apart from the page, its storage and the shell object.
    const html =
      "<p>from an agent</p><script>parent.postMessage({ canvas: { origin: self.origin, " +
      "bridge: typeof window.__SHELL_INTERNALS__, storage: (() => { try { return typeof localStorage.length; } " +
      "catch (e) { return e.name; } })() } }, '*');</script>";
    const published = await driver.call(
      "return await shell.invoke('canvas_doc_publish', { html: arguments[0], script: true })",
      [html],
    );
    assert.equal(published.ok, true, JSON.stringify(published));
    assert.match(published.value, /^ostrelai:\/\/localhost\/__canvas\/[0-9a-f]{32}$/);
    const r = await driver.call(
      `return await new Promise((resolve) => {
      const frame = document.createElement('iframe');
      frame.dataset.e2e = '1';
      let said;
      let loaded;
      const done = () => { if (said && loaded) resolve({ said, ...loaded }); };
      addEventListener('message', (e) => { if (e.data && e.data.canvas) { said = e.data.canvas; done(); } });
      frame.onload = () => {
        let reach;
        try { reach = frame.contentWindow.location.href; } catch (e) { reach = e.name; }
        loaded = { document: frame.contentDocument === null, reach };
        done();
      };
      frame.src = arguments[0];
      document.body.append(frame);
    });`,
      [published.value],
    );
    assert.deepEqual(r, {
      ok: true,
      value: {
        said: { origin: "null", bridge: "undefined", storage: "SecurityError" },
        document: true,
        reach: "SecurityError",
      },
    });
  });

  await check("the web process keeps to two malloc arenas, as the program does", async () => {
    const web = homeProcesses(home).find((p) => p.comm.startsWith("WebKitWebProces"))?.pid;
    assert.ok(web, "no web process of this window");
    assert.ok(readFileSync(`/proc/${web}/environ`, "utf8").split("\0").includes("MALLOC_ARENA_MAX=2"));
  });

  await check("the loopback service saw no request at all", async () => {
    assert.deepEqual(requests, []);
  });

  await check("a screenshot after the navigation attempts is kept", async () => {
    // What the test added goes, so the picture shows the page as the user has it.
    await driver.exec("document.querySelectorAll('[data-e2e]').forEach((e) => e.remove()); return true");
    // Two animation frames: the page has painted since.
    await driver.call(
      "return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))",
    );
    const png = await driver.send("GET", driver.s("/screenshot"));
    const path = join(buildDir, "e2e-window-after-navigation.png");
    writeFileSync(path, Buffer.from(png, "base64"));
    console.log(`     screenshot: ${path}`);
  });
} finally {
  await cleanup();
  loopback.close();
}
