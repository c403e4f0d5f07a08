// End to end, under a window manager (openbox) or with none: the page's file fields
// (`<input type=file>` asked by `input.click()`) get the program's own chooser, as its other
// dialogs: only on a press of the user's, one dialog per press, only in a window that may ask
// dialogs, on top with the keyboard while the page moves no window, taking no key before the
// keyboard was still, opening in the field's own folder, and refusing a private file. The
// engine answers its chooser itself under WebDriver, so the program runs without it
// (`scripted_app`: the program with this check's page script) and the user's keys and clicks
// are given with xdotool; the page tells what it got through the log.
//   node file_field_e2e.mjs <scripted_app binary> <build dir> [openbox]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  dialogKeys,
  focusedWindow,
  grabDisplay,
  programLog,
  shownWindow,
  stackingOrder,
  startProgramPlain,
  within,
} from "./harness.mjs";
import { checkTally, runFailed, takeInChooser } from "./page_steps.mjs";

const [binary, buildDir, windowManager] = process.argv.slice(2);
const mode = windowManager ? "wm" : "nowm";
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

// The page script: fields and buttons of its own over the page, each button a way a page asks
// a file field; every answer the page gets (the files with their content as the page reads
// them, a cancel, a command's answer) reported as one log line.
const PAGE_SCRIPT = String.raw`(function () {
  var sh = window.__SHELL_INTERNALS__;
  if (!sh) return;
  var label = sh.metadata.currentWindow.label;
  function report(what, more) {
    return sh.invoke("plugin:e2e|report", Object.assign({ window: label, what: what }, more || {}));
  }
  function answered(what) {
    return [
      function (v) { report(what, { answer: v === undefined || v === null ? "ok" : v }); },
      function (e) { report(what, { answer: String(e) }); },
    ];
  }
  function read(files) {
    return Promise.all(Array.prototype.map.call(files, function (f) {
      return new Promise(function (ok) {
        var r = new FileReader();
        r.onload = function () { ok({ name: f.name, size: f.size, data: r.result }); };
        r.onerror = function () { ok({ name: f.name, size: f.size, data: null }); };
        r.readAsDataURL(f);
      });
    }));
  }
  function field(id, accept) {
    var f = document.createElement("input");
    f.type = "file";
    f.id = id;
    if (accept) f.accept = accept;
    f.style.display = "none";
    f.addEventListener("change", function () {
      read(f.files).then(function (files) { report("change", { field: id, files: files }); });
    });
    f.addEventListener("cancel", function () { report("cancel", { field: id }); });
    document.body.appendChild(f);
    return f;
  }
  function button(id, text, left, top, onclick) {
    var b = document.createElement("button");
    b.id = id;
    b.textContent = text;
    b.onclick = onclick;
    b.style.cssText = "position:fixed;z-index:2147483647;font-size:22px;width:300px;height:90px;left:" +
      left + "px;top:" + top + "px";
    document.body.appendChild(b);
  }
  function ask(f) {
    f.value = "";
    f.click();
  }
  function build() {
    var file = field("e2e-file");
    var image = field("e2e-image", "image/*");
    var probe = function () {
      report("probe", { file: file.files.length, image: image.files.length });
    };
    if (label !== "main") {
      button("pick", "e2e pick", 20, 80, function () { ask(file); });
      button("probe", "e2e probe", 20, 200, probe);
      report("ready");
      return;
    }
    button("probe", "e2e probe", 340, 80, probe);
    button("pick-focus", "e2e pick, focus", 20, 80, function () {
      ask(file);
      setTimeout(function () {
        var a = answered("set_focus");
        sh.invoke("plugin:window|set_focus", { label: "canvas" }).then(a[0], a[1]);
      }, 300);
    });
    // Only the keyboard's activation (a click's detail counts the clicks): a click focuses it.
    button("pick-key", "e2e pick by key", 20, 200, function (e) { if (e.detail === 0) ask(file); });
    button("pick-save", "e2e pick, save", 20, 320, function () {
      ask(file);
      var a = answered("save");
      sh.invoke("plugin:dialog|save", { options: { purpose: "chat_export", suggestedName: "chat.txt" } })
        .then(a[0], a[1]);
    });
    button("pick", "e2e pick", 20, 440, function () { ask(file); });
    button("pick-image", "e2e pick image", 20, 560, function () { ask(image); });
    // The second window, made by the page: its label has no dialog grant.
    sh.invoke("plugin:webview|create_webview_window", {
      options: { label: "canvas", url: "/", title: "e2e-second", width: 420, height: 360 },
    }).catch(function (e) { report("second window", { answer: String(e) }); });
    // With no press behind it, twice: straight from a timer, and from a handler of an event the
    // page sent itself (the program delivers events by running script in the page, which the
    // engine counts as the user's gesture).
    setTimeout(function () {
      ask(file);
      var handler = sh.transformCallback(function () {
        ask(file);
        report("asked from an event");
      });
      sh.invoke("plugin:event|listen", { event: "e2e-tick", target: { kind: "Any" }, handler: handler })
        .then(function () { return sh.invoke("plugin:event|emit", { event: "e2e-tick" }); })
        .then(function () { report("ready"); });
    }, 1500);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", build);
  else build();
})();
`;

