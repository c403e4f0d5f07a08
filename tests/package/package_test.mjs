// `make package` in a test of its own: cpack builds the Debian package (and the RPM where
// rpmbuild works) from this build tree into a scratch folder; the package's fields and
// files are read back, it is unpacked into a scratch root with dpkg -x, and the installed
// program starts from there under Xvfb with --smoke-test and ends by itself. The package
// stays at <build>/package-test/ for the update installer's test.
//   node package_test.mjs <build dir>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startXvfb } from "../e2e/harness.mjs";

const buildDir = resolve(process.argv[2]);
const scratch = mkdtempSync(join(tmpdir(), "ostrel-package-"));
const children = [];
const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}\n     ${e.stack ?? e}`);
  }
}
const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: "utf8", maxBuffer: 64 << 20, ...opts });
const has = (cmd) => {
  try {
    execFileSync(cmd, ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};

function cpack(generator) {
  const out = join(scratch, generator.toLowerCase());
  run("cpack", ["-G", generator, "-B", out, "--config", join(buildDir, "CPackConfig.cmake")], { cwd: buildDir });
  const file = readdirSync(out).find((n) => n.endsWith(`.${generator.toLowerCase()}`));
  assert.ok(file, `cpack made no ${generator} package`);
  return join(out, file);
}

const expectedFiles = [
  "usr/bin/ostrelai",
  "usr/bin/ostrel-cred-mcp",
  "usr/lib/ostrelai/runtime/brindlex/linux/brindlex",
  "usr/lib/ostrelai/runtime/node/linux/node",
  "usr/lib/ostrelai/runtime/ostrel-chrome/src/cli.js",
  "usr/share/applications/ostrelai.desktop",
  "usr/share/icons/hicolor/32x32/apps/ostrelai.png",
  "usr/share/icons/hicolor/128x128/apps/ostrelai.png",
  "usr/share/icons/hicolor/256x256/apps/ostrelai.png",
  "usr/share/ostrelai/icons/32x32.png",
  "usr/share/ostrelai/icons/128x128.png",
  "usr/share/ostrelai/icons/128x128@2x.png",
  "usr/share/ostrelai/icons/icon.icns",
  "usr/share/ostrelai/icons/icon.ico",
  "usr/share/doc/ostrelai/copyright",
];

try {
  let deb;
  await check("cpack makes the Debian package with the package identity", async () => {
    deb = cpack("DEB");
    const field = (name) => run("dpkg-deb", ["-f", deb, name]).trim();
    assert.equal(field("Package"), "ostrelai");
    assert.equal(field("Version"), "2.0.3");
    assert.equal(field("Architecture"), "amd64");
    assert.match(field("Maintainer"), /^.+ <[^@>]+@[^>]+>$/);
    assert.match(field("Description"), /OstrelAI 桌面客户端 —— 本地 AI 智能体工作台/);
    assert.match(field("Depends"), /libwebkit2gtk-4\.1/, "the shared libraries' packages are its dependencies");
    const listed = run("dpkg-deb", ["-c", deb]);
    for (const f of expectedFiles) assert.ok(listed.includes(`./${f}`), `the package lacks ${f}`);
    mkdirSync(join(buildDir, "package-test"), { recursive: true });
    copyFileSync(deb, join(buildDir, "package-test", "ostrelai.deb"));
  });

  const root = join(scratch, "root");
  await check("the unpacked package holds the licence, the desktop entry and the five icons", async () => {
    run("dpkg", ["-x", deb, root]);
    assert.match(readFileSync(join(root, "usr/share/doc/ostrelai/copyright"), "utf8"), /^License: Proprietary$/m);
    const desktop = readFileSync(join(root, "usr/share/applications/ostrelai.desktop"), "utf8");
    for (const line of ["[Desktop Entry]", "Type=Application", "Exec=ostrelai", "Icon=ostrelai"]) {
      assert.ok(desktop.split("\n").includes(line), `desktop entry lacks ${line}`);
    }
    // icon.icns read back by icnsutils: the PNG elements for 32, 128 and 256 pixels.
    const icns = run("icns2png", ["-l", join(root, "usr/share/ostrelai/icons/icon.icns")]);
    for (const type of ["'icp5'", "'ic07'", "'ic08'"]) assert.ok(icns.includes(type), icns);
    assert.match(icns, /3 elements total/, icns);
    // icon.ico: a directory of three images, each a PNG at its offset.
    const ico = readFileSync(join(root, "usr/share/ostrelai/icons/icon.ico"));
    assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 3]);
    const sizes = [];
    for (let i = 0; i < 3; i++) {
      const entry = 6 + 16 * i;
      sizes.push(ico[entry] || 256);
      const offset = ico.readUInt32LE(entry + 12);
      assert.equal(ico.subarray(offset, offset + 4).toString("latin1"), "\x89PNG");
    }
    assert.deepEqual(sizes, [32, 128, 256]);
  });

  // In a build with debug info the package carries the programs stripped, each naming its
  // debug file under /usr/lib/debug, where gdb finds it (the .dwp beside it in a split-DWARF build).
  const sections = (file) => run("readelf", ["-SW", file]);
  if (/ \.debug_line /.test(sections(join(buildDir, "ostrelai")))) {
    await check("the programs' debug info is in files of their own under /usr/lib/debug", async () => {
      for (const name of ["ostrelai", "ostrel-cred-mcp"]) {
        const installed = sections(join(root, "usr/bin", name));
        assert.doesNotMatch(installed, / \.debug_/, `${name} still carries debug info`);
        assert.match(installed, / \.gnu_debuglink /, `${name} names no debug file`);
        assert.ok(existsSync(join(root, "usr/lib/debug/usr/bin", `${name}.debug`)), `no debug file for ${name}`);
      }
      if (!has("gdb")) return;
      // The sysroot makes gdb look under the scratch root's /usr/lib/debug, as it would under /usr/lib/debug.
      const gdb = run("gdb", ["-nx", "-batch", "-ex", `set sysroot ${root}`, "-ex",
                              `set debug-file-directory ${root}/usr/lib/debug`, "-ex", `file ${root}/usr/bin/ostrelai`,
                              "-ex", "info line main", "-ex", "ptype main"], { stdio: ["ignore", "pipe", "pipe"] });
      assert.match(gdb, /Line \d+ of "[^"]*main\.cpp"/, gdb);
      // Types only where the build has them (the sanitizer builds keep line tables only).
      const built = run("gdb", ["-nx", "-batch", "-ex", `file ${join(buildDir, "ostrelai")}`, "-ex", "ptype main"], { stdio: ["ignore", "pipe", "pipe"] });
      if (/type = int \(int, char ?\*\*\)/.test(built)) assert.match(gdb, /type = int \(int, char ?\*\*\)/, gdb);
    });
  }

  await check("the installed program starts from the scratch root with --smoke-test and ends by itself", async () => {
    const display = await startXvfb(children);
    const home = join(scratch, "home");
    mkdirSync(home);
    const program = spawn(join(root, "usr/bin/ostrelai"), ["--smoke-test=3"], {
      env: { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, ".local/share"),
             XDG_CONFIG_HOME: join(home, ".config"), XDG_CACHE_HOME: join(home, ".cache"), NO_COLOR: "1",
             NO_AT_BRIDGE: "1", GDK_BACKEND: "x11" },
      stdio: ["ignore", "ignore", "pipe"],
      detached: true,
    });
    children.push(program);
    let stderr = "";
    program.stderr.on("data", (d) => (stderr += d));
    const code = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve("timeout"), 90000);
      program.on("exit", (c, signal) => {
        clearTimeout(timer);
        resolve(signal ?? c);
      });
    });
    assert.equal(code, 0, stderr.slice(-4000));
    // It found the runtime folder the package installed, not the build tree's.
    // (the browser-control package is installed from it at the first start).
    const runtime = join(root, "usr/lib/ostrelai/runtime");
    const logs = join(home, ".ostrelai", "logs");
    const logged = existsSync(logs) ? readdirSync(logs).map((n) => readFileSync(join(logs, n), "utf8")).join("\n") : "";
    assert.ok((stderr + logged).includes(`${runtime}/ostrel-chrome`), `no log line names ${runtime}:\n${stderr.slice(-4000)}`);
  });

  if (has("rpmbuild")) {
    await check("cpack makes the RPM: release 1, licence Proprietary, the same files", async () => {
      const rpm = cpack("RPM");
      const q = run("rpm", ["-qp", "--nosignature", "--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{LICENSE}", rpm]);
      assert.equal(q.trim(), "ostrelai 2.0.3 1 Proprietary");
      const listed = run("rpm", ["-qlp", "--nosignature", rpm]);
      for (const f of expectedFiles) assert.ok(listed.includes(`/${f}`), `the RPM lacks ${f}`);
    });
  } else {
    console.log("skip the RPM: rpmbuild does not work here");
  }
} finally {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
  rmSync(scratch, { recursive: true, force: true });
}

const failed = results.filter(([, ok]) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
