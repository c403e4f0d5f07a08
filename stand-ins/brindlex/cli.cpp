/*
 * Runs one command of the command-line tool from argv to exit code. run_cli parses the arguments
 * into a Cli, loads the scenario for the config directory, applies scripted faults and otherwise
 * hands over to dispatch, which picks the command by its sub name. Commands collect their text in
 * the Cli, and run_cli writes it after they return. Changes to config.toml are made as line edits
 * under a write lock and are stored by store_config, mostly by way of edit_config. Exit codes are
 * normally 0 for success, 1 for a failed command and 2 for wrong usage.
 */
#include "cli.h"

#include "common.h"
#include "config_text.h"
#include "config_values.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "http_client.h"
#include "locks.h"
#include "routes.h"
#include "scenario.h"
#include "secrets.h"
#include "sessions_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace brindlex {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kGeneralUsage = "Usage: brindlex <daemon|config|agents|providers|channels|gateway|status> …";

// The state of one command, passed by reference through all of them. Output is gathered in `out`
// and `err` rather than printed, so run_cli can add to it and record its size before the process
// ends.
struct Cli {
  fs::path config_dir;
  std::vector<std::string> words;  // positionals, --config-dir and flags removed
  std::set<std::string> flags;     // "--json", "--yes", "--new", …
  std::optional<std::string> port;
  std::string sub;  // "config set", "status", …
  std::string out;
  std::string err;

  bool flag(std::string_view f) const { return flags.contains(std::string(f)); }
  // Returns the exit code so that a command can report and leave in one statement, `return
  // c.fail(...)`. The "Error: " prefix is added here, so messages must not bring their own.
  int fail(std::string_view message, int code = 1) {
    err += fmt::format("Error: {}\n", message);
    return code;
  }
  int usage(std::string_view text) {
    err += fmt::format("Usage: {}\n", text);
    return 2;
  }
  void line(std::string_view text) { out += fmt::format("{}\n", text); }
  // OJson keeps members in the order they were inserted, so the printed order is the one written
  // in the code.
  void json(const OJson& v) { out += ostrel::core::to_compact(v) + "\n"; }
};

// Carries on after a short write and retries when a signal interrupts the call. Any other error
// gives false, possibly with part of the text already written.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

fs::path config_file(const Cli& c) { return c.config_dir / "config.toml"; }

std::string lifecycle_refusal(const fs::path& config_dir, pid_t pid) {
  return fmt::format("config lifecycle is already owned by pid {} ({}); stop the daemon first", pid,
                     lifecycle_lock_path(config_dir).string());
}

// The refusal text when a running daemon (or the `cli.lifecycle` switch) forbids `sub`.
std::optional<std::string> refused_by_lifecycle(const Cli& c) {
  // These names are compared with the whole of Cli::sub, so a command that is renamed in dispatch
  // must be renamed here too.
  static const std::set<std::string> agent_changing = {"agents create", "agents rename", "agents delete"};
  static const std::set<std::string> config_writing = {"config set", "config init", "config patch"};
  // In the "auto" mode only a running daemon refuses, and only the agent commands. "held" refuses
  // those without a daemon, "held-all" adds the config commands, and "off" refuses nothing. When a
  // mode forces the refusal and no daemon holds the lock, the message shows pid 0.
  std::string mode = scenario().get("cli.lifecycle", "auto");
  if (mode == "off") return std::nullopt;
  bool agent_cmd = agent_changing.contains(c.sub);
  bool config_cmd = config_writing.contains(c.sub);
  auto holder = lifecycle_holder(c.config_dir);
  if (mode == "held" && agent_cmd) return lifecycle_refusal(c.config_dir, holder.value_or(0));
  if (mode == "held-all" && (agent_cmd || config_cmd)) return lifecycle_refusal(c.config_dir, holder.value_or(0));
  if (agent_cmd && holder) return lifecycle_refusal(c.config_dir, *holder);
  return std::nullopt;
}

// Syncs the directory entry, so that a file just renamed into place survives a power loss. Failure
// is ignored: the new file is already in place.
void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Re-parses the edited text, adds a missing schema_version, and writes it only when it
// changed (an unchanged mtime keeps the desktop's init marker valid).
std::expected<bool, std::string> store_config(const Cli& c, const LoadedConfig& before, ConfigText edited) {
  // Parsing the edited text before any write means a bad edit leaves the file on disk as it was.
  auto doc = parse_toml(edited.text());
  if (!doc) return std::unexpected("edit would make config.toml malformed: " + doc.error());
  if (!doc->contains("schema_version")) {
    // It has to be the first line: a bare key placed after a table header would belong to that
    // table. The text has changed, so it is parsed again.
    edited.insert_line(0, "schema_version = 3");
    if (auto again = parse_toml(edited.text()); !again) {
      return std::unexpected("edit would make config.toml malformed: " + again.error());
    }
  }
  std::string text = edited.text();
  // False means nothing was written. The `exists` test matters when there is no file yet, as that
  // has to be written whatever its text.
  if (before.exists && text == before.text) return false;
  if (!make_private_dirs(c.config_dir)) return std::unexpected("cannot create " + c.config_dir.string());
  ostrel::core::AtomicWriteOptions opts;
  // The name comes from command_temp_path so that remove_stale_command_temps, run at the start of
  // the next command, can clear up after one that was killed.
  opts.temp_path = command_temp_path(c.config_dir, "config.toml");
  opts.mode = 0600;
  if (auto w = ostrel::core::write_file_atomic(config_file(c), text, opts); !w) {
    return std::unexpected(fmt::format("cannot write {}: {}", config_file(c).string(), w.error().error.message()));
  }
  fsync_dir(c.config_dir);
  return true;
}

