// `make package` in a test of its own: cpack builds the Debian packages (and the RPM where
// rpmbuild works) from this build tree into a scratch folder; the packages' fields and
// files are read back, lintian checks both, they are unpacked into a scratch root with
// dpkg -x, and the AppStream entry, the desktop entry and the manual pages are read from there.
// The package stays at <build>/package-test/ for the tests that start it (package_start.mjs)
// and install it (the update installer's test); this one opens no window.
//   node package_test.mjs <build dir>
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import {
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  readSync,
  rmSync,
  statSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const buildDir = resolve(process.argv[2]);
const scratch = mkdtempSync(join(tmpdir(), "ostrel-package-"));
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
// Output and status of a checker that may fail (lintian, appstreamcli, desktop-file-validate).
const check_run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 64 << 20 });
  assert.ok(!r.error, `${cmd} cannot run (scripts/setup installs it): ${r.error}`);
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
};
const has = (cmd) => {
  try {
    execFileSync(cmd, ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};

// The packages cpack made for a generator, by file name.
function cpack(generator) {
  const out = join(scratch, generator.toLowerCase());
  run("cpack", ["-G", generator, "-B", out, "--config", join(buildDir, "CPackConfig.cmake")], { cwd: buildDir });
  return readdirSync(out).map((n) => join(out, n));
}

const expectedFiles = [
  "usr/bin/ostrelai",
  "usr/bin/ostrel-cred-mcp",
  "usr/lib/ostrelai/runtime/brindlex/linux/brindlex",
  "usr/lib/ostrelai/runtime/node/linux/node",
  "usr/lib/ostrelai/runtime/ostrel-chrome/src/cli.js",
  "usr/share/applications/com.quennet.ostrelai.desktop",
  "usr/share/metainfo/com.quennet.ostrelai.metainfo.xml",
  "usr/share/man/man1/ostrelai.1.gz",
  "usr/share/man/man1/ostrel-cred-mcp.1.gz",
  "usr/share/icons/hicolor/32x32/apps/ostrelai.png",
  "usr/share/icons/hicolor/128x128/apps/ostrelai.png",
  "usr/share/icons/hicolor/256x256/apps/ostrelai.png",
  "usr/share/ostrelai/icons/32x32.png",
  "usr/share/ostrelai/icons/128x128.png",
  "usr/share/ostrelai/icons/128x128@2x.png",
  "usr/share/ostrelai/icons/icon.icns",
  "usr/share/ostrelai/icons/icon.ico",
  "usr/share/doc/ostrelai/copyright",
  "usr/share/doc/ostrelai/changelog.gz",
];
// The user's package: the programs and their runtime folder, without debug info.
const maxPackageBytes = 40_000_000;
const isElf = (file) => {
  const head = Buffer.alloc(4);
  const fd = openSync(file, "r");
  try {
    readSync(fd, head, 0, 4, 0);
  } finally {
    closeSync(fd);
  }
  return head.toString("latin1") === "\x7fELF";
};
const buildId = (file) => run("readelf", ["-n", file]).match(/Build ID: ([0-9a-f]+)/)[1];
function walk(dir, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (e.isFile()) out.push(p);
  }
  return out;
}

try {
  let deb;
  let dbgsym;
  await check("cpack makes the Debian package with the package identity, at most 40 MB", async () => {
    const made = cpack("DEB");
    deb = made.find((f) => f.endsWith("/ostrelai_2.0.3_amd64.deb"));
    assert.ok(deb, `cpack made no ostrelai_2.0.3_amd64.deb: ${made}`);
    dbgsym = made.find((f) => f.endsWith("/ostrelai-dbgsym_2.0.3_amd64.ddeb"));
    const field = (name) => run("dpkg-deb", ["-f", deb, name]).trim();
    assert.equal(field("Package"), "ostrelai");
    assert.equal(field("Version"), "2.0.3");
    assert.equal(field("Architecture"), "amd64");
    assert.match(field("Maintainer"), /^.+ <[^@>]+@[^>]+>$/);
    // A synopsis, then a long description of its own that does not repeat it.
    const [synopsis, ...long] = field("Description").split("\n");
    assert.equal(synopsis, "workbench for locally run AI agents");
    assert.ok(long.length > 2 && !long.some((l) => l.trim() === synopsis), field("Description"));
    assert.match(long.join("\n"), /OstrelAI 桌面客户端 —— 本地 AI 智能体工作台/);
    assert.match(field("Depends"), /libwebkit2gtk-4\.1/, "the shared libraries' packages are its dependencies");
    const listed = run("dpkg-deb", ["-c", deb]);
    for (const f of expectedFiles) assert.ok(listed.includes(`./${f}`), `the package lacks ${f}`);
    assert.doesNotMatch(listed, /\.\/usr\/lib\/debug\//, "debug info belongs in ostrelai-dbgsym");
    const size = statSync(deb).size;
    assert.ok(size <= maxPackageBytes, `the package is ${size} bytes`);
    mkdirSync(join(buildDir, "package-test"), { recursive: true });
    copyFileSync(deb, join(buildDir, "package-test", "ostrelai.deb"));
  });

  await check("lintian finds no error and no warning in the packages", async () => {
    const packages = [deb, dbgsym].filter(Boolean);
    const r = check_run("lintian", ["--fail-on", "error,warning", "--tag-display-limit", "0", ...packages]);
    assert.equal(r.status, 0, r.out);
    assert.doesNotMatch(r.out, /^[EW]: /m, r.out);
  });

  const root = join(scratch, "root");
  await check("the unpacked package holds the licence, the desktop entry and the five icons", async () => {
    run("dpkg", ["-x", deb, root]);
    assert.match(readFileSync(join(root, "usr/share/doc/ostrelai/copyright"), "utf8"), /^License: Proprietary$/m);
    const desktopFile = join(root, "usr/share/applications/com.quennet.ostrelai.desktop");
    const desktop = readFileSync(desktopFile, "utf8");
    for (const line of ["[Desktop Entry]", "Type=Application", "Exec=ostrelai", "Icon=ostrelai"]) {
      assert.ok(desktop.split("\n").includes(line), `desktop entry lacks ${line}`);
    }
    // Hints count too: a second main category is one.
    const validated = check_run("desktop-file-validate", [desktopFile]);
    assert.equal(validated.status, 0, validated.out);
    assert.equal(validated.out.trim(), "", validated.out);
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

  await check("the AppStream entry validates and names the desktop entry and release 2.0.3", async () => {
    const file = join(root, "usr/share/metainfo/com.quennet.ostrelai.metainfo.xml");
    const validated = check_run("appstreamcli", ["validate", "--no-net", file]);
    assert.equal(validated.status, 0, validated.out);
    const xml = readFileSync(file, "utf8");
    assert.match(xml, /<launchable type="desktop-id">com\.quennet\.ostrelai\.desktop<\/launchable>/);
    assert.match(xml, /<release version="2\.0\.3"/);
    assert.match(xml, /<caption>[^<]+<\/caption>/);
  });

  await check("man reads both manual pages from the unpacked package", async () => {
    for (const name of ["ostrelai", "ostrel-cred-mcp"]) {
      const page = join(root, "usr/share/man/man1", `${name}.1.gz`);
      const r = spawnSync("man", ["--warnings", "-l", page], {
        encoding: "utf8",
        env: { ...process.env, MANPAGER: "cat", PAGER: "cat", MANWIDTH: "80", LC_ALL: "C.UTF-8" },
      });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stderr, "", `man warns about ${name}(1)`);
      assert.match(r.stdout, new RegExp(`^NAME\\n\\s+${name}\\s+- `, "m"), r.stdout.slice(0, 400));
      for (const section of ["SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES"]) {
        assert.match(r.stdout, new RegExp(`^${section}$`, "m"), `${name}(1) has no ${section}`);
      }
    }
  });

  // In a build with debug info the package carries every ELF file stripped; their debug
  // info is in ostrelai-dbgsym under /usr/lib/debug/.build-id, where gdb finds it by the
  // program's build ID (with the programs' .dwp beside it in a split-DWARF build).
  const sections = (file) => run("readelf", ["-SW", file], { stdio: ["ignore", "pipe", "pipe"] });
  if (/ \.debug_line /.test(sections(join(buildDir, "ostrelai")))) {
    await check("the debug info is in ostrelai-dbgsym, under /usr/lib/debug/.build-id", async () => {
      assert.ok(dbgsym, "cpack made no ostrelai-dbgsym package");
      const field = (name) => run("dpkg-deb", ["-f", dbgsym, name]).trim();
      assert.equal(field("Package"), "ostrelai-dbgsym");
      assert.equal(field("Section"), "debug");
      assert.equal(field("Depends"), "ostrelai (= 2.0.3)");
      const elves = walk(root).filter(isElf);
      assert.ok(elves.length >= 5, `only ${elves.length} ELF files in the package`);
      for (const file of elves) assert.doesNotMatch(sections(file), / \.debug_/, `${file} still carries debug info`);
      run("dpkg", ["-x", dbgsym, root]);
      for (const file of elves) {
        const id = buildId(file);
        const debug = join(root, "usr/lib/debug/.build-id", id.slice(0, 2), `${id.slice(2)}.debug`);
        assert.ok(existsSync(debug), `no debug file for ${file}`);
        assert.match(sections(debug), / \.debug_line /, `${debug} has no line table`);
      }
      // A split-DWARF build: the rest of the programs' debug info is packed beside their .debug.
      if (existsSync(join(buildDir, "src/CMakeFiles/ostrelai.dir/main.cpp.dwo"))) {
        for (const name of ["ostrelai", "ostrel-cred-mcp"]) {
          const id = buildId(join(root, "usr/bin", name));
          assert.ok(existsSync(join(root, "usr/lib/debug/.build-id", id.slice(0, 2), `${name}.dwp`)), `no ${name}.dwp`);
        }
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

  if (has("rpmbuild")) {
    let rpm;
    let debuginfo;
    const rpmRoot = join(scratch, "rpm-root");
    const unpackRpm = (file) => {
      mkdirSync(rpmRoot, { recursive: true });
      execFileSync("sh", ["-c", 'rpm2cpio "$1" | cpio -idm --quiet', "sh", file], { cwd: rpmRoot });
    };
    await check("cpack makes the RPM: release 1, licence Proprietary, the same files, at most 40 MB", async () => {
      const made = cpack("RPM");
      rpm = made.find((f) => f.endsWith("/ostrelai-2.0.3-1.x86_64.rpm"));
      assert.ok(rpm, `cpack made no ostrelai-2.0.3-1.x86_64.rpm: ${made}`);
      debuginfo = made.find((f) => f.endsWith("/ostrelai-debuginfo-2.0.3-1.x86_64.rpm"));
      const q = run("rpm", ["-qp", "--nosignature", "--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{LICENSE}", rpm]);
      assert.equal(q.trim(), "ostrelai 2.0.3 1 Proprietary");
      const listed = run("rpm", ["-qlp", "--nosignature", rpm]);
      for (const f of expectedFiles) assert.ok(listed.includes(`/${f}`), `the RPM lacks ${f}`);
      assert.doesNotMatch(listed, /^\/usr\/lib\/debug\//m, "debug info belongs in ostrelai-debuginfo");
      const size = statSync(rpm).size;
      assert.ok(size <= maxPackageBytes, `the RPM is ${size} bytes`);
    });

    if (has("rpmlint")) {
      await check("rpmlint finds no error and no warning in the RPMs", async () => {
        const packages = [rpm, debuginfo].filter(Boolean);
        const rc = fileURLToPath(new URL("../../packaging/ostrelai.rpmlintrc", import.meta.url));
        const r = check_run("rpmlint", ["-r", rc, ...packages]);
        assert.equal(r.status, 0, r.out);
        assert.doesNotMatch(r.out, /: [EW]: /, r.out);
      });
    } else {
      console.log("skip rpmlint: it is not installed here");
    }

    // The RPM as the Debian package: every ELF file stripped, its debug info in
    // ostrelai-debuginfo under /usr/lib/debug/.build-id, the programs' .dwp beside it.
    if (/ \.debug_line /.test(sections(join(buildDir, "ostrelai")))) {
      await check("the RPM's debug info is in ostrelai-debuginfo, under /usr/lib/debug/.build-id", async () => {
        assert.ok(debuginfo, "cpack made no ostrelai-debuginfo RPM");
        const q = run("rpm", ["-qp", "--nosignature", "--queryformat", "%{NAME} %{VERSION} %{RELEASE}", debuginfo]);
        assert.equal(q.trim(), "ostrelai-debuginfo 2.0.3 1");
        const requires = run("rpm", ["-qp", "--nosignature", "--requires", debuginfo]);
        assert.match(requires, /^ostrelai = 2\.0\.3-1$/m, requires);
        unpackRpm(rpm);
        const elves = walk(rpmRoot).filter(isElf);
        assert.ok(elves.length >= 5, `only ${elves.length} ELF files in the RPM`);
        for (const file of elves) {
          const held = sections(file);
          assert.doesNotMatch(held, / \.debug_/, `${file} still carries debug info`);
          assert.doesNotMatch(held, / \.symtab /, `${file} still carries its symbol table`);
        }
        unpackRpm(debuginfo);
        for (const file of elves) {
          const id = buildId(file);
          const debug = join(rpmRoot, "usr/lib/debug/.build-id", id.slice(0, 2), `${id.slice(2)}.debug`);
          assert.ok(existsSync(debug), `no debug file for ${file}`);
          assert.match(sections(debug), / \.debug_line /, `${debug} has no line table`);
        }
        if (existsSync(join(buildDir, "src/CMakeFiles/ostrelai.dir/main.cpp.dwo"))) {
          for (const name of ["ostrelai", "ostrel-cred-mcp"]) {
            const id = buildId(join(rpmRoot, "usr/bin", name));
            const dwp = join(rpmRoot, "usr/lib/debug/.build-id", id.slice(0, 2), `${name}.dwp`);
            assert.ok(existsSync(dwp), `no ${name}.dwp`);
          }
        }
        if (!has("gdb")) return;
        const gdb = run("gdb", ["-nx", "-batch", "-ex", `set sysroot ${rpmRoot}`, "-ex",
                                `set debug-file-directory ${rpmRoot}/usr/lib/debug`, "-ex",
                                `file ${rpmRoot}/usr/bin/ostrelai`, "-ex", "info line main"],
                        { stdio: ["ignore", "pipe", "pipe"] });
        assert.match(gdb, /Line \d+ of "[^"]*main\.cpp"/, gdb);
      });
    }
  } else {
    console.log("skip the RPM: rpmbuild does not work here");
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}

const failed = results.filter(([, ok]) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
