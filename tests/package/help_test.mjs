// `--help` of both programs: it prints the usage and ends at once, with no display, no
// window and nothing written to the home folder (a running instance never sees it), and it
// names what the manual page names: the same options, speech commands and environment
// variables. The speech commands are read from the program itself (voice-help).
//   node help_test.mjs <ostrelai> <ostrel-cred-mcp> <folder of the manual pages>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [desktop, credMcp, manDir] = process.argv.slice(2).map((p) => resolve(p));
const scratch = mkdtempSync(join(tmpdir(), "ostrel-help-"));
let failed = 0;

function run(program, args, home) {
  const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, "data"), NO_COLOR: "1" };
  return spawnSync(program, args, { env, encoding: "utf8", input: "", timeout: 60000 });
}

// The manual page as roff source: its option, command and variable names, de-escaped.
function manNames(file) {
  const text = readFileSync(file, "utf8").replace(/\\-/g, "-").replace(/\\f[BIRP]/g, "");
  return new Set(text.match(/(?<![\w-])(?:--?[a-z][\w-]*|(?:voice|tts)-[a-z-]+|[A-Z][A-Z0-9]*_[A-Z0-9_]+)/g));
}

const speechWords = (() => {
  const home = mkdtempSync(join(scratch, "home-"));
  const r = run(desktop, ["voice-help"], home);
  assert.equal(r.status, 0, r.stderr);
  const words = new Set([...r.stdout.matchAll(/ostrelAI ((?:voice|tts)-[a-z-]+)/g)].map((m) => m[1]));
  assert.ok(words.size > 1, `voice-help names no command:\n${r.stdout}`);
  words.add("voice-help");
  return words;
})();

const cases = [
  {
    program: desktop,
    page: "ostrelai.1",
    args: [["--help"], ["-h"], ["--smoke-test=1", "--help"]],
    names: [
      "--smoke-test=",
      "--automation",
      "--help",
      "--json",
      ...speechWords,
      "PINDLE_API",
      "OSTRELAI_MINIMAX_API_ROOT",
      "OSTRELAI_PREVIEW_BASE",
      "OSTRELAI_SPEECH_CATALOGUE",
      "MINIMAX_API_KEY",
      "DASHSCOPE_API_KEY",
      "TAVILY_API_KEY",
      "DEEPSEEK_API_KEY",
    ],
  },
  {
    program: credMcp,
    page: "ostrel-cred-mcp.1",
    args: [["--help"], ["-h"], ["--get", "--host", "example.org", "--help"]],
    names: [
      "--get",
      "--host",
      "--username",
      "--data-dir",
      "--requests-dir",
      "--help",
      "OSTRELAI_DATA_DIR",
      "XDG_DATA_HOME",
      "OSTRELAI_CRED_REQUESTS_DIR",
      "OSTRELAI_CONFIG_DIR",
    ],
  },
];

for (const { program, page, args, names } of cases) {
  const pageNames = manNames(join(manDir, page));
  for (const a of args) {
    const name = `${page.replace(/\.1$/, "")} ${a.join(" ")}`;
    try {
      const home = mkdtempSync(join(scratch, "home-"));
      const r = run(program, a, home);
      assert.equal(r.status, 0, `exit ${r.status} ${r.signal ?? ""} ${r.error ?? ""}\n${r.stderr}`);
      assert.equal(r.stderr, "", "help writes nothing to standard error");
      assert.match(r.stdout, /^Usage: /);
      assert.deepEqual(readdirSync(home), [], "help touched the home folder");
      for (const n of names) {
        assert.ok(r.stdout.includes(n), `--help does not name ${n}`);
        assert.ok(pageNames.has(n.replace(/=$/, "")) || pageNames.has(n), `${page} does not name ${n}`);
      }
      console.log(`ok   ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n     ${e.stack ?? e}`);
    }
  }
}
rmSync(scratch, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