using Editor = std::function<std::expected<void, std::string>(ConfigText&, const Json& doc)>;

// The whole write path of a config edit: CLI lock, read, line edit, validate, write.
std::expected<bool, std::string> edit_config(const Cli& c, const Editor& edit) {
  // Held until the function returns, so reading, editing and writing form one step for every
  // command that takes this lock.
  auto lock = take_cli_write_lock(c.config_dir);
  // The lock's message carries its own "Error: " prefix, which is cut here because Cli::fail adds
  // it again.
  if (!lock) return std::unexpected(lock.error().substr(std::string_view("Error: ").size()));
  auto loaded = load_config(c.config_dir);
  if (!loaded) return std::unexpected("config.toml is malformed: " + loaded.error());
  // With no file yet, the edit starts from a single schema_version line.
  ConfigText text(loaded->exists ? loaded->text : "schema_version = 3\n");
  // The editor changes `text`, while the doc it receives stays as it was loaded. If it returns an
  // error, nothing is written.
  if (auto r = edit(text, loaded->doc); !r) return std::unexpected(r.error());
  return store_config(c, *loaded, std::move(text));
}

// Joins all but the last segment: {"gateway", "port"} gives "gateway", and a single segment gives
// an empty name. The list must not be empty.
std::string table_of(const std::vector<std::string>& segs) {
  return join(std::vector<std::string>(segs.begin(), segs.end() - 1), ".");
}

// config

int config_get(Cli& c) {
  if (c.words.size() != 3) return c.usage("brindlex config get <key> [--json]");
  const std::string& key = c.words[2];
  auto segs = split_key(key);
  if (!segs) return c.fail(segs.error());
  auto loaded = load_config(c.config_dir);
  if (!loaded) return c.fail("config.toml is malformed: " + loaded.error());
  // Writes JSON to stdout even without --json, and exits with 1.
  auto not_found = [&]() {
    c.json(OJson{{"code", "path_not_found"}, {"key", key}, {"message", "no such key: " + key}});
    return 1;
  };
  // A secret's value is not printed, only whether it is filled in. A missing parent table counts
  // as not found, but a missing key inside an existing table answers populated = false with exit
  // code 0.
  if (is_secret_key(*segs)) {
    const Json* parent = find_path(loaded->doc, std::vector<std::string>(segs->begin(), segs->end() - 1));
    if (parent == nullptr || !parent->is_object()) return not_found();
    auto it = parent->find(segs->back());
    bool populated = it != parent->end() && it->is_string() && !it->get<std::string>().empty();
    c.json(OJson{{"key", key}, {"populated", populated}});
    return 0;
  }
  const Json* value = find_path(loaded->doc, *segs);
  if (value == nullptr) return not_found();
  if (c.flag("--json"))
    c.json(OJson{{"key", key}, {"value", OJson::parse(value->dump())}});
  else
    c.line(value->is_string() ? value->get<std::string>() : value->dump());
  return 0;
}

// Compares whole keys after trimming: the list "a.b, c.d" holds "c.d" but not "c".
bool key_listed(std::string_view list, std::string_view key) {
  for (const std::string& k : split(list, ',')) {
    if (ostrel::core::trim(k) == key) return true;
  }
  return false;
}

int config_set(Cli& c) {
  if (c.words.size() != 4) return c.usage("brindlex config set <key> <value> [--no-interactive] [--json]");
  if (auto r = refused_by_lifecycle(c)) return c.fail(*r);
  const std::string& key = c.words[2];
  const std::string& text = c.words[3];
  auto segs = split_key(key);
  if (!segs) return c.fail(segs.error());
  if (auto ok = check_key(*segs, key, 5); !ok) return c.fail(ok.error());
  // set_key needs both a table and a key inside it, so a top-level key such as "port" is refused.
  if (segs->size() < 2) return c.fail(fmt::format("invalid key '{}'", key));
  bool secret = is_secret_key(*segs);
  // A scripted refusal, made before anything is read or written. The value appears in the message
  // only when cli.echo-secret asks for it.
  if (auto list = scenario().find("cli.fail-key"); list && key_listed(*list, key)) {
    if (secret && scenario().is("cli.echo-secret", "true"))
      return c.fail(fmt::format("stand-in: refusing {} = {}", key, text));
    return c.fail(fmt::format("stand-in: refusing {}", key));
  }
  std::string toml;
  OJson answer;
  if (secret) {
    // If type_value rejects a secret, the text is used exactly as typed instead of failing the
    // command.
    auto typed = type_value(*segs, key, text);
    std::string plain = typed ? typed->json.get<std::string>() : text;
    // An empty secret is stored as an empty string, not encrypted, which is what lets config_get
    // report it as not populated.
    if (plain.empty()) {
      toml = "\"\"";
    } else {
      auto secret_key = load_secret_key(c.config_dir, true);
      if (!secret_key) return c.fail(secret_key.error());
      toml = toml_quote(encrypt_secret(*secret_key, plain));
    }
    // For a secret the answer carries only `populated`, so neither the value nor its encrypted
    // form is printed.
    answer = OJson{{"ok", true}, {"key", key}, {"populated", !plain.empty()}};
  } else {
    auto typed = type_value(*segs, key, text);
    if (!typed) return c.fail(typed.error());
    toml = typed->toml;
    answer = OJson{{"ok", true}, {"key", key}, {"value", OJson::parse(typed->json.dump())}};
  }
  std::string table = table_of(*segs);
  // Capturing by reference works because edit_config calls the editor before it returns.
  auto written = edit_config(c, [&](ConfigText& t, const Json&) -> std::expected<void, std::string> {
    t.set_key(table, segs->back(), toml);
    return {};
  });
  if (!written) {
    if (secret && scenario().is("cli.echo-secret", "true"))
      return c.fail(fmt::format("{} (value {})", written.error(), text));
    return c.fail(written.error());
  }
  if (c.flag("--json"))
    c.json(answer);
  else
    c.line(fmt::format("Set {}", key));
  return 0;
}

