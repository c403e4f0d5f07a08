// Command-line runs of the stand-in: argv → stdout, stderr, exit status, config effect.
#include "stand_ins/harness.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace standin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Works on its own copy of s, so shared text such as kBase can be passed in and stays unchanged.
// from must not be empty: find("") matches at any position, so the loop would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the text just inserted, so a replacement that contains from is not
  // replaced again. Turning "a" into "aa" in "aba" hits index 0, resumes at 2, hits index 3 and
  // stops with "aabaa".
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// "" skips the check, "~x" means "contains x", "^x" means "starts with x", else exact.
void expect_text(const std::string& what, const std::string& actual, const std::string& expected) {
  // Because an empty expectation is skipped, a table row cannot demand that a stream stays empty.
  // set_same_value_writes_nothing passes with any stdout at all, for example. A test that needs
  // proof of silence has to compare directly, as ScenarioFileWinsOverTheVariable does. This return
  // also makes reading expected[0] below meaningful.
  if (expected.empty()) return;
  // The first character picks the match, so exact text that itself begins with ~ or ^ cannot be
  // written as an expectation. A lone "~" would match anything, since every string contains the
  // empty one.
  if (expected[0] == '~')
    EXPECT_THAT(actual, HasSubstr(expected.substr(1))) << what;
  else if (expected[0] == '^')
    EXPECT_THAT(actual, StartsWith(expected.substr(1))) << what;
  else
    EXPECT_EQ(actual, expected) << what;
}

// Must stay defined above kCases: the table builds strings from this one during static
// initialisation, which runs in order of definition within a source file. The text ends with a
// newline, so a tail that starts with "\n" leaves one blank line before the next table. Rows
// compare whole files against it, so a change here moves many expectations: status_healthy counts
// one agent and no providers, and the port insertion row relies on host being the last key of
// [gateway].
const std::string kBase = R"(schema_version = 3

# kept by every edit
[gateway]
host = "127.0.0.1"

[agents.ostrel]
model_provider = "minimax.ostrel"

[agents.ostrel.identity]
format = "harrowen"

[risk_profiles.alpha]
level = "full"

[[mcp.servers]]
name = "tickets"
transport = "stdio"
command = "/opt/node"
args = ["/opt/tickets.js"]

[channels.email.mail_1]
imap_host = "imap.example.org"
)";

// One row of the command-line table. Rows are filled by position, so reordering or inserting a
// field shifts the meaning of the values after it. {C} stands for the config directory, which is
// not known when the table is built; Run fills it in for args, env values, out and err, but not
// for config or after.
struct CliCase {
  // Becomes the last part of the test name, so it has to be unique in the table and may hold only
  // letters, digits and underscores, as GoogleTest requires of parameter names.
  const char* name;
  // Since "" means that nothing is written, a row cannot describe a config.toml that exists but
  // has no content.
  std::string config;  // initial config.toml; "" means no file
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit;
  std::string out;
  std::string err;
  // Values with none of these markers go through expect_text: plain text must equal the whole
  // file, "^x" checks how it starts, and "" leaves the file unchecked. "!agents.ostrel" proves
  // that both [agents.ostrel] and [agents.ostrel.identity] are gone, because the substring occurs
  // in both headers.
  std::string after;  // config.toml afterwards: "=" unchanged, "-" still missing, "~x" contains, "!x" lacks
};

// GoogleTest finds this overload through the namespace of CliCase, so it has to live beside the
// struct. Without it a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTable : public ::testing::TestWithParam<CliCase> {};

// Runs one row from start to end: lay out the config file, put real paths into the arguments, run
// the command once, then compare exit status, both streams and the file left behind. The checks
// are EXPECT rather than ASSERT, so one failing run reports all its differences together.
TEST_P(CliTable, Run) {
  const CliCase& c = GetParam();
  fs::path dir = ostrel::test::test_root() / "config";
  fs::create_directories(dir);
  // Nothing here removes an older config.toml. Rows that start with "" and end with "-" therefore
  // depend on test_root() giving a directory that does not hold one yet.
  if (!c.config.empty()) ostrel::test::write_text(dir / "config.toml", c.config);
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(replace_all(a, "{C}", dir.string()));
  std::map<std::string, std::string> env;
  // Only values are expanded, not variable names. config_dir_from_environment relies on this: it
  // passes {C} through BRINDLEX_CONFIG_DIR in place of the --config-dir option.
  for (const auto& [k, v] : c.env) env[k] = replace_all(v, "{C}", dir.string());
  RunResult r = run(args, env);
  // Both streams are added to the message because a wrong exit status is usually explained by what
  // the command printed.
  EXPECT_EQ(r.exit_code, c.exit) << "stdout: " << r.out << "\nstderr: " << r.err;
  expect_text("stdout", r.out, replace_all(c.out, "{C}", dir.string()));
  expect_text("stderr", r.err, replace_all(c.err, "{C}", dir.string()));
  // A missing file is turned into a marker text, so all the comparisons below can work on plain
  // strings and a failure shows "<missing>" instead of a read error.
  std::string after = fs::exists(dir / "config.toml") ? ostrel::test::read_text(dir / "config.toml") : "<missing>";
  // The one-character markers have to be tested before expect_text sees them, since it would take
  // "=" or "-" as the exact content of the file. For a row without an initial file, "=" means the
  // same as "-": the file must still be absent.
  if (c.after == "=")
    EXPECT_EQ(after, c.config.empty() ? "<missing>" : c.config);
  else if (c.after == "-")
    EXPECT_EQ(after, "<missing>");
  else if (!c.after.empty() && c.after[0] == '!')
    EXPECT_THAT(after, Not(HasSubstr(c.after.substr(1))));
  else
    expect_text("config.toml", after, c.after);
}