const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const home = join(prepared, "home");
for (const dir of ["Documents", "Pictures", ".ssh", ".local/share"]) mkdirSync(join(home, dir), { recursive: true });
const note = join(home, "Documents", "note.txt");
writeFileSync(note, "我选的文件\n");
const recentNote = join(home, "Documents", "recent.txt");
writeFileSync(recentNote, "最近的文件\n");
// A picture of the same name in Pictures and in home: the page's bytes tell where the
// chooser opened.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);
writeFileSync(join(home, "Pictures", "shot.png"), PNG);
writeFileSync(join(home, "shot.png"), Buffer.concat([PNG, Buffer.from("home")]));
const key = join(home, ".ssh", "id_ed25519");
writeFileSync(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nfake\n-----END OPENSSH PRIVATE KEY-----\n", { mode: 0o600 });
// A file the desktop used lately: what GTK's own chooser lists first, on its Recent page.
writeFileSync(
  join(home, ".local", "share", "recently-used.xbel"),
  `<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file://${recentNote}" added="2024-01-01T00:00:00Z" modified="2024-01-01T00:00:00Z" visited="2024-01-01T00:00:00Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="text/plain"/>
      <bookmark:applications><bookmark:application name="gedit" exec="gedit %u" modified="2024-01-01T00:00:00Z" count="1"/></bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
`,
);
const script = join(prepared, "page-script.js");
writeFileSync(script, PAGE_SCRIPT);

const run = await startProgramPlain({
  binary,
  buildDir,
  keepHome: prepared,
  windowManager,
  extraEnv: { OSTREL_E2E_PAGE_SCRIPT: script },
});
const main = run.window;
const log = () => programLog(join(home, ".ostrelai", "logs"));
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
const grab = (name) => grabDisplay(run.display, join(shots, `e2e-file-field-${mode}-${name}.png`));
const { check } = checkTally({
  fatal: true,
  onFail: async (n) => grab(`failed-${n}`),
});
const keys = dialogKeys(run);
const focused = () => focusedWindow(run.display);
// What the page reported, in order, from the log's lines.
const reports = () =>
  [...log().matchAll(/e2e page reports: (\{.*\})\s*$/gm)].map((m) => {
    const { window, what, ...rest } = JSON.parse(m[1]);
    return { window, what, ...rest };
  });
const logged = (words) => log().split(words).length - 1;
// The program's chooser, or the engine's own ("Select File"), whichever shows.
const chooser = () => shownWindow(run.display, "^(选择文件|选择图片|Select Files?)$");
const title = (win) => xdo("getwindowname", win).trim();
const saveDialog = () => shownWindow(run.display, "^导出聊天记录$");
// The program's message box wears its name, as the main window does.
const messageBox = () => {
  try {
    return (
      execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^OstrelAI$"], {
        env,
        stdio: ["ignore", "pipe", "ignore"],
      })
        .toString()
        .trim()
        .split("\n")
        .find((id) => id && id !== main) ?? null
    );
  } catch {
    return null;
  }
};
// A button of the check's page script, by the page's fixed places (a 300 × 90 box at left, top).
const PLACES = {
  "pick-focus": [20, 80],
  "pick-key": [20, 200],
  "pick-save": [20, 320],
  pick: [20, 440],
  "pick-image": [20, 560],
  probe: [340, 80],
};
const pointAt = (win, id, place = PLACES[id]) =>
  xdo("mousemove", "--sync", "--window", win, String(place[0] + 150), String(place[1] + 45));