int config_init(Cli& c) {
  if (c.words.size() != 3) return c.usage("brindlex config init <table> [--json]");
  if (auto r = refused_by_lifecycle(c)) return c.fail(*r);
  const std::string& table = c.words[2];
  auto segs = split_key(table);
  if (!segs) return c.fail(segs.error());
  if (auto ok = check_key(*segs, table, 4); !ok) return c.fail(ok.error());
  if (auto list = scenario().find("cli.fail-key"); list && key_listed(*list, table)) {
    return c.fail(fmt::format("stand-in: refusing {}", table));
  }
  // Set inside the editor to tell the two successful outcomes apart: an existing table is not an
  // error and is left as it is.
  bool created = false;
  auto written = edit_config(c, [&](ConfigText& t, const Json&) -> std::expected<void, std::string> {
    if (!t.find_table(table)) {
      t.append_table(table);
      created = true;
    }
    return {};
  });
  if (!written) return c.fail(written.error());
  if (c.flag("--json"))
    c.json(OJson{{"ok", true}, {"table", table}, {"created", created}});
  else
    c.line(created ? fmt::format("Created table [{}]", table) : fmt::format("Table [{}] already exists", table));
  return 0;
}

int config_migrate(Cli& c) {
  if (scenario().is("cli.migrate", "fail")) return c.fail("stand-in: migrate failed");
  // Takes the lock itself instead of using edit_config, because each starting state of the file
  // needs its own message. It does not ask refused_by_lifecycle.
  auto lock = take_cli_write_lock(c.config_dir);
  if (!lock) {
    // Added as it is, without Cli::fail, since the lock's message already starts with "Error: ".
    c.err += lock.error() + "\n";
    return 1;
  }
  auto loaded = load_config(c.config_dir);
  if (!loaded) return c.fail("cannot parse config.toml: " + loaded.error());
  if (!loaded->exists) {
    c.line(fmt::format("no config.toml at {} (nothing to migrate)", c.config_dir.string()));
    return 0;
  }
  ConfigText text(loaded->text);
  auto version_it = loaded->doc.find("schema_version");
  // A file without a version gets the line added at the top and its other lines are kept.
  if (version_it == loaded->doc.end()) {
    text.insert_line(0, "schema_version = 3");
    if (auto w = store_config(c, *loaded, std::move(text)); !w) return c.fail(w.error());
    c.line("added schema_version 3 to config.toml");
    return 0;
  }
  // A version that is not an integer, or is 3 or higher, is left alone and counts as success: a
  // file at version 5 is not taken back to 3.
  if (!version_it->is_number_integer() || version_it->get<long long>() >= 3) {
    c.line(fmt::format("config.toml is at schema_version {} (no changes)", version_it->dump()));
    return 0;
  }
  // The version can be present in the parsed document without standing on a plain line of its own.
  // The line edit then has nothing to replace, so the command stops.
  auto line = text.schema_version_line();
  if (!line) return c.fail("schema_version is not a plain line of config.toml; cannot migrate");
  long long from = version_it->get<long long>();
  text.set_line(*line, "schema_version = 3");
  if (auto w = store_config(c, *loaded, std::move(text)); !w) return c.fail(w.error());
  c.line(fmt::format("migrated config.toml from schema_version {} to 3", from));
  return 0;
}

// Splits a JSON Pointer and undoes its escapes: "/agents/a~1b" gives "agents" and "a/b". A pointer
// that does not start with a slash gives an empty list, which config_patch treats as a bad
// operation.
std::vector<std::string> pointer_segments(std::string_view pointer) {
  std::vector<std::string> out;
  if (!pointer.starts_with('/')) return out;
  for (std::string seg : split(pointer.substr(1), '/')) {
    std::string s;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      // Both escapes are handled in one pass from left to right, so "~01" becomes "~1" and is not
      // decoded a second time into a slash.
      if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
        s += seg[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        s += seg[i];
      }
    }
    out.push_back(s);
  }
  return out;
}

