// The work page in the real program under Xvfb, as a user works it: signed in against the
// companion stand-in, files dropped from a GTK drag source held by xdotool, cards dragged
// inside the page with real pointer events, reveal and the system player caught by a
// recorder desktop entry. Screenshots of every screen under <build>/page-screens/work-*.
// Sign-in lands on the supervisor's workbench; the work page is left to through the
// operation bar's "工作" button, as a user does.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dialogKeys, shownWindow, startCompanion, startModel, startProgram, within } from "./harness.mjs";
import { checkTally, liveDriver, openWorkPage, pageSteps, pointerSteps, runFailed, screenshot } from "./page_steps.mjs";
import { deepseekAt, demoSeed, firstRun, seedDevice, signInDemo } from "./signin.mjs";

export async function workPageChecks({ binary, buildDir, standinBinary, dragSource }) {
  let driver;
  let run;
  const tally = checkTally({ onFail: (n) => screenshot(driver, join(shots, `work-failed-${n}.png`)) });
  const { check } = tally;
  const shots = join(buildDir, "page-screens");
  mkdirSync(shots, { recursive: true });

  // Fixtures made here: PNGs, a WAV and MP4s.
  const fx = mkdtempSync(join(tmpdir(), "ostrel-e2e-workfx-"));
  const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
  ff("-f", "lavfi", "-i", "color=c=#3b6fd8:s=640x480", "-frames:v", "1", join(fx, "img10.png"));
  ff("-f", "lavfi", "-i", "color=c=#d8873b:s=480x640", "-frames:v", "1", join(fx, "img2.png"));
  writeFileSync(join(fx, "tool.exe"), "MZ not really a program");
  execFileSync("espeak-ng", ["-w", join(fx, "hello.wav"), "hello from the work page"]);
  ff(
    "-f",
    "lavfi",
    "-i",
    "testsrc=size=320x240:rate=25",
    "-t",
    "2",
    "-pix_fmt",
    "yuv420p",
    "-c:v",
    "mpeg4",
    join(fx, "small.mp4"),
  );
  // Noise does not compress: over 12 MiB in 5 s.
  ff(
    "-f",
    "lavfi",
    "-i",
    "testsrc=size=320x240:rate=25",
    "-t",
    "5",
    "-vf",
    "noise=alls=100:allf=t",
    "-c:v",
    "mpeg4",
    "-q:v",
    "2",
    join(fx, "big.mp4"),
  );

  // The model provider's /models answers: the first-run probe takes the key.
  // The model stand-in lists the one model first run picks.
  const provider = await startModel(buildDir, ["fake-chat"]);
  const providerBase = provider.base;
  const seedFor = (machineHash) => demoSeed(machineHash, { providers: [deepseekAt(providerBase)] });
  const standin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-e2e-workpindle-");
  let companion = standin.url;
  const companionPort = Number(new URL(companion).port);
  const stopStandin = () => standin.stop();
  const startStandin = (port) => standin.start(port);
  const control = standin.control;

  const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-work-"));
  const userHome = join(home, "home");
  // Reveal and the system player write the address they were given instead of opening a program.
  const recorderLog = join(home, "opened.log");
  const apps = join(userHome, ".local", "share", "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "ostrel-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=sh -c 'echo "$1" >> ${recorderLog}' recorder %u\nMimeType=inode/directory;video/mp4;\nNoDisplay=true\n`,
  );
  mkdirSync(join(userHome, ".config"), { recursive: true });
  writeFileSync(
    join(userHome, ".config", "mimeapps.list"),
    "[Default Applications]\ninode/directory=ostrel-recorder.desktop\nvideo/mp4=ostrel-recorder.desktop\n",
  );
  const opened = () => (existsSync(recorderLog) ? readFileSync(recorderLog, "utf8") : "");

  // One video model configured: MiniMax also brings its image models.
  mkdirSync(join(userHome, ".ostrelai"), { recursive: true });
  writeFileSync(
    join(userHome, ".ostrelai", "video.json"),
    JSON.stringify({ models: [{ provider: "minimax", model: "MiniMax-Hailuo-02", isDefault: true }] }),
  );
  const env = { PINDLE_API: companion };
  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
  driver = run.driver;
  const { find, click, type, seen, gone, textOf, waitText, byText, clickText, shot, invoke, keys } = pageSteps(
    liveDriver(() => driver),
    { shots, shotPrefix: "work" },
  );
  const openWork = () => openWorkPage(driver, { click, seen });
  // The window is undecorated: page = window.
  const pointer = () => pointerSteps(driver, run.display);
  const centre = (css) => pointer().centre(css);
  const xdo = (...args) => pointer().xdo(...args);
  const dragPointer = (from, to, options) => pointer().dragPointer(from, to, options);
  // Files dropped from the GTK drag source onto the material pane; `onHold` runs while over.
  const dropFiles = (paths, onHold, until) =>
    pointer().dropFiles(dragSource, paths, "[data-testid=material-pane] .wk-scroll", { onHold, until });
  const assetNamed = async (category, name, folder = "") =>
    (await invoke("asset_list", { category, folder, recursive: false })).assets.find((a) => a.name === name);
  const htmlDrag = (from, to) =>
    driver.exec(
      `const dt = new DataTransfer();
       const src = document.querySelector(arguments[0]);
       const dst = document.querySelector(arguments[1]);
       const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
       fire(src, 'dragstart');
       return new Promise((ok) => requestAnimationFrame(() => { fire(dst, 'dragover'); requestAnimationFrame(() => { fire(dst, 'drop'); fire(src, 'dragend'); ok(true); }); }));`,
      [from, to],
    );
  const root = join(userHome, "Videos", "Ostrel工作区");
  const people = join(root, "素材", "人物");
  // The folder chooser's window id while it is shown.
  const chooserWindow = () => shownWindow(run.display, "选素材目录");
  try {
    tally.fatal = true;
    await check("first run and sign-in", async () => {
      await seen("[data-testid=firstrun]");
      await seedDevice(driver, standin, seedFor);
      await firstRun(driver);
      // No keyring in this run: nothing to remember.
      await signInDemo(driver);
    });

    await check("工作 opens the work page: the rail and the video section without a root", async () => {
      tally.fatal = false;
      await openWork();
      await seen("[data-testid=work-rail]");
      await shot("rail");
    });

    await check(
      "海报 without a root: the gate offers the suggested root, asked with the keys (a held Enter answers nothing, " +
        "a fresh one agrees); made, opened and taken, 近期成品 drops its error; 素材 › 人物 opens on it",
      async () => {
        const recent = () =>
          driver.exec("return document.querySelector('[data-testid=recent-outputs]')?.textContent ?? ''");
        await clickText("设计", ".wk-rail-section");
        await clickText("海报", ".wk-rail-item");
        await seen("[data-testid=root-gate]");
        await within(20000, "近期成品's error", async () =>
          (await recent()).includes("读不到记录（还没有设置素材目录）"),
        );
        // Nothing on the card takes a typed path: the native side refuses any the dialog did not answer.
        assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=root-gate] input').length"), 0);
        assert.equal(await textOf("[data-testid=root-suggested]"), root);
        await shot("gate");
        // The user's keys: the card's button focused, Enter held down over the window (no window
        // manager: keys go where the pointer is). The press asks; the X server's repeats reach
        // the confirmation, whose agreeing button has the focus, and answer nothing.
        const [gx, gy] = await centre("[data-testid=root-use-suggested]");
        xdo("mousemove", "--sync", String(gx), String(gy));
        await driver.exec(`window.__repeats = 0;
          window.__countRepeats = (e) => { if (e.repeat && e.key === "Enter") window.__repeats++; };
          document.addEventListener("keydown", window.__countRepeats, true);
          document.querySelector("[data-testid=root-use-suggested]").focus();`);
        xdo("keydown", "Return");
        let held;
        try {
          await seen("[data-testid=confirm]");
          held = await within(30000, "Enter's repeats in the confirmation", () =>
            driver.exec(
              "return !document.querySelector('[data-testid=confirm]') ? 'answered' : window.__repeats >= 5 ? 'held' : null",
            ),
          );
        } finally {
          xdo("keyup", "Return");
        }
        await driver.exec('document.removeEventListener("keydown", window.__countRepeats, true)');
        assert.equal(held, "held", "the held Enter's repeats answered the confirmation");
        assert.ok(await driver.exec("return !!document.querySelector('[data-testid=confirm]')"), "answered on release");
        assert.equal(
          await driver.exec(
            "return document.activeElement?.closest('[data-testid=confirm]') ? document.activeElement.textContent : null",
          ),
          "新建并打开",
        );
        assert.ok(!existsSync(root), "nothing is made before the user agrees");
        await shot("gate-confirm");
        const takingBefore = dialogKeys(run).taking();
        xdo("key", "Return");
        const chooser = await within(20000, "GTK's folder chooser", () => chooserWindow());
        // Made where the native side suggests it, and nothing in it yet: the dialog has not chosen it.
        assert.ok(existsSync(root));
        assert.ok(!existsSync(join(root, "素材")) && !existsSync(join(root, ".ostrel-work")));
        // No window manager: keys go where the pointer is, so it rests on the chooser.
        xdo("mousemove", "--window", chooser, "200", "20");
        xdo("windowfocus", "--sync", chooser);
        ff(
          "-f",
          "x11grab",
          "-video_size",
          "1600x1000",
          "-i",
          run.display,
          "-frames:v",
          "1",
          join(shots, "work-chooser.png"),
        );
        // The chooser is open in the made folder: Return takes it, no path typed, once it takes
        // keys. GTK may drop a key it gets before it is ready, so Return is pressed again while
        // the chooser stays.
        await dialogKeys(run).taken(takingBefore);
        for (let attempt = 1; ; attempt++) {
          xdo("key", "Return");
          try {
            await within(20000, "the chooser closed", () => !chooserWindow());
            break;
          } catch (e) {
            if (attempt === 3) throw e;
          }
        }
        // The page stores the root once the chooser's answer is back, a moment after it closed.
        await within(20000, "the stored root", async () => (await invoke("work_settings_get")).materialRoot === root);
        await seen("[data-testid=poster-pane]");
        await within(20000, "近期成品 read again", async () => (await recent()).includes("还没有海报成品"));
        assert.ok(!(await recent()).includes("读不到记录"));
        await shot("poster-root-set");
        await clickText("素材", ".wk-rail-section");
        await clickText("人物", ".wk-rail-item");
        await seen("[data-testid=material-pane]");
        await within(10000, "素材/ and 项目/", () => existsSync(join(root, "素材")) && existsSync(join(root, "项目")));
        await waitText("[data-testid=material-pane]", "这个类别还没有素材");
        await shot("material-empty");
      },
    );

    await check(
      "dropping two PNGs and an .exe from outside imports two in natural order; again: both already there",
      async () => {
        for (const round of [1, 2]) {
          await dropFiles(
            [join(fx, "img10.png"), join(fx, "img2.png"), join(fx, "tool.exe")],
            async () => {
              await waitText(".wk-dropzone", "松开导入到 人物");
              if (round === 1) await shot("drop-over");
            },
            () => waitText("[data-testid=pane-notice]", round === 1 ? /^导入 2 个 · 拒绝 1 个：/ : "2 个已在素材库"),
          );
          if (round === 1) {
            const shown = () =>
              driver.exec("return [...document.querySelectorAll('[data-asset]')].map((e) => e.dataset.name)");
            // The notice comes with the import's answer; the list is read again after it.
            await within(20000, "the two dropped cards", async () => (await shown()).length === 2);
            assert.deepEqual(await shown(), ["img2.png", "img10.png"]);
          }
        }
        await shot("material");
      },
    );

    await check(
      "a new folder; a card dragged onto it moves on disk; back onto the 人物 crumb; onto 素材 nothing",
      async () => {
        await clickText("＋ 新建文件夹", ".wk-new-tile");
        await type(".wk-inline-input", "客户A\uE007");
        await seen("[data-folder='客户A']");
        await dragPointer(await centre("[data-asset] .wk-card-name"), await centre("[data-folder='客户A']"));
        await waitText("[data-testid=pane-notice]", "已移动到 素材/人物/客户A/");
        await within(10000, "the file in 客户A", () => readdirSync(join(people, "客户A")).length === 1);
        await click("[data-folder='客户A']");
        await within(
          20000,
          "the card inside 客户A",
          async () => (await driver.exec("return document.querySelectorAll('[data-asset]').length")) === 1,
        );
        // Onto a crumb in the header: the page's drag events (the tile above took real pointer drags).
        await htmlDrag("[data-asset]", "[data-crumb='人物']");
        await within(
          20000,
          "the move back",
          async () => (await textOf("[data-testid=pane-notice]")) === "已移动到 素材/人物/",
        );
        await within(
          10000,
          "the file back",
          () =>
            readdirSync(join(people, "客户A")).length === 0 && readdirSync(people).some((n) => n.endsWith("img2.png")),
        );
        await click("[data-crumb='人物']");
        await seen("[data-folder='客户A']");
        const before = readdirSync(people).sort();
        await htmlDrag("[data-asset]", "[data-crumb='素材']");
        await driver.call("await new Promise((r) => setTimeout(r, 0))");
        assert.deepEqual(readdirSync(people).sort(), before);
      },
    );

    await check(
      "rename refuses ..; a valid name keeps the extension; copy path, reveal, the move dialog and delete",
      async () => {
        const card = "[data-asset][data-name='img2.png']";
        await seen(card);
        const [x, y] = await centre(card);
        xdo("mousemove", "--sync", String(x), String(y));
        xdo("click", "3");
        await seen("[data-testid=asset-menu]");
        await shot("menu");
        await clickText("重命名", "[data-testid=asset-menu] button");
        await type(".wk-rename-overlay input", "\uE009a\uE000");
        await type(".wk-rename-overlay input", "\uE003");
        await type(".wk-rename-overlay input", "..");
        await type(".wk-rename-overlay input", "\uE007");
        await waitText("[data-testid=rename-error]", "名字不合法：不能只有标点，也不能是 . 或 ..");
        await type(".wk-rename-overlay input", "\uE009a\uE000");
        await type(".wk-rename-overlay input", "\uE003");
        await type(".wk-rename-overlay input", "封面");
        await type(".wk-rename-overlay input", "\uE007");
        const cover = await within(10000, "封面.png in the library", () => assetNamed("character", "封面.png"));
        assert.ok(existsSync(cover.absPath) && cover.absPath.endsWith(".png"), cover.absPath);
        const renamed = "[data-asset][data-name='封面.png']";
        // The library has the new name before the grid shows it.
        await seen(renamed);
        const [rx, ry] = await centre(renamed);
        xdo("mousemove", "--sync", String(rx), String(ry));
        xdo("click", "3");
        await clickText("复制路径", "[data-testid=asset-menu] button");
        await within(
          10000,
          "the path on the clipboard",
          // Read as another program reads it: the page may not read the clipboard by itself.
          () =>
            execFileSync("xclip", ["-selection", "clipboard", "-o"], {
              env: { ...process.env, DISPLAY: run.display },
            }).toString() === cover.absPath,
        );
        // The page's own call shows nothing: only the user's press hands the folder over.
        await assert.rejects(
          invoke("plugin:opener|reveal_item_in_dir", { paths: [cover.absPath] }),
          /打不开文件夹：文件和文件夹只在你点击之后交给系统程序打开/,
        );
        assert.ok(!opened().includes(people), opened());
        xdo("click", "3");
        await clickText("在文件管理器中显示", "[data-testid=asset-menu] button");
        await within(30000, "the recorder", () => opened().includes(people));
        xdo("click", "3");
        await clickText("移动到…", "[data-testid=asset-menu] button");
        await seen("[role=dialog][aria-label^='移动']");
        await shot("move-dialog");
        await clickText("取消", "[role=dialog] button");
        xdo("click", "3");
        await clickText("删除", "[data-testid=asset-menu] button");
        await clickText("删除", ".wk-dialog-foot button");
        await within(10000, "the trash", () => {
          const trash = join(root, ".ostrel-work", ".trash");
          return existsSync(trash) && JSON.stringify(readdirSync(trash, { recursive: true })).includes("封面");
        });
      },
    );

    await check("the viewer steps with the arrows and closes with Esc; audio has no source until played", async () => {
      await click("[data-asset] .wk-card-preview");
      await seen("[data-testid=asset-viewer] img");
      await shot("viewer");
      await driver.send("POST", driver.s("/actions"), {
        actions: [
          {
            type: "key",
            id: "k",
            actions: [
              { type: "keyDown", value: "\uE00C" },
              { type: "keyUp", value: "\uE00C" },
            ],
          },
        ],
      });
      await within(
        10000,
        "the viewer closed",
        async () => !(await driver.exec("return !!document.querySelector('[data-testid=asset-viewer]')")),
      );
      await clickText("声音", ".wk-rail-item");
      await seen("[data-testid=material-pane]");
      await dropFiles([join(fx, "hello.wav")], null, () => seen("[data-asset][data-name='hello.wav']"));
      await click("[data-asset] .wk-card-preview");
      await byText("播放 hello.wav");
      assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=asset-viewer] audio').length"), 0);
      await clickText("播放 hello.wav");
      await seen("[data-testid=asset-viewer] audio[src]");
      // WebKit's player deadlocks its web process when an element is torn down while its
      // stream is still being announced; a person hears the sound start before closing.
      await within(20000, "the audio's metadata", () =>
        driver.exec("return document.querySelector('[data-testid=asset-viewer] audio').readyState >= 1"),
      );
      await driver.send("POST", driver.s("/actions"), {
        actions: [
          {
            type: "key",
            id: "k",
            actions: [
              { type: "keyDown", value: "\uE00C" },
              { type: "keyUp", value: "\uE00C" },
            ],
          },
        ],
      });
    });

    await check("✨ 生成 opens the generation dialog with the model row", async () => {
      await clickText("人物", ".wk-rail-item");
      await seen("[data-testid=material-pane]");
      await clickText("✨ 生成");
      await seen("[data-testid=generate-dialog]");
      await waitText("[data-testid=generate-title]", "生成素材 · 人物");
      await type("[data-testid=generate-dialog] textarea", "一位中年女老师，短发，正面半身");
      await clickText("2 张", "[data-testid=generate-dialog] button");
      await clickText("3:4", "[data-testid=generate-dialog] button");
      // The model menu: Escape closes it and leaves the dialog open.
      await clickText("自动（按优先级）", "[data-testid=generate-dialog] button");
      await seen("[data-testid=generate-dialog] [role=menu][aria-label=图片模型] [role=menuitem]");
      await shot("generate-models");
      await keys("\uE00C");
      await gone("[data-testid=generate-dialog] [role=menu]");
      await seen("[data-testid=generate-dialog]");
      await shot("generate");
      // Generating itself waits for the image generation commands.
      await clickText("生成", "[data-testid=generate-dialog] .wk-dialog-foot button");
      await seen("[data-testid=generate-error]");
      await shot("generate-failed");
      await clickText("关闭", "[data-testid=generate-dialog] .wk-dialog-foot button");
    });

    await check("素材 › 角色 and 视频: a new portrait project with the default name, its folder on disk", async () => {
      await clickText("角色", ".wk-rail-item");
      await seen("[data-testid=role-pane]");
      await shot("roles");
      // The character dialog and its asset picker; saving waits for the character commands.
      await clickText("新建角色");
      await seen("[data-testid=character-dialog]");
      await type("[data-testid=character-dialog] input", "小林");
      await shot("character-dialog");
      await clickText("选人物图", "[data-testid=character-dialog] button");
      await seen("[data-testid=asset-picker] [data-asset]");
      await shot("asset-picker");
      await click("[data-testid=asset-picker] [data-asset]");
      await waitText("[data-testid=character-dialog]", "更换");
      await clickText("取消", "[data-testid=character-dialog] button");
      await clickText("视频", ".wk-rail-section");
      await clickText("＋ 新建项目");
      await seen("[data-testid=new-project-dialog]");
      const d = new Date();
      const name = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}-视频`;
      assert.equal(
        await driver.exec("return document.querySelector('[data-testid=new-project-dialog] input').value"),
        name,
      );
      await clickText("竖版", "[data-testid=new-project-dialog] button");
      await shot("new-project");
      await clickText("创建", "[data-testid=new-project-dialog] button");
      await seen("[data-testid=project-pane]");
      await within(10000, "the project folder", () => existsSync(join(root, "项目", name)));
    });

    await check("the brief is saved once, after the last key", async () => {
      await type("[data-testid=brief]", "15 秒产品上新口播，真人出镜");
      await within(
        10000,
        "the stored description",
        async () => (await invoke("project_list"))[0]?.description === "15 秒产品上新口播，真人出镜",
      );
      await shot("project");
    });

    await check("＋ 添加参考素材 shows counts; the picker lists a category", async () => {
      await clickText("＋ 添加参考素材");
      await seen("[aria-label=选择参考素材类别]");
      await within(10000, "a count", async () => /人物\d/.test(await textOf("[aria-label=选择参考素材类别]")));
      await shot("refs-menu");
      await clickText("人物", "[aria-label=选择参考素材类别] button");
      await seen("[data-testid=ref-picker] [data-asset]");
      await shot("refs-picker");
      await clickText("取消", "[data-testid=ref-picker] button");
    });

    await check(
      "outputs: a new MP4 is found, played inline, its menu works by keyboard; a big one goes to the system player at the user's double click; a removed one is lost",
      async () => {
        const projectDir = (await invoke("project_list"))[0].absPath;
        mkdirSync(join(projectDir, "output"), { recursive: true });
        // Before any job: a change of the jobs rescans silently and would take the new file first.
        copyFileSync(join(fx, "small.mp4"), join(projectDir, "output", "small.mp4"));
        await clickText("刷新成品");
        await waitText(".toasts", "发现 1 个新成品");
        await waitText("[data-output] .wk-out-meta", /^0:02 · 320×240 · /);
        await click("[data-output]");
        await seen("[data-testid=inline-player]");
        await shot("outputs");
        await driver.send("POST", driver.s(`/element/${await find("[data-output]")}/value`), {
          text: "\uE008\uE03A\uE008",
        });
        await seen("[role=menu] .focused");
        await shot("outputs-menu");
        await driver.send("POST", driver.s("/actions"), {
          actions: [
            {
              type: "key",
              id: "k",
              actions: [
                { type: "keyDown", value: "\uE015" },
                { type: "keyUp", value: "\uE015" },
                { type: "keyDown", value: "\uE007" },
                { type: "keyUp", value: "\uE007" },
              ],
            },
          ],
        });
        copyFileSync(join(fx, "big.mp4"), join(projectDir, "output", "big.mp4"));
        await clickText("刷新成品");
        await waitText(".toasts", "发现 1 个新成品");
        const big = await byText("big.mp4", "[data-output]");
        await click(big);
        await waitText(".toasts", "文件较大，用系统播放器打开");
        // A double click the page makes by itself hands the file to no player; the user's does.
        await driver.exec(
          "document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))",
          [big],
        );
        await waitText(".toasts", "打不开：文件和文件夹只在你点击之后交给系统程序打开");
        assert.ok(!opened().includes("big.mp4"), opened());
        const [bx, by] = await centre(big);
        xdo("mousemove", "--sync", String(bx), String(by));
        xdo("click", "--repeat", "2", "--delay", "120", "1");
        await within(15000, "the system player", () => opened().includes("big.mp4"));
        unlinkSync(join(projectDir, "output", "small.mp4"));
        await clickText("刷新成品");
        await waitText("[data-testid=outputs-panel]", "文件已丢失");
      },
    );
    const dm = "30000000199100001";
    await check(
      "交给谁 lists Ostrel; 派单开工 lands in the bot's DM; the bot's reply turns the card to 它回话了",
      async () => {
        await click("[aria-label=交给谁]");
        await byText("Ostrel", "[aria-label=选择要派单的机器人] button");
        await shot("assignee-menu");
        await clickText("Ostrel", "[aria-label=选择要派单的机器人] button");
        await clickText("派单开工");
        await seen("[data-job]");
        const messages = await within(20000, "the hand-over", async () => {
          const rows = (await control("GET", "/__control/rows/messages")).rows.filter(
            (m) => m.channel_id === dm && String(m.content).startsWith("【工作台派活 · 视频 · "),
          );
          return rows.length ? rows : null;
        });
        assert.match(messages[0].content, /派活号：wk-\d{5,}（回执里带上它，我好在工作台对账）/);
        await control("POST", "/__control/post", { as: "300000001", channel_id: dm, content: "收到，开始看需求" });
        await waitText("[data-testid=job-label]", "它回话了");
        const jobs = await invoke("work_job_list", { projectId: null });
        assert.equal(jobs[0].state, "accepted");
        await shot("jobs");
      },
    );

    await check(
      "with the companion stopped a hand-over fails; after its restart 重试 delivers it under the same number",
      async () => {
        await stopStandin();
        await clickText("派单开工");
        await within(30000, "the failed card", async () =>
          (await textOf("[data-testid=outputs-panel]")).includes("发送失败："),
        );
        await waitText("[data-testid=outputs-panel]", "连接断开");
        await shot("jobs-offline");
        const failedJob = (await invoke("work_job_list", { projectId: null })).find((j) => j.state === "failed");
        assert.ok(failedJob, "a failed job is recorded");
        companion = await startStandin(companionPort);
        await clickText("重试", `[data-job='${failedJob.id}'] button`);
        await within(30000, "the retried hand-over", async () => {
          const rows = (await control("GET", "/__control/rows/messages")).rows.filter(
            (m) => m.channel_id === dm && String(m.content).includes(`派活号：${failedJob.id}`),
          );
          return rows.length > 0;
        });
        // The message lands before the page records it: wait for the record, or a restart finds it still failed.
        await within(
          20000,
          "the retried job recorded",
          async () =>
            (await invoke("work_job_list", { projectId: null })).find((j) => j.id === failedJob.id)?.state !== "failed",
        );
      },
    );
  } catch (e) {
    await runFailed(e);
  } finally {
    await run.cleanup({ keep: true });
  }

  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
  driver = run.driver;
  try {
    await check("after a restart and sign-in, 工作 opens where it was left, with the job card", async () => {
      await signInDemo(driver, { screenMs: 60000 });
      await openWork();
      await seen("[data-testid=project-pane]");
      await seen("[data-job]");
      await shot("after-restart");
    });
  } finally {
    await run.cleanup();
    await stopStandin();
    provider.stop();
    rmSync(standin.state, { recursive: true, force: true });
    rmSync(fx, { recursive: true, force: true });
  }
}
