// The work page's longer journeys in the real program under Xvfb, clicking as a user:
// the material root chosen through GTK's own folder chooser (typed into with xdotool),
// a card dragged with the real pointer onto a folder tile and back onto a crumb, images
// generated against the image-provider stand-in and the good one kept (and a cancelled
// run leaving nothing), a character built from a portrait and a voice, and a video
// project's references added, reordered and given a role. Screenshots under
// <build>/page-screens/journey-*.
//   node work_journeys_e2e.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin> <drag_source>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dialogKeys, within, mcpClient, shownWindow } from "./harness.mjs";
import { checkTally, runFailed, startImageProvider, takeInChooser, userClick } from "./page_steps.mjs";
import { startWorkSession } from "./work_session.mjs";

const [binary, buildDir, standinBinary, providerBinary, dragSource] = process.argv.slice(2);

const fx = mkdtempSync(join(tmpdir(), "ostrel-e2e-journeyfx-"));
const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
ff("-f", "lavfi", "-i", "color=c=#3b6fd8:s=640x480", "-frames:v", "1", join(fx, "img10.png"));
ff("-f", "lavfi", "-i", "color=c=#d8873b:s=480x640", "-frames:v", "1", join(fx, "img2.png"));
execFileSync("espeak-ng", ["-w", join(fx, "hello.wav"), "hello from the work page"]);

// The image provider on loopback; its control holds an answer until released.
const provider = await startImageProvider(providerBinary, join(fx, "provider"), "the image provider");
const providerRoot = provider.root;
const providerControl = (path, body) => provider.control(path.replace("/__control/", ""), body);
const generations = async () =>
  (await provider.control("log")).log.filter((e) => e.path === "/v1/images/generations").length;

let ui;
const tally = checkTally({ onFail: (n) => ui?.shot(`failed-${n}`) });
const { check } = tally;

ui = await startWorkSession({
  binary,
  buildDir,
  standinBinary,
  shotPrefix: "journey",
  windowManager: "openbox",
  extraEnv: { OSTRELAI_MINIMAX_API_ROOT: providerRoot },
  prepareHome: (home) => {
    // A worker beside ostrel, for the tickets ostrel files.
    appendFileSync(
      join(home, ".ostrelai", "config", "config.toml"),
      '\n[agents.writer]\nchannels = ["cli"]\nrisk_profile = "worker"\nmodel_provider = "minimax.ostrel"\n\n' +
        '[peer_groups.hub_writer]\nchannel = "cli"\nagents = ["ostrel", "writer"]\n\n[risk_profiles.worker]\nlevel = "full"\nblock_high_risk_commands = false\n',
    );
    writeFileSync(
      join(home, ".ostrelai", "video.json"),
      JSON.stringify({
        models: [{ provider: "minimax", model: "MiniMax-Hailuo-02", isDefault: true, apiKey: "sk-e2e-key" }],
      }),
    );
  },
});
const {
  click,
  type,
  seen,
  gone,
  textOf,
  waitText,
  byText,
  clickText,
  shot,
  invoke,
  centre,
  xdo,
  dragPointer,
  dropFiles,
  driver,
} = ui;
// Not the suggested folder: the chooser is what sets it (typed in ASCII, as xdotool types best).
const root = join(ui.userHome, "library");
const people = join(root, "素材", "人物");
const data = join(ui.userHome, ".ostrelai");
const pendingJobs = () => (existsSync(join(people, ".pending")) ? readdirSync(join(people, ".pending")) : []);
const cards = () =>
  driver.exec(
    "return [...document.querySelectorAll('[data-testid=material-pane] [data-asset]')].map((e) => e.dataset.name)",
  );
// The whole display (GTK's own dialogs are outside the page's screenshots).
const screenShot = (name) => {
  const file = join(buildDir, "page-screens", `journey-${name}.png`);
  ff("-f", "x11grab", "-i", ui.run.display, "-frames:v", "1", file);
};