int config_patch(Cli& c) {
  if (c.words.size() != 3) return c.usage("brindlex config patch <file>");
  if (auto r = refused_by_lifecycle(c)) return c.fail(*r);
  if (scenario().is("cli.patch", "fail")) return c.fail("stand-in: patch failed");
  // Reads at most 1 << 20 = 1,048,576 bytes.
  auto file_text = ostrel::core::read_file(c.words[2], 1 << 20);
  if (!file_text) return c.fail(fmt::format("cannot read {}: {}", c.words[2], file_text.error().message()));
  auto ops = ostrel::core::parse_json(*file_text);
  if (!ops || !ops->is_array()) return c.fail("patch file is not a JSON Patch array");
  std::size_t applied = 0;
  // The operations work on text in memory and any error leaves the editor early, so a patch is
  // applied whole or not at all: if the third of four operations fails, the first two are not
  // stored.
  auto written = edit_config(c, [&](ConfigText& t, const Json& doc) -> std::expected<void, std::string> {
    for (const Json& op : *ops) {
      std::string kind = ostrel::core::get_string(op, "op").value_or("");
      std::string path = ostrel::core::get_string(op, "path").value_or("");
      std::vector<std::string> segs = pointer_segments(path);
      if (segs.empty()) return std::unexpected(fmt::format("bad patch operation {}", op.dump()));
      std::string dotted = join(segs, ".");
      if (kind == "remove") {
        // `doc` is the config as loaded, so operations earlier in the same patch do not change
        // what is found here.
        const Json* node = find_path(doc, segs);
        if (node == nullptr) return std::unexpected(fmt::format("patch path {} not found", path));
        // Table blocks are tried first. If the object has none, for instance an inline table
        // written as `key = { ... }`, the code goes on to remove its key line.
        if (node->is_object() && t.remove_tables(dotted) > 0) {
          ++applied;
          continue;
        }
        if (segs.size() >= 2 && t.remove_key(table_of(segs), segs.back())) {
          ++applied;
          continue;
        }
        return std::unexpected(fmt::format("cannot remove {}: not a table block or a key line", path));
      }
      if ((kind == "add" || kind == "replace") && segs.size() >= 2 && op.contains("value")) {
        // "replace" needs an existing path, while "add" also overwrites a value that is already
        // there.
        if (kind == "replace" && find_path(doc, segs) == nullptr) {
          return std::unexpected(fmt::format("patch path {} not found", path));
        }
        auto toml = toml_from_json(op["value"]);
        if (!toml) return std::unexpected(fmt::format("value at {} has no TOML form", path));
        t.set_key(table_of(segs), segs.back(), *toml);
        ++applied;
        continue;
      }
      // Reached by other operation kinds, by an add or replace without a value, and by one aimed
      // at a top-level key.
      return std::unexpected(fmt::format("unsupported patch operation {}", op.dump()));
    }
    return {};
  });
  if (!written) return c.fail(written.error());
  c.line(fmt::format("applied {} operation(s)", applied));
  return 0;
}

// status and agents

int status(Cli& c) {
  // The scripted modes return before the config is read. "malformed" reports on stderr with exit
  // code 1, and "malformed-stdout" prints the same text on stdout with exit code 0.
  std::string mode = scenario().get("cli.status", "ok");
  if (mode == "malformed") {
    c.err += fmt::format("config: {} is malformed: stand-in says so\n", config_file(c).string());
    return 1;
  }
  if (mode == "malformed-stdout") {
    c.line(fmt::format("config: {} is malformed: stand-in says so", config_file(c).string()));
    return 0;
  }
  if (mode == "exit1") {
    c.line(fmt::format("brindlex {}", kVersion));
    return 1;
  }
  c.line(fmt::format("brindlex {}", kVersion));
  auto loaded = load_config(c.config_dir);
  // A config that cannot be parsed is reported on stdout as part of the status, with exit code 1
  // and without the lines that would follow.
  if (!loaded) {
    c.line(fmt::format("config: {} is malformed: {}", config_file(c).string(), loaded.error()));
    return 1;
  }
  if (!loaded->exists) {
    c.line(fmt::format("config: {} (missing)", config_file(c).string()));
  } else {
    c.line(fmt::format("config: {} (schema_version {}, ok)", config_file(c).string(),
                       loaded->doc.contains("schema_version") ? loaded->doc["schema_version"].dump() : "none"));
  }
  auto agents = agent_aliases(loaded->doc);
  c.line(agents.empty() ? "agents: 0" : fmt::format("agents: {} ({})", agents.size(), join(agents, ", ")));
  std::size_t providers = 0;
  // Counts the tables two levels below providers.models, so entries a and b in one family plus c
  // in another make 3. Values that are not tables are passed over at both levels.
  if (const Json* models = find_path(loaded->doc, {"providers", "models"}); models && models->is_object()) {
    for (const auto& [f, aliases] : models->items()) {
      if (!aliases.is_object()) continue;
      for (const auto& [a, table] : aliases.items()) providers += table.is_object() ? 1 : 0;
    }
  }
  c.line(fmt::format("providers: {}", providers));
  auto holder = lifecycle_holder(c.config_dir);
  c.line(holder ? fmt::format("daemon: running (pid {})", *holder) : std::string("daemon: stopped"));
  return 0;
}

int agents_list(Cli& c) {
  std::string mode = scenario().get("cli.agents-list", "plain");
  if (mode == "fail") return c.fail("stand-in: agents list failed");
  // Succeeds with no output and without reading the config.
  if (mode == "empty") return 0;
  auto loaded = load_config(c.config_dir);
  if (!loaded) return c.fail("config.toml is malformed: " + loaded.error());
  auto agents = agent_aliases(loaded->doc);
  // The banner adds two lines ahead of the aliases, which are still printed one per line.
  if (mode == "banner") {
    c.line(fmt::format("Configured agents ({}):", agents.size()));
    c.line("  ALIAS    PROVIDER");
  }
  for (const auto& a : agents) c.line(a);
  return 0;
}