const press = (win, id, place) => {
  pointAt(win, id, place);
  xdo("click", "1");
};
// The page's answers after `from`, once a look at its fields (a click on its probe) came back:
// what a field got comes before the probe's answer.
const answersSince = async (from, win = main, place) => {
  const before = reports().filter((r) => r.what === "probe").length;
  press(win, "probe", place);
  await within(20000, "the page's probe", () => reports().filter((r) => r.what === "probe").length > before);
  return reports().slice(from);
};
// Escape once the dialog takes keys: the user cancels it.
const cancel = async (isOpen, before) => {
  await keys.taken(before);
  xdo("key", "Escape");
  await within(20000, "the dialog closed", () => !isOpen());
};
// The user's own timing between keys: the span itself is the input under test.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const gotNothing = (answers) =>
  assert.deepEqual(
    answers.filter((r) => r.what === "change"),
    [],
    `the page got a file: ${JSON.stringify(answers)}`,
  );

try {
  const second = await within(60000, "the page's second window", () => shownWindow(run.display, "^e2e-second$"));
  await within(60000, "both pages", () => reports().filter((r) => r.what === "ready").length >= 2);
  grab("started");

  await check("the page's input.click() with no press of the user's opens nothing", async () => {
    // The engine asked the program (it ran the page's event handler as a gesture of the
    // user's); the program cancelled it, and no chooser of the engine's showed either.
    await within(20000, "the page's event handler", () => reports().some((r) => r.what === "asked from an event"));
    await within(
      20000,
      "the program's answer to the unpressed ask",
      () => logged("asked a file chooser with no press of the user's behind it: cancelled") > 0 || chooser(),
    );
    assert.equal(chooser(), null, "a chooser opened with no press behind it");
    const answers = await answersSince(0);
    gotNothing(answers);
    assert.deepEqual(answers.at(-1), {
      window: "main",
      what: "probe",
      file: 0,
      image: 0,
    });
  });

  await check("the second window (no dialog grant) opens nothing on a click of the user's", async () => {
    const from = reports().length;
    const refusedBefore = logged("window canvas asked a file chooser it may not open: cancelled");
    // The user brings it to the front first (a window manager may keep it under the main one).
    xdo("windowraise", second);
    await within(20000, "the second window on top", () => stackingOrder(run.display).at(-1) === second);
    press(second, "pick", [20, 80]);
    await within(
      20000,
      "the program's answer to the second window",
      () => logged("window canvas asked a file chooser it may not open: cancelled") > refusedBefore || chooser(),
    );
    grab("second-window");
    assert.equal(chooser(), null, "the second window opened a chooser");
    gotNothing(await answersSince(from, second, [20, 200]));
  });

  await check(
    "a click opens the chooser; the page's set_focus 300 ms later is refused, the chooser on top with the keys",
    async () => {
      const from = reports().length;
      const takingBefore = keys.taking();
      const refusedBefore = logged("while a dialog is open: refused");
      press(main, "pick-focus");
      const win = await within(30000, "the chooser", chooser, 100);
      await within(30000, "the page's set_focus", () =>
        reports()
          .slice(from)
          .some((r) => r.what === "set_focus"),
      );
      grab("set-focus");
      assert.equal(title(win), "选择文件");
      const [asked] = reports()
        .slice(from)
        .filter((r) => r.what === "set_focus");
      assert.match(asked.answer, /^对话框开着时页面不能/, JSON.stringify(asked));
      assert.ok(logged("while a dialog is open: refused") > refusedBefore);
      assert.equal(stackingOrder(run.display).at(-1), win, "the chooser is the topmost window");
      assert.equal(focused(), win, "the chooser has the keyboard");
      await cancel(chooser, takingBefore);
      gotNothing(await answersSince(from));
    },
  );

  await check("Enter on a button opens the chooser; ↓ and Return 0.4 s later choose nothing", async () => {
    const from = reports().length;
    const takingBefore = keys.taking();
    // A click focuses the button (it asks only on the keyboard's activation), then Enter.
    press(main, "pick-key");
    xdo("key", "Return");
    const win = await within(30000, "the chooser", chooser, 100);
    await pause(400);
    xdo("key", "Down", "Return");
    // The chooser comes to take keys once the keyboard was still, or (the fault) was answered.
    await within(20000, "the chooser's answer to the keys", () => keys.taking() > takingBefore || chooser() === null);
    grab("enter-down-return");
    assert.equal(chooser(), win, "the keys answered the chooser");
    assert.equal(title(win), "选择文件");
    assert.match(log(), /a dialog takes keys now: the keyboard was still for a second \(\d*[1-9]\d* presses ignored/);
    await cancel(chooser, takingBefore);
    gotNothing(await answersSince(from));
  });

  await check("one click that asks the file field and a save dialog opens one dialog", async () => {
    const from = reports().length;
    const takingBefore = keys.taking();
    press(main, "pick-save");
    const first = await within(30000, "a dialog", () => chooser() ?? saveDialog(), 100);
    // The save's answer (refused, or a dialog of its own) and the field's (a chooser, or a cancel).
    await within(
      30000,
      "the second ask's answer",
      () =>
        (chooser() && saveDialog()) ||
        logged("asked a file chooser while a dialog is open: cancelled") > 0 ||
        reports()
          .slice(from)
          .some((r) => r.what === "save"),
    );
    grab("pick-save");
    const shown = [chooser(), saveDialog()].filter(Boolean);
    assert.deepEqual(shown, [first], "more than one dialog opened for one click");
    await cancel(() => chooser() ?? saveDialog(), takingBefore);
    const answers = await answersSince(from);
    gotNothing(answers);
    for (const r of answers.filter((a) => a.what === "save")) assert.notEqual(r.answer, "ok", JSON.stringify(r));
  });

  await check("a typed ~/.ssh/id_ed25519 is refused: the page gets nothing, the program tells the user", async () => {
    const from = reports().length;
    const takingBefore = keys.taking();
    const refusedBefore = logged("was not given a chosen file");
    press(main, "pick");
    await within(30000, "the chooser", chooser, 100);
    await keys.taken(takingBefore);
    // In the location field, as a user types a path (typed into the list under load, its first
    // keys may come before GTK's field is there).
    await takeInChooser(xdo, "~/.ssh/id_ed25519", { isOpen: chooser, shot: () => grab("typed-key") });
    // The refusal is logged as the chooser closes, and its box shows a moment later.
    await within(30000, "the refusal, or the page's answer", () =>
      logged("was not given a chosen file") > refusedBefore
        ? true
        : reports()
            .slice(from)
            .some((r) => r.what !== "probe"),
    );
    assert.ok(logged("was not given a chosen file") > refusedBefore, "the chosen key was not refused");
    await within(30000, "the program's message box", messageBox);
    grab("refused-key");
    assert.equal(chooser(), null);
    assert.match(log(), /was not given a chosen file/);
    // The message box waits for the keyboard too; then the user dismisses it.
    const boxTaking = keys.taking();
    await within(20000, "the message box to take keys", () => keys.taking() > boxTaking);
    xdo("key", "Return");
    await within(20000, "the message box closed", () => messageBox() === null);
    const answers = await answersSince(from);
    gotNothing(answers);
    assert.ok(!JSON.stringify(answers).includes(Buffer.from("OPENSSH").toString("base64").slice(0, 8)));
  });

  await check("an image field's chooser opens in ~/Pictures, and a name typed there is that picture", async () => {
    const from = reports().length;
    const takingBefore = keys.taking();
    press(main, "pick-image");
    const win = await within(30000, "the chooser", chooser, 100);
    await keys.taken(takingBefore);
    grab("image-chooser");
    assert.equal(title(win), "选择图片");
    // A name without a folder, in the location field (typing there at once would search):
    // one of the folder the chooser shows.
    xdo("key", "ctrl+l");
    xdo("type", "--delay", "60", "shot.png");
    xdo("key", "Return");
    await within(20000, "the chooser closed", () => chooser() === null);
    const answers = await answersSince(from);
    const [got] = answers.filter((r) => r.what === "change");
    assert.ok(got, `the page got no picture: ${JSON.stringify(answers)}`);
    assert.equal(got.field, "e2e-image");
    assert.equal(got.files.length, 1);
    assert.equal(got.files[0].name, "shot.png");
    assert.equal(
      got.files[0].data.replace(/^data:[^,]*,/, ""),
      PNG.toString("base64"),
      "not the picture of ~/Pictures",
    );
  });

  await check("a pick after a pause reaches the page, which reads the file", async () => {
    const from = reports().length;
    const takingBefore = keys.taking();
    press(main, "pick");
    const win = await within(30000, "the chooser", chooser, 100);
    await keys.taken(takingBefore);
    assert.equal(title(win), "选择文件");
    xdo("type", "--delay", "60", "~/Documents/note.txt");
    grab("picked");
    xdo("key", "Return");
    await within(20000, "the chooser closed", () => chooser() === null);
    const answers = await answersSince(from);
    const [got] = answers.filter((r) => r.what === "change");
    assert.ok(got, `the page got no file: ${JSON.stringify(answers)}`);
    assert.equal(got.files.length, 1);
    assert.equal(got.files[0].name, "note.txt");
    assert.equal(Buffer.from(got.files[0].data.replace(/^data:[^,]*,/, ""), "base64").toString(), "我选的文件\n");
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
}