// Appends tables to kBase for rows that need more than the common config. The tail should begin
// with "\n" to keep the blank line between tables.
std::string with_base(const std::string& tail) { return kBase + tail; }

// Expected files are derived from kBase instead of being typed out, so a row shows just its own
// edit and still checks that comments and order survive. rename_headers_only needs two
// replacements: "[agents.ostrel]" ends in a bracket and so does not match
// "[agents.ostrel.identity]", while model_provider = "minimax.ostrel" must stay as it is. In
// provider_delete_with_subtables the table and its extra subtable go, but the blank line before
// them stays, hence kBase + "\n". Usage errors expect exit 2, refused keys, aliases and malformed
// files exit 1.
const CliCase kCases[] = {
    {"version", "", {"--version"}, {}, 0, "brindlex 0.8.7\n", "", "-"},
    {"version_text_from_scenario",
     "",
     {"--version"},
     {{"BRINDLEX_STANDIN_SCENARIO", "version=brindlex v0.8.7 (build abc)"}},
     0,
     "brindlex v0.8.7 (build abc)\n",
     "",
     "-"},
    {"version_on_stderr_only",
     "",
     {"--version"},
     {{"BRINDLEX_STANDIN_SCENARIO", "version=stderr:0.8.9"}},
     0,
     "",
     "0.8.9\n",
     "-"},
    {"version_exit3",
     "",
     {"--version"},
     {{"BRINDLEX_STANDIN_SCENARIO", R"({"version":"exit3:0.8.10-beta+1"})"}},
     3,
     "0.8.10-beta+1\n",
     "",
     "-"},
    {"help_is_usage",
     "",
     {"--help"},
     {},
     2,
     "",
     "^Usage: brindlex <daemon|config|agents|providers|channels|gateway|status>",
     "-"},
    {"unknown_subcommand", "", {"frobnicate", "--config-dir", "{C}"}, {}, 2, "", "^Usage: brindlex <daemon|", "-"},
    {"no_config_dir", "", {"agents", "list"}, {}, 2, "", "Usage: brindlex <sub-command> … --config-dir <dir>\n", "-"},
    {"config_dir_from_environment",
     kBase,
     {"agents", "list"},
     {{"BRINDLEX_CONFIG_DIR", "{C}"}},
     0,
     "ostrel\n",
     "",
     "="},

    // config set: layout
    {"set_creates_file_with_schema_first",
     "",
     {"config", "set", "--config-dir", "{C}", "gateway.port", "40123", "--no-interactive", "--json"},
     {},
     0,
     "{\"ok\":true,\"key\":\"gateway.port\",\"value\":40123}\n",
     "",
     "schema_version = 3\n\n[gateway]\nport = 40123\n"},
    {"set_inserts_after_last_key_of_block",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.port", "+40124", "--json"},
     {},
     0,
     "~\"value\":40124",
     "",
     replace_all(kBase, "host = \"127.0.0.1\"\n", "host = \"127.0.0.1\"\nport = 40124\n")},
    {"set_replaces_line_in_place",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.host", "localhost", "--json"},
     {},
     0,
     "~\"value\":\"localhost\"",
     "",
     replace_all(kBase, "host = \"127.0.0.1\"", "host = \"localhost\"")},
    {"set_same_value_writes_nothing",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.host", "\"127.0.0.1\"", "--json"},
     {},
     0,
     "",
     "",
     "="},
    {"set_creates_parent_table_at_end",
     kBase,
     {"config", "set", "--config-dir", "{C}", "agents.writer.model_provider", "minimax.ostrel"},
     {},
     0,
     "",
     "",
     kBase + "\n[agents.writer]\nmodel_provider = \"minimax.ostrel\"\n"},
    {"set_float_shortest_form",
     kBase,
     {"config", "set", "--config-dir", "{C}", "runtime_profiles.default.context_compact_ratio", "0.80", "--json"},
     {},
     0,
     "~\"value\":0.8}",
     "",
     "~[runtime_profiles.default]\ncontext_compact_ratio = 0.8\n"},
    {"set_array_with_blanks",
     kBase,
     {"config", "set", "--config-dir", "{C}", "risk_profiles.alpha.shell_env_passthrough",
      "[\"HOME\", \"DASHSCOPE_API_KEY\"]", "--json"},
     {},
     0,
     "~\"value\":[\"HOME\",\"DASHSCOPE_API_KEY\"]",
     "",
     "~shell_env_passthrough = [\"HOME\", \"DASHSCOPE_API_KEY\"]\n"},
    {"set_fallback_json_and_bare_word",
     kBase,
     {"config", "set", "--config-dir", "{C}", "cost.limits", "{\"daily\":5}", "--json"},
     {},
     0,
     "~\"value\":{\"daily\":5}",
     "",
     "~[cost]\nlimits = { daily = 5 }\n"},
    {"set_typed_integer_refuses_text",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.port", "abc"},
     {},
     1,
     "",
     "Error: invalid value for gateway.port: expected integer\n",
     "="},
    {"set_typed_boolean_refuses_text",
     kBase,
     {"config", "set", "--config-dir", "{C}", "agents.ostrel.enabled", "yes"},
     {},
     1,
     "",
     "Error: invalid value for agents.ostrel.enabled: expected boolean\n",
     "="},
    {"set_unknown_top_level",
     kBase,
     {"config", "set", "--config-dir", "{C}", "nosuch.key", "1"},
     {},
     1,
     "",
     "Error: Unknown property 'nosuch.key'\n",
     "="},
    {"set_unknown_family",
     kBase,
     {"config", "set", "--config-dir", "{C}", "providers.models.acme.x.uri", "http://x"},
     {},
     1,
     "",
     "^Error: Unknown property 'providers.models.acme' (map-keyed section; known families: minimax,",
     "="},
    {"set_quoted_segment_refused",
     kBase,
     {"config", "set", "--config-dir", "{C}", "agents.\"a\".x", "1"},
     {},
     1,
     "",
     "Error: invalid key 'agents.\"a\".x'\n",
     "="},
    {"set_into_inline_table_refused",
     with_base("\n[cost]\nlimits = { daily = 5 }\n"),
     {"config", "set", "--config-dir", "{C}", "cost.limits.weekly", "9"},
     {},
     1,
     "",
     "^Error: edit would make config.toml malformed: ",
     "="},
    {"set_empty_secret",
     kBase,
     {"config", "set", "--config-dir", "{C}", "channels.email.mail_1.password", "", "--json"},
     {},
     0,
     "{\"ok\":true,\"key\":\"channels.email.mail_1.password\",\"populated\":false}\n",
     "",
     "~imap_host = \"imap.example.org\"\npassword = \"\"\n"},

    // config get
    {"get_value",
     kBase,
     {"config", "get", "--config-dir", "{C}", "gateway.host", "--json"},
     {},
     0,
     "{\"key\":\"gateway.host\",\"value\":\"127.0.0.1\"}\n",
     "",
     "="},
    {"get_table",
     kBase,
     {"config", "get", "--config-dir", "{C}", "agents.ostrel", "--json"},
     {},
     0,
     "{\"key\":\"agents.ostrel\",\"value\":{\"identity\":{\"format\":\"harrowen\"},\"model_provider\":\"minimax.ostrel\"}}\n",
     "",
     "="},
    {"get_top_level_table",
     kBase,
     {"config", "get", "--config-dir", "{C}", "agents", "--json"},
     {},
     0,
     "{\"key\":\"agents\",\"value\":{\"ostrel\":{\"identity\":{\"format\":\"harrowen\"},\"model_provider\":\"minimax.ostrel\"}}}\n",
     "",
     "="},
    {"get_missing_table",
     kBase,
     {"config", "get", "--config-dir", "{C}", "providers.models", "--json"},
     {},
     1,
     "{\"code\":\"path_not_found\",\"key\":\"providers.models\",\"message\":\"no such key: providers.models\"}\n",
     "",
     "="},
    {"get_array_of_tables",
     kBase,
     {"config", "get", "--config-dir", "{C}", "mcp.servers", "--json"},
     {},
     0,
     "{\"key\":\"mcp.servers\",\"value\":[{\"args\":[\"/opt/tickets.js\"],\"command\":\"/opt/node\",\"name\":\"tickets\",\"transport\":\"stdio\"}]}\n",
     "",
     "="},
    {"get_missing",
     kBase,
     {"config", "get", "--config-dir", "{C}", "agents.nobody.risk_profile", "--json"},
     {},
     1,
     "{\"code\":\"path_not_found\",\"key\":\"agents.nobody.risk_profile\",\"message\":\"no such key: agents.nobody.risk_profile\"}\n",
     "",
     "="},
    {"get_missing_file",
     "",
     {"config", "get", "--config-dir", "{C}", "gateway.port", "--json"},
     {},
     1,
     "~\"code\":\"path_not_found\"",
     "",
     "-"},
    {"get_secret_absent_in_existing_table",
     kBase,
     {"config", "get", "--config-dir", "{C}", "channels.email.mail_1.password", "--json"},
     {},
     0,
     "{\"key\":\"channels.email.mail_1.password\",\"populated\":false}\n",
     "",
     "="},
    {"get_malformed",
     "schema_version = 3\n[gateway\n",
     {"config", "get", "--config-dir", "{C}", "gateway.port", "--json"},
     {},
     1,
     "",
     "^Error: config.toml is malformed: ",
     "="},

    // config init, migrate, patch
    {"init_appends_header",
     kBase,
     {"config", "init", "--config-dir", "{C}", "risk_profiles.beta", "--json"},
     {},
     0,
     "{\"ok\":true,\"table\":\"risk_profiles.beta\",\"created\":true}\n",
     "",
     kBase + "\n[risk_profiles.beta]\n"},
    {"init_existing_table",
     kBase,
     {"config", "init", "--config-dir", "{C}", "agents.ostrel", "--json"},
     {},
     0,
     "{\"ok\":true,\"table\":\"agents.ostrel\",\"created\":false}\n",
     "",
     "="},
    {"init_provider_needs_four_parts",
     kBase,
     {"config", "init", "--config-dir", "{C}", "providers.models.minimax", "--json"},
     {},
     1,
     "",
     "~Unknown property 'providers.models.minimax'",
     "="},
    {"migrate_current",
     kBase,
     {"config", "migrate", "--config-dir", "{C}"},
     {},
     0,
     "config.toml is at schema_version 3 (no changes)\n",
     "",
     "="},
    {"migrate_older",
     "schema_version = 2\n\n[gateway]\nport = 1\n",
     {"config", "migrate", "--config-dir", "{C}"},
     {},
     0,
     "migrated config.toml from schema_version 2 to 3\n",
     "",
     "schema_version = 3\n\n[gateway]\nport = 1\n"},
    {"migrate_unparsable",
     "schema_version = \n",
     {"config", "migrate", "--config-dir", "{C}"},
     {},
     1,
     "",
     "^Error: cannot parse config.toml: ",
     "="},
    {"migrate_failure_switch",
     kBase,
     {"config", "migrate", "--config-dir", "{C}"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.migrate=fail"}},
     1,
     "",
     "Error: stand-in: migrate failed\n",
     "="},

    // status
    {"status_healthy",
     kBase,
     {"status", "--config-dir", "{C}"},
     {},
     0,
     "brindlex 0.8.7\nconfig: {C}/config.toml (schema_version 3, ok)\nagents: 1 (ostrel)\nproviders: 0\ndaemon: stopped\n",
     "",
     "="},
    {"status_missing", "", {"status", "--config-dir", "{C}"}, {}, 0, "~config: {C}/config.toml (missing)\n", "", "-"},
    {"status_malformed", "[x\n", {"status", "--config-dir", "{C}"}, {}, 1, "~is malformed: ", "", "="},
    {"status_switch_malformed_on_stderr",
     kBase,
     {"status", "--config-dir", "{C}"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.status=malformed"}},
     1,
     "",
     "~malformed",
     "="},

    // agents
    {"list_sorted_by_bytes",
     "schema_version = 3\n[agents.zeta]\n[agents.alpha]\n[agents.b_2]\n",
     {"agents", "list", "--config-dir", "{C}"},
     {},
     0,
     "alpha\nb_2\nzeta\n",
     "",
     "="},
    {"list_banner_switch",
     kBase,
     {"agents", "list", "--config-dir", "{C}"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.agents-list=banner"}},
     0,
     "Configured agents (1):\n  ALIAS    PROVIDER\nostrel\n",
     "",
     "="},
    {"create_invalid_alias",
     kBase,
     {"agents", "create", "--config-dir", "{C}", "Bad-Name"},
     {},
     1,
     "",
     "Error: invalid alias 'Bad-Name'\n",
     "="},
    {"create_existing",
     kBase,
     {"agents", "create", "--config-dir", "{C}", "ostrel"},
     {},
     1,
     "",
     "Error: agent 'ostrel' already exists\n",
     "="},
    {"create_refused_when_held",
     kBase,
     {"agents", "create", "--config-dir", "{C}", "writer"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.lifecycle=held"}},
     1,
     "",
     "~lifecycle is already owned by pid",
     "="},
    {"rename_unknown",
     kBase,
     {"agents", "rename", "--config-dir", "{C}", "nope", "other"},
     {},
     1,
     "",
     "Error: no agent 'nope'\n",
     "="},
    {"rename_onto_existing",
     with_base("\n[agents.writer]\n"),
     {"agents", "rename", "--config-dir", "{C}", "ostrel", "writer"},
     {},
     1,
     "",
     "Error: agent 'writer' already exists\n",
     "="},
    {"rename_headers_only",
     kBase,
     {"agents", "rename", "--config-dir", "{C}", "ostrel", "boss"},
     {},
     0,
     "Renamed agent 'ostrel' → 'boss' (0 sessions moved)\n",
     "",
     replace_all(replace_all(kBase, "[agents.ostrel]", "[agents.boss]"), "[agents.ostrel.identity]",
                 "[agents.boss.identity]")},
    {"delete_needs_yes",
     kBase,
     {"agents", "delete", "--config-dir", "{C}", "ostrel"},
     {},
     2,
     "",
     "Usage: brindlex agents delete <alias> --yes\n",
     "="},
    {"delete_unknown",
     kBase,
     {"agents", "delete", "--config-dir", "{C}", "nope", "--yes"},
     {},
     1,
     "",
     "Error: no agent 'nope'\n",
     "="},
    {"delete_without_folder",
     kBase,
     {"agents", "delete", "--config-dir", "{C}", "ostrel", "--yes"},
     {},
     0,
     "Deleted agent 'ostrel' (no files)\n",
     "",
     "!agents.ostrel"},

    // providers and channels
    {"provider_create",
     kBase,
     {"providers", "create", "--config-dir", "{C}", "models", "deepseek", "main"},
     {},
     0,
     "Created provider models.deepseek.main\n",
     "",
     kBase + "\n[providers.models.deepseek.main]\n"},
    {"provider_create_existing_lenient",
     with_base("\n[providers.models.minimax.ostrel]\n"),
     {"providers", "create", "--config-dir", "{C}", "models", "minimax", "ostrel"},
     {},
     0,
     "Provider models.minimax.ostrel already exists (unchanged)\n",
     "",
     "="},
    {"provider_create_existing_strict",
     with_base("\n[providers.models.minimax.ostrel]\n"),
     {"providers", "create", "--config-dir", "{C}", "models", "minimax", "ostrel"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.providers-create=strict"}},
     1,
     "",
     "Error: provider models.minimax.ostrel already exists\n",
     "="},
    {"provider_unknown_family",
     kBase,
     {"providers", "create", "--config-dir", "{C}", "models", "minimax", "x"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.families=openai,custom"}},
     1,
     "",
     "Error: Unknown property 'providers.models.minimax' (map-keyed section; known families: openai, custom)\n",
     "="},
    {"provider_delete_with_subtables",
     with_base(
         "\n[providers.models.minimax.ostrel]\nmodel = \"m\"\n\n[providers.models.minimax.ostrel.extra]\nx = 1\n"),
     {"providers", "delete", "--config-dir", "{C}", "models", "minimax", "ostrel", "--yes"},
     {},
     0,
     "Deleted provider models.minimax.ostrel\n",
     "",
     kBase + "\n"},
    {"provider_delete_absent",
     kBase,
     {"providers", "delete", "--config-dir", "{C}", "models", "minimax", "none", "--yes"},
     {},
     0,
     "Deleted provider models.minimax.none\n",
     "",
     "="},
    {"channel_delete",
     kBase,
     {"channels", "delete", "--config-dir", "{C}", "email", "mail_1", "--yes"},
     {},
     0,
     "Deleted email channel 'mail_1'\n",
     "",
     "!channels.email"},
    {"channel_delete_missing",
     kBase,
     {"channels", "delete", "--config-dir", "{C}", "email", "other", "--yes"},
     {},
     1,
     "",
     "Error: no email channel 'other'\n",
     "="},

    // gateway and switches
    {"paircode_without_daemon",
     kBase,
     {"gateway", "get-paircode", "--config-dir", "{C}", "--port", "9", "--new", "--json"},
     {},
     1,
     "",
     "Error: failed to connect to gateway at 127.0.0.1:9: connection refused\n",
     "="},
    {"paircode_refused_switch",
     kBase,
     {"gateway", "get-paircode", "--config-dir", "{C}", "--port", "9", "--new", "--json"},
     {{"BRINDLEX_STANDIN_SCENARIO", "pair.paircode=refused"}},
     1,
     "",
     "Error: Connection refused (os error 111)\n",
     "="},
    {"paircode_fail_switch",
     kBase,
     {"gateway", "get-paircode", "--config-dir", "{C}", "--port", "9", "--new", "--json"},
     {{"BRINDLEX_STANDIN_SCENARIO", "pair.paircode=fail"}},
     3,
     "",
     "Error: internal\n",
     "="},
    {"injected_failure",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.port", "1"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.fail=config set"}},
     2,
     "",
     "Error: stand-in: injected failure in config set\n",
     "="},
    {"complaint_with_exit_0",
     kBase,
     {"agents", "list", "--config-dir", "{C}"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.complain=*:usage-indented"}},
     0,
     "  Usage: stand-in complaint\n",
     "",
     "="},
    {"fail_key",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.port", "5"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.fail-key=a.b,gateway.port"}},
     1,
     "",
     "Error: stand-in: refusing gateway.port\n",
     "="},
    {"held_all_refuses_config_set",
     kBase,
     {"config", "set", "--config-dir", "{C}", "gateway.port", "5"},
     {{"BRINDLEX_STANDIN_SCENARIO", "cli.lifecycle=held-all"}},
     1,
     "",
     "~lifecycle is already owned",
     "="},
};

// Names each instance after its row, giving Runs/CliTable.Run/get_value, for instance. Without the
// generator the rows would be numbered, and adding one in the middle would rename all the later
// ones.
INSTANTIATE_TEST_SUITE_P(Runs, CliTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// Fixture for tests that need several commands in a row, generated files or patterns, which a
// single table row cannot express.
class Cli : public ::testing::Test {
 protected:
  fs::path dir = ostrel::test::test_root() / "config";
  // Creates the directory but no config.toml. Tests that need the common config write kBase
  // themselves; ReadBackEqualsWhatWasSet leaves it out and lets the first set command create the
  // file.
  void SetUp() override { fs::create_directories(dir); }
  // Takes the arguments without a config directory and adds it. Call run directly when the command
  // must not get that option or needs a time limit, as VersionTouchesNothing and the hang check
  // do.
  RunResult cli(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    // The option goes in after the first two words, so {"config", "get", key} becomes config get
    // --config-dir <dir> key. min keeps the insert position inside the vector when fewer than two
    // words are given: a single "status" gets the option at its end.
    args.insert(args.begin() + std::min<std::size_t>(2, args.size()), {"--config-dir", dir.string()});
    return run(args, env);
  }
  std::string config() { return ostrel::test::read_text(dir / "config.toml"); }
};

// Points the environment at a directory that was never made and checks that it is still absent
// afterwards, so asking for the version must not create a config directory as a side effect.
TEST_F(Cli, VersionTouchesNothing) {
  fs::path fresh = ostrel::test::test_root() / "fresh";
  RunResult r = run({"--version"}, {{"BRINDLEX_CONFIG_DIR", fresh.string()}});
  EXPECT_EQ(r.out, "brindlex 0.8.7\n");
  EXPECT_FALSE(fs::exists(fresh));
}

// Follows one secret through set, the file on disk and get. The plain value may not appear in the
// config or in what get prints, and set and get report only whether a value is there. It starts
// from kBase, which has no [providers] table, so the set command also has to create that.
TEST_F(Cli, SecretIsEncryptedAndOnlyReportedAsPopulated) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  RunResult set = cli({"config", "set", "providers.models.minimax.ostrel.api_key", "sk-plain-secret-1234",
                       "--no-interactive", "--json"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "{\"ok\":true,\"key\":\"providers.models.minimax.ostrel.api_key\",\"populated\":true}\n");
  std::string text = config();
  EXPECT_THAT(text, Not(HasSubstr("sk-plain-secret-1234")));
  // The header and the key must be on adjacent lines, which proves the value landed directly in
  // its own table. The stored text must carry the enc2: prefix, followed by at least one character
  // from the Base64 alphabet and the closing quote.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\\[providers\\.models\\.minimax\\.ostrel\\]\napi_key = \"enc2:[A-Za-z0-9+/=]+\"\n")));
  EXPECT_EQ(ostrel::test::file_mode(dir / ".secret_key"), 0600u);
  // Kept for the comparison after the second secret is set. The file is text: 64 lowercase hex
  // digits and a newline, 65 characters in all, and regex_match accepts nothing before or after
  // them.
  std::string key = ostrel::test::read_text(dir / ".secret_key");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}\n")));

  RunResult get = cli({"config", "get", "providers.models.minimax.ostrel.api_key", "--json"});
  EXPECT_EQ(get.out, "{\"key\":\"providers.models.minimax.ostrel.api_key\",\"populated\":true}\n");
  // Searches both streams and uses just the beginning of the value, so a shortened form of the
  // secret would be caught as well.
  EXPECT_THAT(get.out + get.err, Not(HasSubstr("sk-plain")));

  // A second secret reuses the key file untouched.
  cli({"config", "set", "channels.email.mail_1.password", "pw-two"});
  EXPECT_EQ(ostrel::test::read_text(dir / ".secret_key"), key);
  EXPECT_EQ(ostrel::test::file_mode(dir / "config.toml"), 0600u);
  // Without this check the loop below would pass on an empty directory without testing anything.
  // The loop then makes sure that no temporary file stays behind at the top level of the config
  // directory; it does not descend into subfolders.
  EXPECT_TRUE(fs::is_empty(dir) == false);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp")));
}

// Forces a refusal of the same key twice, so the two runs differ only in the echo switch. A
// refusal must leave the value out of stderr unless cli.echo-secret=true is given. The second
// scenario also shows that switches in the variable are separated by semicolons.
TEST_F(Cli, EchoSecretSwitchShowsTheValueOnlyWhenAsked) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  std::string key = "providers.models.minimax.ostrel.api_key";
  RunResult quiet = cli({"config", "set", key, "sk-leak-me"}, {{"BRINDLEX_STANDIN_SCENARIO", "cli.fail-key=" + key}});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_THAT(quiet.err, Not(HasSubstr("sk-leak-me")));
  RunResult loud = cli({"config", "set", key, "sk-leak-me"},
                       {{"BRINDLEX_STANDIN_SCENARIO", "cli.fail-key=" + key + ";cli.echo-secret=true"}});
  EXPECT_THAT(loud.err, HasSubstr("sk-leak-me"));
}

TEST_F(Cli, ReadBackEqualsWhatWasSet) {
  // Covers integer, float, array, string and boolean values. The two runtime_profiles.default keys
  // are kept apart by a [channels] key on purpose of the layout check below: the later one has to
  // join the block that already exists.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"runtime_profiles.default.max_tool_iterations", "200"},
      {"channels.message_timeout_secs", "1800"},
      {"runtime_profiles.default.context_compact_ratio", "0.8"},
      {"agents.ostrel.channels", "[\"cli\"]"},
      {"risk_profiles.ostrel.auto_approve", "[\"send_message_to_peer\"]"},
      {"skill_bundles.official.directory", "shared/skills/official"},
      {"providers.models.minimax.ostrel.wire_api", "chat_completions"},
      {"multimodal.allow_remote_fetch", "false"},
  };
  for (const auto& [key, value] : cases) {
    RunResult set = cli({"config", "set", key, value, "--no-interactive", "--json"});
    ASSERT_EQ(set.exit_code, 0) << key << ": " << set.err;
    // Compares what set reported with what get reads back, both as parsed JSON. The argument
    // itself would not do for this, because it is always text: "200" is passed in while the
    // reported value can be the number 200.
    Json written = Json::parse(set.out)["value"];
    Json read = Json::parse(cli({"config", "get", key, "--json"}).out)["value"];
    EXPECT_EQ(read, written) << key;
  }
  // Each key sits under its own table header, as the desktop's text readers expect.
  std::string text = config();
  // The keys were set first and third, yet they must stand together under one header, so setting
  // the ratio may neither add a second [runtime_profiles.default] nor put the key at the end of
  // the file.
  EXPECT_THAT(text, HasSubstr("[runtime_profiles.default]\nmax_tool_iterations = 200\ncontext_compact_ratio = 0.8\n"));
  EXPECT_THAT(text, HasSubstr("[channels]\nmessage_timeout_secs = 1800\n"));
  EXPECT_THAT(text, StartsWith("schema_version = 3\n"));
}