// Allows 1 to 64 characters from a-z, 0-9 and underscore: "bot_2" passes, "Bot-2" does not. The
// alias becomes both part of a dotted table name and a folder name, so dots and slashes must stay
// out.
bool valid_alias(std::string_view a) {
  if (a.empty() || a.size() > 64) return false;
  for (char ch : a) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

struct PersonaFile {
  const char* name;
  const char* body;
};

void write_stock_persona(const fs::path& workspace, const std::string& alias) {
  static constexpr PersonaFile files[] = {
      {"AGENTS.md",
       "# AGENTS.md\n\nThis file is a brindlex default template.\nIt describes how the agent works in this "
       "workspace.\n\nReplace this default text with your own.\n"},
      {"SOUL.md",
       "# SOUL.md\n\nThis file is a brindlex default template.\nBe helpful, brief and honest.\n\nReplace this default "
       "text with your own.\n"},
      {"USER.md", "# USER.md\n\n- Name: User\n- Timezone: UTC\n\nReplace this default text with your own.\n"},
      {"TOOLS.md",
       "# TOOLS.md\n\nThis file is a brindlex default template.\nTools: shell, file_read, file_write, ask_user, "
       "send_message_to_peer, canvas.\n\nReplace this default text with your own.\n"},
      {"MEMORY.md", "# MEMORY.md\n\nReplace this default text with your own.\n"},
  };
  auto write_missing = [&](const fs::path& p, const std::string& body) {
    // O_EXCL makes the open fail if anything has that name, even a symbolic link, so an existing
    // file is never overwritten. Failures are skipped silently, and the agent still counts as
    // created.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    write_all(fd, body);
    ::close(fd);
  };
  for (const auto& f : files) write_missing(workspace / f.name, f.body);
  write_missing(workspace / "IDENTITY.md",
                fmt::format("# Name: {}\n\nReplace this default text with your own.\n", alias));
}

int agents_create(Cli& c) {
  if (c.words.size() != 3) return c.usage("brindlex agents create <alias>");
  const std::string& alias = c.words[2];
  if (auto r = refused_by_lifecycle(c)) return c.fail(*r);
  if (!valid_alias(alias)) return c.fail(fmt::format("invalid alias '{}'", alias));
  // The existence check runs inside the editor, under the write lock, so two commands cannot both
  // add the same agent. The workspace is made only after the table is stored.
  auto written = edit_config(c, [&](ConfigText& t, const Json& doc) -> std::expected<void, std::string> {
    if (const Json* a = find_path(doc, {"agents", alias}); a && a->is_object()) {
      return std::unexpected(fmt::format("agent '{}' already exists", alias));
    }
    t.append_table("agents." + alias);
    return {};
  });
  if (!written) return c.fail(written.error());
  fs::path workspace = c.config_dir / "agents" / alias / "workspace";
  if (!make_private_dirs(workspace)) return c.fail("cannot create " + workspace.string());
  if (scenario().get("cli.stock-persona", "on") != "off") write_stock_persona(workspace, alias);
  c.line(fmt::format("Created agent '{}' (workspace {})", alias, workspace.string()));
  return 0;
}

int agents_rename(Cli& c) {
  if (c.words.size() != 4) return c.usage("brindlex agents rename <old> <new>");
  const std::string& from = c.words[2];
  const std::string& to = c.words[3];
  std::string mode = scenario().get("cli.agents-rename", "ok");
  // Fails with a bare line that lacks the usual "Error: " prefix.
  if (mode == "fail") {
    c.err += "rename failed\n";
    return 1;
  }
  if (mode == "complain") return c.fail("stand-in: rename refused");
  if (auto r = refused_by_lifecycle(c)) return c.fail(*r);
  if (!valid_alias(to)) return c.fail(fmt::format("invalid alias '{}'", to));
  fs::path old_dir = c.config_dir / "agents" / from;
  fs::path new_dir = c.config_dir / "agents" / to;
  // Remembers whether the editor got as far as moving the folder, so the move can be undone if the
  // config cannot be stored.
  bool moved_folder = false;
  auto written = edit_config(c, [&](ConfigText& t, const Json& doc) -> std::expected<void, std::string> {
    if (const Json* a = find_path(doc, {"agents", from}); !a || !a->is_object()) {
      return std::unexpected(fmt::format("no agent '{}'", from));
    }
    if (const Json* a = find_path(doc, {"agents", to}); a)
      return std::unexpected(fmt::format("agent '{}' already exists", to));
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at the target name counts as
    // taken.
    if (fs::exists(fs::symlink_status(new_dir, ec)))
      return std::unexpected(fmt::format("target folder {} exists", new_dir.string()));
    // Changes only the text in memory; the file is written after the editor succeeds.
    t.rename_tables("agents." + from, "agents." + to);
    // An agent without a folder can still be renamed. A symbolic link is not a directory here and
    // stays where it is.
    if (fs::is_directory(fs::symlink_status(old_dir, ec))) {
      fs::rename(old_dir, new_dir, ec);
      if (ec) return std::unexpected(fmt::format("cannot move {}: {}", old_dir.string(), ec.message()));
      moved_folder = true;
    }
    return {};
  });
  if (!written) {
    std::error_code ec;
    // Moves the folder back when storing the config failed after the move, so folder and table
    // keep the same name.
    if (moved_folder) fs::rename(new_dir, old_dir, ec);
    return c.fail(written.error());
  }
  // Comes last, once the table and folder have their new name. A failure here is reported but does
  // not undo the rename.
  auto moved = rename_agent_sessions(c.config_dir, from, to);
  if (!moved) return c.fail(moved.error());
  c.line(fmt::format("Renamed agent '{}' → '{}' ({} sessions moved)", from, to, *moved));
  return 0;
}

int agents_delete(Cli& c) {
  // Without --yes the command stops with the usage text and changes nothing.
  if (c.words.size() != 3 || !c.flag("--yes")) return c.usage("brindlex agents delete <alias> --yes");
  const std::string& alias = c.words[2];
  std::string mode = scenario().get("cli.agents-delete", "ok");
  if (mode == "fail") return c.fail("stand-in: agents delete failed");
  if (mode == "lifecycle") return c.fail(lifecycle_refusal(c.config_dir, lifecycle_holder(c.config_dir).value_or(0)));
  if (auto r = refused_by_lifecycle(c)) return c.fail(*r);
  // The agent's tables are removed from the config first; its files are dealt with only once that
  // is stored.
  auto written = edit_config(c, [&](ConfigText& t, const Json& doc) -> std::expected<void, std::string> {
    if (const Json* a = find_path(doc, {"agents", alias}); !a || !a->is_object()) {
      return std::unexpected(fmt::format("no agent '{}'", alias));
    }
    t.remove_tables("agents." + alias);
    return {};
  });
  if (!written) return c.fail(written.error());
  fs::path folder = c.config_dir / "agents" / alias;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    c.line(fmt::format("Deleted agent '{}' (no files)", alias));
    return 0;
  }
  // The files are moved to a folder under data, not erased.
  fs::path quarantine = c.config_dir / "data" / "agents" / "_deleted";
  if (!make_private_dirs(quarantine)) return c.fail("cannot create " + quarantine.string());
  fs::path entry;
  // The entry name is the alias plus a UTC time stamp. If it is already taken, the loop waits 2 ms
  // and tries a newer stamp, up to 50 times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    entry = quarantine / fmt::format("{}-{}", alias, compact_utc_stamp(std::chrono::system_clock::now()));
    if (!fs::exists(fs::symlink_status(entry, ec))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fs::rename(folder, entry, ec);
  if (ec) return c.fail(fmt::format("cannot move {} to {}: {}", folder.string(), entry.string(), ec.message()));
  fs::path shown = ostrel::core::canonical_lenient(fs::absolute(entry, ec));
  // This mode changes only the message; the files have been moved all the same.
  if (mode == "no-arrow")
    c.line(fmt::format("Deleted agent '{}'", alias));
  else
    c.line(fmt::format("Deleted agent '{}'; files moved → {}", alias, shown.string()));
  return 0;
}

// providers, channels

bool valid_reference_part(std::string_view p) {
  if (p.empty() || p.size() > 64) return false;
  // Underscore and hyphen are allowed except as the first character: "my-model" passes, "-model"
  // does not. Dots are refused, which keeps each part a single segment of the dotted table name
  // built from it.
  auto ok = [](char ch, bool first) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (!first && (ch == '_' || ch == '-'));
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!ok(p[i], i == 0)) return false;
  }
  return true;
}