try {
  await check("sign-in, then 工作", async () => {
    tally.fatal = true;
    await ui.signIn();
    await ui.openWork();
  });

  await check("选择… goes through GTK's folder chooser: the typed folder is the root at once", async () => {
    await clickText("素材", ".wk-rail-section");
    await clickText("人物", ".wk-rail-item");
    await seen("[data-testid=root-gate]");
    mkdirSync(root, { recursive: true });
    // No grant opens the home folder or the program's own files to the page.
    writeFileSync(join(ui.userHome, "note.txt"), "private");
    for (const path of [
      join(ui.userHome, "note.txt"),
      join(data, "config", "config.toml"),
      join(data, "gateway-token"),
    ]) {
      await assert.rejects(invoke("read_file_base64", { path }), /outside the page's file scope/, path);
    }
    await assert.rejects(
      invoke("write_file", { path: join(data, "config", "planted.toml"), content: "x" }),
      /不在页面可写的范围内/,
    );
    assert.ok(!existsSync(join(data, "config", "planted.toml")));
    const takingBefore = dialogKeys(ui.run).taking();
    await userClick(driver, ui.run.display, null, { text: "选择…", sel: "[data-testid=root-gate] button" });
    const chooser = await within(20000, "GTK's folder chooser", () => chooserWindow());
    xdo("windowactivate", "--sync", chooser);
    // The chooser opens on Recent, where a typed folder cannot be taken: Home first (Alt+Home),
    // then the path in the location bar (Ctrl+L) and Return.
    await takeInChooser(xdo, root, {
      isOpen: () => Boolean(chooserWindow()),
      first: ["alt+Home"],
      shot: () => screenShot("chooser"),
      takesKeys: () => dialogKeys(ui.run).taken(takingBefore),
    });
    await seen("[data-testid=material-pane]");
    await waitText("[data-testid=material-pane]", "这个类别还没有素材");
    await within(20000, "the stored root", async () => (await invoke("work_settings_get")).materialRoot === root);
    assert.ok(existsSync(join(root, "素材")) && existsSync(join(root, "项目")));
    await shot("root-chosen");
  });

  await check(
    "two PNGs dropped from outside, then a card dragged by the pointer onto a folder and back onto the 人物 crumb",
    async () => {
      await dropFiles(
        dragSource,
        [join(fx, "img10.png"), join(fx, "img2.png")],
        "[data-testid=material-pane] .wk-scroll",
        { until: () => waitText("[data-testid=pane-notice]", "导入 2 个") },
      );
      // The notice comes with the import's answer; the list is read again after it.
      await within(20000, "the two dropped cards", async () => (await cards()).length === 2);
      assert.deepEqual(await cards(), ["img2.png", "img10.png"]);
      await clickText("＋ 新建文件夹", ".wk-new-tile");
      await type(".wk-inline-input", "客户A\uE007");
      await seen("[data-folder='客户A']");
      await dragPointer(
        await centre("[data-asset][data-name='img10.png'] .wk-card-name"),
        await centre("[data-folder='客户A']"),
      );
      await waitText("[data-testid=pane-notice]", "已移动到 素材/人物/客户A/");
      await within(10000, "the file in 客户A", () => readdirSync(join(people, "客户A")).length === 1);
      await click("[data-folder='客户A']");
      await within(20000, "inside 客户A", async () => (await cards()).length === 1);
      await dragPointer(await centre("[data-asset] .wk-card-name"), await centre("[data-crumb='人物']"), {
        onHold: async () => {
          await seen("[data-crumb='人物'].drop-target", 10000);
          await shot("crumb-drop-over");
        },
      });
      await waitText("[data-testid=pane-notice]", "已移动到 素材/人物/");
      await within(
        10000,
        "the file back",
        () =>
          readdirSync(join(people, "客户A")).length === 0 && readdirSync(people).some((n) => n.endsWith("img10.png")),
      );
      await click("[data-crumb='人物']");
      await within(20000, "both cards at the top", async () => (await cards()).length === 2);
    },
  );

  await check("✨ 生成: 2 张 3:4, the seconds count while it runs, one kept, no job folder left", async () => {
    tally.fatal = false;
    await providerControl("/__control/queue", { path: "/v1/images/generations", answers: [{ hold: true }] });
    const before = await generations();
    await clickText("✨ 生成");
    await seen("[data-testid=generate-dialog]");
    await type("[data-testid=generate-dialog] textarea", "一位中年女老师，短发，正面半身");
    await clickText("2 张", "[data-testid=generate-dialog] button");
    await clickText("3:4", "[data-testid=generate-dialog] button");
    await clickText("生成", "[data-testid=generate-dialog] .wk-dialog-foot button");
    await waitText("[data-testid=generate-title]", /^正在生成 2 张 · 已用 \d+ 秒$/);
    await within(20000, "the request at the provider", async () => (await generations()) > before);
    await waitText("[data-testid=generate-title]", /已用 [1-9]\d* 秒/);
    await shot("generating");
    await providerControl("/__control/release");
    await waitText("[data-testid=generate-title]", "2 张候选中，保留哪些？", 60000);
    await click("[aria-label='保留第 2 张']");
    await waitText("[data-testid=generate-dialog] .wk-dialog-foot", "保留选中的 1 张");
    await shot("review");
    await clickText("保留选中的 1 张", "[data-testid=generate-dialog] button");
    await waitText(".toasts", "已保存 1 张");
    await gone("[data-testid=generate-dialog]");
    await within(20000, "one new card", async () => (await cards()).length === 3);
    assert.deepEqual(pendingJobs(), []);
    await shot("kept");
  });

  await check("a run cancelled while generating closes when its answer comes and leaves nothing", async () => {
    await providerControl("/__control/queue", { path: "/v1/images/generations", answers: [{ hold: true }] });
    const before = await generations();
    await clickText("✨ 生成");
    await seen("[data-testid=generate-dialog]");
    await type("[data-testid=generate-dialog] textarea", "一只蓝色保温杯");
    await clickText("生成", "[data-testid=generate-dialog] .wk-dialog-foot button");
    await within(20000, "the request at the provider", async () => (await generations()) > before);
    await clickText("取消", "[data-testid=generate-dialog] .wk-dialog-foot button");
    await waitText("[data-testid=generate-dialog] .wk-dialog-foot", "正在取消…");
    await shot("cancelling");
    await providerControl("/__control/release");
    await gone("[data-testid=generate-dialog]", 60000);
    await within(20000, "its job discarded", () => pendingJobs().length === 0);
    assert.equal((await cards()).length, 3);
  });

  await check("the viewer steps through the three pictures with the arrow keys and closes with Esc", async () => {
    const arrow = (key) =>
      driver.send("POST", driver.s("/actions"), {
        actions: [
          {
            type: "key",
            id: "k",
            actions: [
              { type: "keyDown", value: key },
              { type: "keyUp", value: key },
            ],
          },
        ],
      });
    await click("[data-testid=material-pane] [data-asset] .wk-card-preview");
    await waitText("[data-testid=asset-viewer] .wk-viewer-bar", "1 / 3");
    const first = await textOf("[data-testid=asset-viewer] .wk-viewer-bar .wk-grow");
    await arrow("\uE014");
    await waitText("[data-testid=asset-viewer] .wk-viewer-bar", "2 / 3");
    assert.notEqual(await textOf("[data-testid=asset-viewer] .wk-viewer-bar .wk-grow"), first);
    await arrow("\uE014");
    await arrow("\uE014");
    await waitText("[data-testid=asset-viewer] .wk-viewer-bar", "3 / 3");
    await seen("[data-testid=asset-viewer] img");
    await shot("viewer");
    await arrow("\uE012");
    await waitText("[data-testid=asset-viewer] .wk-viewer-bar", "2 / 3");
    await arrow("\uE00C");
    await gone("[data-testid=asset-viewer]");
  });

  await check(
    "the viewer opened from the keyboard holds the focus while Tab goes round, and gives it back on Esc",
    async () => {
      const key = (k) =>
        driver.send("POST", driver.s("/actions"), {
          actions: [
            {
              type: "key",
              id: "k",
              actions: [
                { type: "keyDown", value: k },
                { type: "keyUp", value: k },
              ],
            },
          ],
        });
      const preview = "[data-testid=material-pane] [data-asset] button.wk-card-preview";
      await driver.exec("document.querySelector(arguments[0]).focus()", [preview]);
      await key("\uE007");
      await seen("[data-testid=asset-viewer][role=dialog][aria-modal=true][aria-label]");
      const inside = () =>
        driver.exec("return document.querySelector('[data-testid=asset-viewer]').contains(document.activeElement)");
      await within(10000, "the focus in the viewer", inside);
      for (let i = 0; i < 6; i++) {
        await key("\uE004");
        assert.equal(await inside(), true, `Tab ${i + 1} left the viewer`);
      }
      await key("\uE00C");
      await gone("[data-testid=asset-viewer]");
      await within(10000, "the focus back on the picture", () =>
        driver.exec("return document.activeElement === document.querySelector(arguments[0])", [preview]),
      );
    },
  );

  await check(
    "素材 › 角色: a character from a portrait and a voice with an edited note is complete, the note stored",
    async () => {
      await clickText("声音", ".wk-rail-item");
      await seen("[data-testid=material-pane]");
      await dropFiles(dragSource, [join(fx, "hello.wav")], "[data-testid=material-pane] .wk-scroll", {
        until: () => seen("[data-asset][data-name='hello.wav']"),
      });
      await clickText("角色", ".wk-rail-item");
      await seen("[data-testid=role-pane]");
      await clickText("新建角色");
      await seen("[data-testid=character-dialog]");
      await type("[data-testid=character-dialog] input", "小林");
      await type("[data-testid=character-dialog] textarea", "35 岁女老师，短发");
      await clickText("选人物图", "[data-testid=character-dialog] button");
      await click("[data-testid=asset-picker] [data-asset][data-name='img2.png']");
      await clickText("选音色", "[data-testid=character-dialog] button");
      await click("[data-testid=asset-picker] [data-asset][data-name='hello.wav']");
      await waitText("[data-testid=character-dialog]", "四件齐全，完整。");
      await driver.exec(
        "document.querySelectorAll('[data-testid=character-dialog] textarea')[1].setAttribute('data-note', '')",
      );
      await type("[data-note]", "\uE009a\uE000");
      await type("[data-note]", "\uE003");
      await type("[data-note]", "同一张脸、同一个声音，五条片子都不换");
      await shot("character");
      await clickText("新建", "[data-testid=character-dialog] .wk-dialog-foot button");
      await gone("[data-testid=character-dialog]");
      await waitText("[data-testid=role-pane] [data-character] .wk-status.ok", "完整");
      const [c] = await invoke("character_list").then((l) => (Array.isArray(l) ? l : l.characters));
      assert.equal(c.name, "小林");
      assert.equal(c.status, "complete");
      assert.equal(c.consistencyNote, "同一张脸、同一个声音，五条片子都不换");
      await shot("roles");
    },
  );

  await check("deleting the portrait is refused with the character's name and a way to 去角色页", async () => {
    await clickText("人物", ".wk-rail-item");
    await seen("[data-asset][data-name='img2.png']");
    const [x, y] = await centre("[data-asset][data-name='img2.png']");
    xdo("mousemove", "--sync", String(x), String(y));
    xdo("click", "3");
    await clickText("删除", "[data-testid=asset-menu] button");
    await clickText("删除", ".wk-dialog-foot button");
    await waitText("[data-testid=bound-refusal]", "「小林」");
    assert.ok(
      (await invoke("asset_list", { category: "character", folder: "", recursive: false })).assets.some(
        (a) => a.name === "img2.png",
      ),
    );
    await shot("portrait-refused");
    await clickText("去角色页");
    await seen("[data-testid=role-pane]");
  });

  await check(
    "视频: a new project, references 角色 and two images in order, Alt+↓ and a role change stored",
    async () => {
      await clickText("视频", ".wk-rail-section");
      await clickText("＋ 新建项目");
      await seen("[data-testid=new-project-dialog]");
      await clickText("竖版", "[data-testid=new-project-dialog] button");
      await clickText("创建", "[data-testid=new-project-dialog] button");
      await seen("[data-testid=project-pane]");
      const project = (await invoke("project_list"))[0];
      await clickText("＋ 添加参考素材");
      await within(
        10000,
        "the counts",
        async () =>
          /人物3/.test((await textOf("[aria-label=选择参考素材类别]")).replace(/\s/g, "")) &&
          /角色1/.test((await textOf("[aria-label=选择参考素材类别]")).replace(/\s/g, "")),
      );
      await shot("refs-menu");
      await clickText("角色", "[aria-label=选择参考素材类别] button");
      await click("[data-testid=ref-picker] [data-character]");
      await clickText("人物", "[data-testid=ref-picker] .wk-tab");
      await click("[data-testid=ref-picker] [data-asset][data-name='img2.png']");
      await click("[data-testid=ref-picker] [data-asset][data-name='img10.png']");
      await waitText("[data-testid=ref-picker] .wk-dialog-foot", "完成（3）");
      await shot("refs-picker");
      await clickText("完成（3）", "[data-testid=ref-picker] button");
      await within(20000, "three rows", () =>
        driver.exec("return document.querySelectorAll('[data-ref-row]').length === 3"),
      );
      const stored = async () =>
        (await invoke("project_ref_list", { projectId: project.id })).map((r) => [r.kind, r.name, r.role]);
      const first = await stored();
      assert.equal(first.length, 3);
      await click("[data-ref-row]");
      await driver.send("POST", driver.s("/actions"), {
        actions: [
          {
            type: "key",
            id: "k",
            actions: [
              { type: "keyDown", value: "\uE00A" },
              { type: "keyDown", value: "\uE015" },
              { type: "keyUp", value: "\uE015" },
              { type: "keyUp", value: "\uE00A" },
            ],
          },
        ],
      });
      await within(
        20000,
        "the first moved down",
        async () =>
          JSON.stringify((await stored()).map((r) => r[1])) === JSON.stringify([first[1][1], first[0][1], first[2][1]]),
      );
      await click("[data-ref-row]:last-child .wk-role-chip");
      await clickText("风格", "[data-testid=ref-list] .wk-menu-item");
      await within(20000, "the role stored", async () => (await stored())[2][2] === "风格");
      await waitText("[data-ref-row]:last-child .wk-role-chip", "风格");
      await shot("refs");
    },
  );

  await check(
    "派单开工 hands the job to Ostrel; ostrel's ticket for writer with the job number follows it; 强制中止 stops it",
    async () => {
      await type("[data-testid=brief]", "15 秒新品口播，老师出镜");
      await within(
        10000,
        "the stored description",
        async () => (await invoke("project_list"))[0]?.description === "15 秒新品口播，老师出镜",
      );
      await click("[aria-label=交给谁]");
      await clickText("Ostrel", "[aria-label=选择要派单的机器人] button");
      await clickText("派单开工");
      await waitText(".toasts", "已交给 ostrel");
      const [job] = await within(20000, "the job recorded", async () => {
        const jobs = await invoke("work_job_list", { projectId: null });
        return jobs.length ? jobs : null;
      });
      await seen(`[data-job='${job.id}']`);
      // Ostrel files the work for writer through its tickets server, naming the job.
      const tickets = mcpClient(
        join(buildDir, "runtime", "node", "linux", "node"),
        [
          join(buildDir, "runtime", "ostrel-tickets", "mcp-server.js"),
          "--db",
          join(data, "superagent", "tickets.db"),
          "--loop",
          join(data, "superagent", "loop.json"),
          "--agent",
          "ostrel",
          "--version",
          "2.0.3",
        ],
        { HOME: ui.userHome },
      );
      try {
        await tickets.send("initialize", {
          protocolVersion: "2024-11-05",
          capabilities: {},
          clientInfo: { name: "e2e", version: "1" },
        });
        const made = await tickets.call("ticket_create", {
          title: `成片 ${job.id}`,
          task_text: "::sleep 600000",
          idempotency_key: `e2e-${job.id}`,
          pinned_assignee: "writer",
        });
        assert.ok(!made.error && !made.result?.isError, JSON.stringify(made));
      } finally {
        tickets.stop();
      }
      await waitText(`[data-job='${job.id}'] [data-testid=job-shortno]`, /^GD-\d+/, 60000);
      // Offered once the dispatcher has writer's turn running.
      const stop = await byText("强制中止", `[data-job='${job.id}'] button`, 60000).catch(async (e) => {
        throw new Error(`no force stop: the card reads ${await textOf(`[data-job='${job.id}']`)} (${e.message})`);
      });
      await shot("job-running");
      await click(stop);
      await clickText("强制中止", "[data-testid=confirm] button");
      await waitText(".toasts", "已强制中止");
      await waitText(`[data-job='${job.id}'] [data-testid=job-label]`, "已取消", 30000);
      await shot("job-cancelled");
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await ui.cleanup();
  provider.stop();
  rmSync(fx, { recursive: true, force: true });
}

// The chooser's window id while it is shown.
function chooserWindow() {
  return shownWindow(ui.run.display, "选素材目录");
}