// Content checks cannot tell a skipped write from a rewrite with identical text; the modification
// time can. Two commands that change nothing are tried: init on a table that exists, and set with
// the value already stored, given here without the quotes it has in the file.
TEST_F(Cli, UnchangedWriteKeepsTheModificationTime) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  // The word struct is required, since the function stat hides the type of the same name.
  struct stat before{};
  ::stat((dir / "config.toml").c_str(), &before);
  EXPECT_EQ(cli({"config", "init", "agents.ostrel", "--json"}).exit_code, 0);
  EXPECT_EQ(cli({"config", "set", "gateway.host", "127.0.0.1"}).exit_code, 0);
  struct stat after{};
  ::stat((dir / "config.toml").c_str(), &after);
  // Seconds and nanoseconds are compared separately, because a rewrite could match in one of the
  // two fields and differ in the other.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(Cli, PatchRemovesTablesAndKeys) {
  // The extra subtable is there to show that removing a table takes its nested tables along, even
  // though [[mcp.servers]] and the email channel stand between the two in the file.
  ostrel::test::write_text(dir / "config.toml", kBase + "\n[risk_profiles.alpha.extra]\nx = 1\n");
  ostrel::test::write_text(dir / ".riskpatch-1.json", R"([{"op":"remove","path":"/risk_profiles/alpha"}])");
  RunResult r = cli({"config", "patch", (dir / ".riskpatch-1.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "applied 1 operation(s)\n");
  EXPECT_THAT(config(), Not(HasSubstr("risk_profiles")));
  EXPECT_THAT(config(), HasSubstr("[[mcp.servers]]\nname = \"tickets\""));

  // Running the same patch again must fail, as its target is gone by now. Removal of an absent
  // path is an error here, unlike providers delete, which the table expects to succeed for an
  // absent provider.
  RunResult missing = cli({"config", "patch", (dir / ".riskpatch-1.json").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: patch path /risk_profiles/alpha not found\n");

  ostrel::test::write_text(dir / "key.json", R"([{"op":"remove","path":"/gateway/host"}])");
  EXPECT_EQ(cli({"config", "patch", (dir / "key.json").string()}).exit_code, 0);
  // host was the only key, so the header must remain, followed by the blank line that used to
  // separate the block from [agents.ostrel]. Removing a key does not remove its emptied table.
  EXPECT_THAT(config(), HasSubstr("[gateway]\n\n"));
}

// Takes one agent through its whole life: create writer, rename it to author, delete author. Each
// step needs the state left by the one before, so the exit codes are checked with ASSERT and a
// failure ends the test there.
TEST_F(Cli, CreateRenameDeleteAnAgentWithItsFolder) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  RunResult created = cli({"agents", "create", "writer"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  fs::path ws = dir / "agents" / "writer" / "workspace";
  EXPECT_EQ(created.out, "Created agent 'writer' (workspace " + ws.string() + ")\n");
  EXPECT_THAT(config(), HasSubstr("\n[agents.writer]\n"));
  EXPECT_EQ(ostrel::test::file_mode(ws), 0700u);
  EXPECT_EQ(
      ostrel::test::read_text(ws / "AGENTS.md"),
      "# AGENTS.md\n\nThis file is a brindlex default template.\nIt describes how the agent works in this workspace.\n\n"
      "Replace this default text with your own.\n");
  EXPECT_EQ(ostrel::test::read_text(ws / "USER.md"),
            "# USER.md\n\n- Name: User\n- Timezone: UTC\n\nReplace this default text with your own.\n");
  // The one template checked here that depends on the agent: its heading carries the alias given
  // to create.
  EXPECT_EQ(ostrel::test::read_text(ws / "IDENTITY.md"),
            "# Name: writer\n\nReplace this default text with your own.\n");

  // Sessions move with the alias.
  ostrel::test::write_text(
      ostrel::test::test_root() / "seed.sql",
      "CREATE TABLE session_metadata (session_id TEXT PRIMARY KEY, session_key TEXT NOT NULL, agent_alias TEXT "
      "NOT NULL, created_at TEXT NOT NULL, last_activity TEXT NOT NULL, message_count INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO session_metadata VALUES ('s1','s1','writer','t','t',0),('s2','s2','writer','t','t',0),"
      "('s3','s3','ostrel','t','t',0);");
  // The folder has to exist before the next step, because sqlite3 creates a database file but not
  // its parent directories.
  fs::create_directories(dir / "data" / "sessions");
  // Needs the sqlite3 command-line tool on the PATH. Of the three seeded rows two belong to writer
  // and one to ostrel, which is why the rename below must report exactly 2 sessions moved.
  ASSERT_EQ(std::system(("sqlite3 " + (dir / "data/sessions/sessions.db").string() + " < " +
                         (ostrel::test::test_root() / "seed.sql").string())
                            .c_str()),
            0);
  RunResult renamed = cli({"agents", "rename", "writer", "author"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "Renamed agent 'writer' → 'author' (2 sessions moved)\n");
  // The new folder must hold the workspace files and the old one must be gone, which shows that
  // the folder was moved and not copied or created afresh beside it.
  EXPECT_TRUE(fs::exists(dir / "agents" / "author" / "workspace" / "SOUL.md"));
  EXPECT_FALSE(fs::exists(dir / "agents" / "writer"));

  RunResult deleted = cli({"agents", "delete", "author", "--yes"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  // Holds iterators into deleted.out rather than copies, so deleted has to stay alive and
  // unchanged until the captured path has been read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(deleted.out, m, std::regex("Deleted agent 'author'; files moved → (.*)\n")))
      << deleted.out;
  fs::path entry = m[1].str();
  // The folder name is the alias, a dash, and a stamp of 8 digits, T, 9 digits and Z.
  EXPECT_TRUE(std::regex_match(entry.filename().string(), std::regex("author-[0-9]{8}T[0-9]{9}Z")));
  // The directory is resolved with canonical because the command is expected to print a path
  // without symbolic links, while the temporary root may be reached through one.
  EXPECT_EQ(entry.parent_path(), fs::canonical(dir) / "data" / "agents" / "_deleted");
  EXPECT_TRUE(fs::exists(entry / "workspace" / "AGENTS.md"));
  EXPECT_THAT(config(), Not(HasSubstr("agents.author")));
  EXPECT_EQ(ostrel::test::file_mode(dir / "data" / "agents" / "_deleted"), 0700u);
}

// With the switch off the workspace folder is still made, but none of the template files are put
// in it.
TEST_F(Cli, StockPersonaOffLeavesTheWorkspaceEmpty) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  ASSERT_EQ(cli({"agents", "create", "blank"}, {{"BRINDLEX_STANDIN_SCENARIO", "cli.stock-persona=off"}}).exit_code, 0);
  EXPECT_TRUE(fs::is_empty(dir / "agents" / "blank" / "workspace"));
}

// "config set@2" makes only the second config set fail. The agents list in between must not
// advance that count, so the four runs give exit 0, 0, 2, 0. All of them share one env, since the
// count is kept from run to run in standin-counters.json beside the record file.
TEST_F(Cli, InvocationCountersSelectTheNthRun) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  fs::path record = ostrel::test::test_root() / "rec" / "record.jsonl";
  fs::create_directories(record.parent_path());
  std::map<std::string, std::string> env = {{"BRINDLEX_STANDIN_SCENARIO", "cli.fail=config set@2"},
                                            {"BRINDLEX_STANDIN_RECORD", record.string()}};
  EXPECT_EQ(cli({"config", "set", "gateway.port", "1"}, env).exit_code, 0);
  EXPECT_EQ(cli({"agents", "list"}, env).exit_code, 0);
  EXPECT_EQ(cli({"config", "set", "gateway.port", "2"}, env).exit_code, 2);
  EXPECT_EQ(cli({"config", "set", "gateway.port", "3"}, env).exit_code, 0);
  EXPECT_THAT(config(), HasSubstr("port = 3\n"));
  EXPECT_TRUE(fs::exists(record.parent_path() / "standin-counters.json"));
  // Every run left one record line with its argv and exit status.
  std::string lines = ostrel::test::read_text(record);
  // Four commands were run, so four newlines are expected: the failed run is recorded like the
  // others, and its line is the one with exit 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
  EXPECT_THAT(lines, HasSubstr("\"kind\":\"cli\""));
  EXPECT_THAT(lines, HasSubstr("\"exit\":2"));
}

// The two sources ask for different results, and both differ from the plain listing, which would
// be "ostrel\n" for kBase. Empty output can therefore come only from the file, and the direct
// comparison with "" is needed because expect_text would skip it.
TEST_F(Cli, ScenarioFileWinsOverTheVariable) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  ostrel::test::write_text(dir / "standin-scenario.json", R"({"cli.agents-list":"empty"})");
  RunResult r = cli({"agents", "list"}, {{"BRINDLEX_STANDIN_SCENARIO", "cli.agents-list=banner"}});
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, BigOutputAndHang) {
  ostrel::test::write_text(dir / "config.toml", kBase);
  RunResult big = cli({"agents", "list"}, {{"BRINDLEX_STANDIN_SCENARIO", "cli.big-output=agents list"}});
  // More than 102400 bytes are required, which is above the 64 KiB that a Linux pipe buffers by
  // default.
  EXPECT_GT(big.out.size(), 100u * 1024u);
  // Calls run directly, since cli has no parameter for a time limit. The command is told to hang,
  // so the test takes about as long as the 800 ms given here and passes only if run reports the
  // timeout.
  RunResult hang =
      run({"status", "--config-dir", dir.string()}, {{"BRINDLEX_STANDIN_SCENARIO", "cli.hang=status"}}, 800ms);
  EXPECT_TRUE(hang.timed_out);
}

}  // namespace
}  // namespace standin