// Creates or deletes one providers.models table, as `create` says. Neither case asks
// refused_by_lifecycle, so a running daemon does not block it.
int providers(Cli& c, bool create) {
  std::string usage = create ? "brindlex providers create models <family> <alias>"
                             : "brindlex providers delete models <family> <alias> --yes";
  if (c.words.size() != 5 || c.words[2] != "models" || (!create && !c.flag("--yes"))) return c.usage(usage);
  const std::string& family = c.words[3];
  const std::string& alias = c.words[4];
  if (auto ok = check_key({"providers", "models", family, alias}, "providers.models." + family + "." + alias, 4); !ok) {
    return c.fail(ok.error());
  }
  if (!valid_reference_part(family) || !valid_reference_part(alias)) {
    return c.fail(fmt::format("invalid provider reference '{}.{}'", family, alias));
  }
  std::string table = fmt::format("providers.models.{}.{}", family, alias);
  bool existed = false;
  bool strict = scenario().is("cli.providers-create", "strict");
  auto written = edit_config(c, [&](ConfigText& t, const Json& doc) -> std::expected<void, std::string> {
    // Read under the write lock and kept for the message printed after the edit.
    existed = find_path(doc, {"providers", "models", family, alias}) != nullptr;
    if (!create) {
      // Deleting a provider that does not exist is no error, and the same "Deleted" line is
      // printed.
      t.remove_tables(table);
      return {};
    }
    // Creating a provider that exists normally succeeds and leaves it unchanged; the "strict"
    // setting turns it into an error.
    if (existed && strict) return std::unexpected(fmt::format("provider models.{}.{} already exists", family, alias));
    if (!existed) t.append_table(table);
    return {};
  });
  if (!written) return c.fail(written.error());
  if (!create)
    c.line(fmt::format("Deleted provider models.{}.{}", family, alias));
  else if (existed)
    c.line(fmt::format("Provider models.{}.{} already exists (unchanged)", family, alias));
  else
    c.line(fmt::format("Created provider models.{}.{}", family, alias));
  return 0;
}

int channels_delete(Cli& c) {
  // Email is the only channel type accepted; another one gets the usage text.
  if (c.words.size() != 4 || c.words[2] != "email" || !c.flag("--yes")) {
    return c.usage("brindlex channels delete email <alias> --yes");
  }
  const std::string& alias = c.words[3];
  auto written = edit_config(c, [&](ConfigText& t, const Json& doc) -> std::expected<void, std::string> {
    // Unlike the deletion of a provider, a missing channel is an error.
    if (find_path(doc, {"channels", "email", alias}) == nullptr) {
      return std::unexpected(fmt::format("no email channel '{}'", alias));
    }
    t.remove_tables("channels.email." + alias);
    return {};
  });
  if (!written) return c.fail(written.error());
  c.line(fmt::format("Deleted email channel '{}'", alias));
  return 0;
}

// gateway

int get_paircode(Cli& c) {
  // These modes answer without reading the config or contacting the gateway. "hang" never returns,
  // and "fail" is the one place that exits with code 3.
  std::string mode = scenario().get("pair.paircode", "ok");
  if (mode == "hang") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "refused") return c.fail("Connection refused (os error 111)");
  if (mode == "fail") return c.fail("internal", 3);
  if (mode == "no-code") {
    c.line(R"({"ok":true})");
    return 0;
  }
  if (mode == "not-json") {
    c.line("pairing code: 123456");
    return 0;
  }
  std::optional<unsigned> port;
  if (c.port) port = ostrel::core::parse_u32(*c.port);
  // The port comes from --port or, if that is absent or not a number, from gateway.port in the
  // config. `--port 0` does parse, so it does not fall back and ends in the usage text below.
  if (!port) {
    if (auto loaded = load_config(c.config_dir); loaded) {
      if (auto p = positive_integer(find_path(loaded->doc, {"gateway", "port"})); p && *p <= 65535)
        port = static_cast<unsigned>(*p);
    }
  }
  if (!port || *port == 0 || *port > 65535)
    return c.usage("brindlex gateway get-paircode --port <port> [--new] [--json]");
  auto refused = [&]() {
    return c.fail(fmt::format("failed to connect to gateway at 127.0.0.1:{}: connection refused", *port));
  };
  auto token = ostrel::core::read_file(c.config_dir / "data" / "gateway-admin.token", 4096);
  // Without an admin token file the command reports a refused connection, the same message as when
  // nothing listens on the port, and sends no request.
  if (!token) return refused();
  std::string body = c.flag("--new") ? R"({"new":true})" : R"({"new":false})";
  // The token is trimmed because a line break at the end of the file cannot be part of a header
  // value.
  auto answer = loopback_request(
      "POST", static_cast<unsigned short>(*port), "/admin/paircode",
      {{"x-brindlex-admin-token", std::string(ostrel::core::trim(*token))}, {"content-type", "application/json"}}, body,
      std::chrono::seconds(2));
  if (!answer) {
    if (answer.error() == "connection refused") return refused();
    return c.fail(fmt::format("failed to connect to gateway at 127.0.0.1:{}: {}", *port, answer.error()));
  }
  if (answer->status == 401 || answer->status == 403) {
    return c.fail(fmt::format("gateway at 127.0.0.1:{} rejected the admin token", *port));
  }
  auto parsed = parse_outside_json(answer->body);
  // The object test has to come before the lookup, since indexing another JSON type with a name
  // throws. On an object, a missing pairing_code turns into null and fails the string test.
  if (answer->status != 200 || !parsed || !parsed->is_object() || !(*parsed)["pairing_code"].is_string()) {
    return c.fail(
        fmt::format("gateway at 127.0.0.1:{} answered {} to the pairing-code request", *port, answer->status));
  }
  if (c.flag("--json")) {
    c.json(
        OJson{{"pairing_code", (*parsed)["pairing_code"]}, {"expires_in_secs", parsed->value("expires_in_secs", 300)}});
  } else {
    c.line(fmt::format("Pairing code: {} (expires in {} s)", (*parsed)["pairing_code"].get<std::string>(),
                       parsed->value("expires_in_secs", 300)));
  }
  return 0;
}

// stand-in helpers

int standin(Cli& c) {
  if (c.words.size() == 2 && c.words[1] == "reset") {
    std::error_code ec;
    // The counters file is looked for beside the record file when that variable is set, otherwise
    // in the config directory. The two other files are taken from the config directory in both
    // cases.
    fs::path counters_dir = c.config_dir;
    if (const char* r = std::getenv("BRINDLEX_STANDIN_RECORD"); r != nullptr && *r != '\0')
      counters_dir = fs::path(r).parent_path();
    // Errors from these removals are ignored, so a reset also succeeds when the files are not
    // there.
    fs::remove(counters_dir / "standin-counters.json", ec);
    fs::remove(c.config_dir / "data" / "gateway" / "paired-tokens.json", ec);
    fs::remove(c.config_dir / "standin-scenario.json", ec);
    c.line("stand-in state cleared");
    return 0;
  }
  if (c.words.size() == 2 && c.words[1] == "sessions") {
    c.out += ostrel::core::to_compact(dump_sessions(c.config_dir)) + "\n";
    return 0;
  }
  if (c.words.size() == 2 && c.words[1] == "routes") {
    for (const std::string& line : route_lines()) c.line(line);
    return 0;
  }
  return c.usage("brindlex standin <reset|sessions|routes> --config-dir <dir>");
}

// Maps the name made by sub_name to its command and returns the exit code. A new two-word command
// needs an entry here, and its first word must be in sub_name's list.
int dispatch(Cli& c) {
  const std::string& s = c.sub;
  if (s == "config get") return config_get(c);
  if (s == "config set") return config_set(c);
  if (s == "config init") return config_init(c);
  if (s == "config migrate") return config_migrate(c);
  if (s == "config patch") return config_patch(c);
  if (s == "status") return status(c);
  if (s == "agents list") return agents_list(c);
  if (s == "agents create") return agents_create(c);
  if (s == "agents rename") return agents_rename(c);
  if (s == "agents delete") return agents_delete(c);
  if (s == "providers create") return providers(c, true);
  if (s == "providers delete") return providers(c, false);
  if (s == "channels delete") return channels_delete(c);
  if (s == "gateway get-paircode") return get_paircode(c);
  // Matched on the first word alone, so an unknown second word gets this command's own usage text
  // rather than the general one.
  if (c.words[0] == "standin") return standin(c);
  c.err += std::string(kGeneralUsage) + "\n";
  return 2;
}

// Fills the parts of `c` from argv; false on a usage error (message already in c.err).
bool parse_args(Cli& c, int argc, char** argv) {
  std::optional<std::string> config_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Accepts both spellings: "--port 80" takes the next argument and moves `i` past it, while
    // "--port=80" takes what follows the equals sign. An option at the end of the line with no
    // value gives nullopt.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a == name) {
        if (i + 1 >= argc) return std::nullopt;
        return std::string(argv[++i]);
      }
      return std::string(a.substr(name.size() + 1));
    };
    if (a == "--config-dir" || a.starts_with("--config-dir=")) {
      config_dir = value("--config-dir");
      if (!config_dir) return false;
    } else if (a == "--port" || a.starts_with("--port=")) {
      c.port = value("--port");
      if (!c.port) return false;
    } else if (a.starts_with("--") && a.size() > 2) {
      c.flags.insert(std::string(a));
    } else {
      c.words.emplace_back(a);
    }
  }
  // The environment is asked only when the option was not given. An explicit but empty
  // `--config-dir=` does not fall back to it and is a usage error.
  if (!config_dir) {
    if (const char* env = std::getenv("BRINDLEX_CONFIG_DIR"); env != nullptr && *env != '\0') config_dir = env;
  }
  if (!config_dir || config_dir->empty()) return false;
  c.config_dir = *config_dir;
  return true;
}

// "config set a.b 1" gives "config set", and "status" gives "status". A group word with nothing
// after it is returned alone, which dispatch then fails to match.
std::string sub_name(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  static const std::set<std::string> two_word = {"config", "agents", "providers", "channels", "gateway", "standin"};
  if (two_word.contains(words[0]) && words.size() >= 2) return words[0] + " " + words[1];
  return words[0];
}

}  // namespace

int print_general_usage() {
  std::string line = std::string(kGeneralUsage) + "\n";
  write_all(STDERR_FILENO, line);
  return 2;
}

int run_cli(int argc, char** argv) {
  Cli c;
  std::string first = argc > 1 ? argv[1] : "";
  // Help needs no config directory, so it is answered before the arguments are parsed. It goes to
  // stderr with exit code 2 and is not recorded.
  if (first.empty() || first == "help" || first == "--help" || first == "-h") return print_general_usage();
  int code;
  if (!parse_args(c, argc, argv)) {
    scenario().load({});
    c.err += "Usage: brindlex <sub-command> … --config-dir <dir>\n";
    code = 2;
  } else {
    scenario().load(c.config_dir);
    // A command killed mid-write leaves its temporary file; the next command removes it.
    remove_stale_command_temps(c.config_dir);
    c.sub = sub_name(c.words);
    // The run is counted only if the scenario uses counters; otherwise `count` stays 0.
    long long count = scenario().uses_counters() ? bump_counter(c.config_dir, c.sub) : 0;
    auto selects = [&](std::string_view name) {
      auto v = scenario().find(name);
      return v && spec_selects(*v, c.sub, count);
    };
    // Hangs before the command runs, so nothing has been changed or printed.
    if (selects("cli.hang")) {
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::optional<std::string> complaint;
    if (auto v = scenario().find("cli.complain")) {
      // Split at the last colon, so the selector may contain colons itself. "config
      // set:usage-indented" picks the command "config set" and the complaint "usage-indented".
      std::size_t colon = v->rfind(':');
      if (colon != std::string::npos && spec_selects(v->substr(0, colon), c.sub, count))
        complaint = v->substr(colon + 1);
    }
    // An injected failure takes precedence over a complaint, and either one replaces the command,
    // which then does not run at all.
    if (selects("cli.fail")) {
      c.err += fmt::format("Error: stand-in: injected failure in {}\n", c.sub);
      code = 2;
    } else if (complaint) {
      // The complaint's text picks its form: "usage-indented" prints "  Usage: ..." with two
      // leading spaces. It goes to stdout with exit code 0, so the code alone does not reveal it.
      std::string word = complaint->starts_with("usage") ? "Usage" : "Error";
      std::string indent = complaint->ends_with("-indented") ? "  " : "";
      c.out += fmt::format("{}{}: stand-in complaint\n", indent, word);
      code = 0;
    } else {
      code = dispatch(c);
    }
    // Adds 1100 lines of 100 bytes, 110,000 bytes in all, after whatever the command printed.
    if (selects("cli.big-output")) {
      std::string filler(99, 'x');
      for (int i = 0; i < 1100; ++i) c.out += filler + "\n";
    }
  }
  // The gathered output leaves the process here, all of stdout before stderr, whatever order it
  // was produced in.
  write_all(STDOUT_FILENO, c.out);
  write_all(STDERR_FILENO, c.err);
  if (recording()) {
    nlohmann::json args = nlohmann::json::array();
    // Arguments may hold bytes that are not valid UTF-8, which the JSON library refuses to write
    // out, so they are converted first.
    for (int i = 0; i < argc; ++i) args.push_back(ostrel::core::utf8_lossy(argv[i]));
    std::error_code ec;
    record({{"kind", "cli"},
            {"argv", args},
            {"cwd", fs::current_path(ec).string()},
            {"env", environment_json()},
            {"exit", code},
            {"stdout_bytes", c.out.size()}});
  }
  return code;
}

}  // namespace brindlex
