// Our tickets tool server (the node stand-in's ticket script) over its standard input:
// numbering, sealing, the idempotency key, the attachment folder and the heartbeat read.
#include "support/temp_home.h"
#include "tickets/ticket_fixture.h"
#include "tickets/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <regex>

#include "core/process.h"
#include "core/time.h"

namespace ostrel::test {
namespace {

using namespace tickets;
using core::Json;

// Each request one line; the answers' results (or errors) in order.
core::SpawnSpec server_spec() {
  // The root is asked for on every call, so the server works on the same database that a test
  // opens with Store::open(core::data_root()).
  fs::path root = core::data_root();
  core::SpawnSpec spec;
  // The value after --agent becomes the requester of a ticket whose call names none: the first
  // test expects "ostrel" for k1, and "worker-a" for k2, which passes its own.
  spec.argv = {(build_dir() / "runtime" / "node" / "linux" / "node").string(),
               (build_dir() / "runtime" / "ostrel-tickets" / "mcp-server.js").string(),
               "--db",
               (root / "superagent" / "tickets.db").string(),
               "--loop",
               (root / "superagent" / "loop.json").string(),
               "--agent",
               "ostrel",
               "--version",
               "2.0.3"};
  return spec;
}

// Runs one server process over the whole list of calls and pairs answers with calls by position;
// the ids in the replies are not compared. The calls share that process, so a later call sees the
// tickets of the earlier ones.
std::vector<Json> serve(const std::vector<Json>& calls) {
  core::SpawnSpec spec = server_spec();
  std::string input;
  int id = 1;
  // A call is a two-element array: the tool's name, then its arguments object.
  for (const auto& c : calls) {
    // dump() without an indent escapes line breaks inside strings, so a request stays on one line
    // and the added newline is what ends it.
    input += Json{{"jsonrpc", "2.0"},
                  {"id", id++},
                  {"method", "tools/call"},
                  {"params", {{"name", c[0]}, {"arguments", c[1]}}}}
                 .dump() +
             "\n";
  }
  auto done = core::run_capture(spec, {.timeout = std::chrono::seconds(60), .input = input});
  // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
  // here, and the empty list returned below stops the caller at its size assertion before it
  // indexes an answer.
  EXPECT_TRUE(done) << (done ? "" : done.error().text());
  std::vector<Json> out;
  if (!done) return out;
  std::istringstream lines(done->out);
  for (std::string line; std::getline(lines, line);) {
    // A reply without a result, such as a protocol error, is not turned into an entry: reading its
    // missing text as a string throws and fails the test.
    auto reply = Json::parse(line);
    auto& result = reply["result"];
    std::string text = result["content"][0]["text"];
    // On success the text is itself a JSON document and is parsed a second time; on failure it is
    // a plain message and is wrapped, so {"error": "no such ticket"} can be compared like an
    // answer.
    out.push_back(result["isError"].get<bool>() ? Json{{"error", text}} : Json::parse(text));
  }
  return out;
}

// Five calls cover the cases: a full ticket, the same key again, a second key with its own
// requester, an attachment path that climbs out of its folder, and a ticket without task_text.
TEST(TicketsServer, CreatesSealedNumberedTicketsOnce) {
  // The "extra" key is there on purpose: the seal of an exit_code check leaves unknown keys out,
  // so the seal compared below must not depend on it.
  Json acceptance = Json::parse(R"([{"kind":"exit_code","program":"/bin/true","extra":1},{"kind":"human_confirm"}])");
  fs::create_directories(core::data_root() / "superagent");
  // The heartbeat has to be on disk before the server starts. The stream is a temporary, so the
  // file is flushed and closed at the end of this statement.
  std::ofstream(core::data_root() / "superagent" / "loop.json")
      << Json{{"running", true}, {"updated_at_ms", core::now_millis()}}.dump();
  auto answers = serve({
      Json::array({"ticket_create",
                   {{"title", "a"},
                    {"task_text", "do"},
                    {"idempotency_key", "k1"},
                    {"acceptance", acceptance},
                    {"attachments", {{{"path", "docs/brief.md"}, {"content", "hello"}}}}}}),
      Json::array({"ticket_create", {{"title", "again"}, {"task_text", "do"}, {"idempotency_key", "k1"}}}),
      Json::array({"ticket_create",
                   {{"title", "b"}, {"task_text", "do"}, {"idempotency_key", "k2"}, {"requester", "worker-a"}}}),
      Json::array({"ticket_create",
                   {{"title", "c"},
                    {"task_text", "do"},
                    {"idempotency_key", "k3"},
                    {"attachments", {{{"path", "../escape"}, {"content", "x"}}}}}}),
      Json::array({"ticket_create", {{"title", "d"}, {"idempotency_key", "k4"}}}),
  });
  // Fatal, because the lines below index up to answers[4].
  ASSERT_EQ(answers.size(), 5u);
  std::string id = answers[0]["id"];
  EXPECT_EQ(answers[0]["short_no"], 1);
  EXPECT_EQ(answers[0]["existing"], false);
  // Holds because loop.json says running and carries the current time.
  EXPECT_EQ(answers[0]["loop_fresh"], true);
  // The key alone decides: the second call has another title, yet gets the first ticket's id back.
  EXPECT_EQ(answers[1]["id"], id);
  EXPECT_EQ(answers[1]["existing"], true);
  // The repeated key used up no number, so the next new ticket is 2 and not 3.
  EXPECT_EQ(answers[2]["short_no"], 2);
  EXPECT_TRUE(answers[3].contains("error"));
  EXPECT_TRUE(answers[4].contains("error"));

  auto store = *Store::open(core::data_root());
  // Two steps of unwrapping: the outer result of the query, then the ticket found in it.
  auto t = **load_ticket(store, id);
  EXPECT_EQ(t.state, "queued");
  EXPECT_EQ(t.requester, "ostrel");
  // The seal the server stored is checked against one computed here from the same raw list.
  EXPECT_EQ(t.acceptance_sha256, acceptance_seal(acceptance));
  // Fixed-width UTC text with three digits of milliseconds sorts as a string in time order.
  EXPECT_TRUE(std::regex_match(t.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << t.created_at;
  EXPECT_EQ((**load_ticket(store, answers[2]["id"].get<std::string>())).requester, "worker-a");
  // Five calls less one repeat and two refusals leave two rows.
  EXPECT_EQ(list_recent_tickets(store, 10)->size(), 2u);
  // Each new ticket starts its history with one "created" by its requester; the repeated key adds none.
  auto events = *list_ticket_events(store, id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "created");
  EXPECT_EQ(events[0].actor, "ostrel");
  auto other = *list_ticket_events(store, answers[2]["id"].get<std::string>());
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].actor, "worker-a");

  // The attachment folder is named after the ticket's id, not its short number.
  fs::path inbox = core::data_root() / "superagent" / "inbox" / id;
  std::ifstream manifest(inbox / "manifest.json");
  Json listed = Json::parse(std::string((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "docs/brief.md");
  // The size counts the bytes of the content: "hello" is 5.
  EXPECT_EQ(listed[0]["bytes"], 5);
  EXPECT_EQ(listed[0]["sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The refused ticket left no folder behind.
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(core::data_root() / "superagent" / "inbox")) ++folders;
  // Two tickets exist but one folder: the ticket created without attachments has none either.
  EXPECT_EQ(folders, 1u);
}

// A tool server stopped inside one ticket_create, after its attachments and before its
// commit, holding the database's write lock.
class HeldCreation {
 public:
  // Returns once the server has reported that it is held, so the caller can look at the half-made
  // ticket at once. The key also names the gate and the title, so two objects in one data root
  // need different keys.
  explicit HeldCreation(const std::string& key) {
    gate_ = core::data_root() / ("hold-" + key);
    // The gate must exist before the server starts, since the server is given its path in the
    // environment.
    EXPECT_EQ(::mkfifo(gate_.c_str(), 0600), 0);
    core::SpawnSpec spec = server_spec();
    spec.env.push_back({"NODE_STANDIN_TICKETS_HOLD", gate_.string()});
    // The write end stays open in in_, so the server does not meet the end of its input while it
    // is held.
    spec.in = core::Stdio::pipe();
    spec.out = core::Stdio::pipe();
    spec.err = core::Stdio::pipe();
    auto child = core::spawn(spec);
    EXPECT_TRUE(child);
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    err_ = child_.take_stderr();
    Json call = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "ticket_create"},
                   {"arguments",
                    {{"title", key},
                     {"task_text", "do"},
                     {"idempotency_key", key},
                     {"attachments", {{{"path", "docs/brief.md"}, {"content", "hello"}}}}}}}}};
    std::string line = call.dump() + "\n";
    EXPECT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Waits for the server's signal instead of sleeping. If the server dies first, the read meets
    // the end of the pipe and the comparison fails rather than hangs.
    EXPECT_EQ(read_until(err_.get(), "held\n"), "held\n");
  }
  // Lets the creation go on to its commit; the ticket's id.
  std::string release() {
    // Opening a FIFO for writing blocks until a reader has it open, so the byte cannot be written
    // before the server is waiting for it.
    int fd = ::open(gate_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    // Reading the answer before returning means the creation is finished when the caller goes on.
    std::string answer = read_until(out_.get(), "\n");
    auto text = Json::parse(answer)["result"]["content"][0]["text"].get<std::string>();
    return Json::parse(text)["id"];
  }
  // SIGKILL cannot be handled, so the server gets no chance to commit or to remove its folder.
  void kill() { (void)child_.kill(SIGKILL); }

 private:
  // Reads byte by byte so that nothing after the end mark is taken from the pipe. At the end of
  // the pipe or on a read error it returns what has come so far.
  static std::string read_until(int fd, std::string_view end) {
    std::string got;
    char c = 0;
    while (!got.ends_with(end) && ::read(fd, &c, 1) == 1) got += c;
    return got;
  }
  fs::path gate_;
  core::Child child_;
  core::OwnedFd in_, out_, err_;
};

// With the error code, a missing inbox gives an empty list instead of an exception. Directory
// order is unspecified, so the names are sorted to make two snapshots comparable. Links and plain
// files are listed too.
std::vector<std::string> inbox_folders() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(core::data_root() / "superagent" / "inbox", ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A creation killed between its attachments and its commit leaves a folder no ticket
// names; the start's sweep removes it, and only it: a creation in flight keeps the write
// lock, so the sweep gives way instead of taking its folder, and a committed ticket's
// folder, names that are no ticket id and links stay.
TEST(TicketsServer, FoldersOfCreationsKilledBeforeTheirCommitAreSweptAtStart) {
  ASSERT_TRUE(Store::open(core::data_root()));
  fs::path inbox = core::data_root() / "superagent" / "inbox";

  HeldCreation killed("killed");
  std::vector<std::string> left = inbox_folders();
  ASSERT_EQ(left.size(), 1u);
  std::string orphan = left[0];
  // In flight: the folder is there without its row, and the sweep must not take it.
  auto busy = sweep_orphan_inboxes(core::data_root(), std::chrono::milliseconds(50));
  EXPECT_FALSE(busy);
  EXPECT_EQ(inbox_folders(), left);
  killed.kill();
  // The folder is not part of the database transaction, so losing the uncommitted row does not
  // remove it.
  EXPECT_EQ(inbox_folders(), left);
  EXPECT_TRUE(fs::exists(inbox / orphan / "manifest.json"));

  // This creation can reach its hold only after the killed server's write lock is gone.
  HeldCreation committed("committed");
  std::string kept = committed.release();

  fs::create_directories(inbox / "notes");
  fs::create_directories(core::data_root() / "elsewhere");
  write_text(core::data_root() / "elsewhere" / "keep.txt", "mine");
  // The name has the form of a ticket id and no ticket has it, so being a link is the one thing
  // that keeps it from the sweep.
  std::string linked = "00000000-0000-4000-8000-000000000000";
  fs::create_directory_symlink(core::data_root() / "elsewhere", inbox / linked);

  auto swept = sweep_orphan_inboxes(core::data_root());
  ASSERT_TRUE(swept) << swept.error();
  // Comparing the whole list shows that nothing but the orphan was reported as removed.
  EXPECT_EQ(*swept, std::vector<std::string>{orphan});
  EXPECT_FALSE(fs::exists(inbox / orphan));
  EXPECT_TRUE(fs::exists(inbox / kept / "docs" / "brief.md"));
  EXPECT_TRUE(fs::exists(inbox / "notes"));
  EXPECT_TRUE(fs::is_symlink(inbox / linked));
  // The link's target is intact as well: the sweep did not follow the link and delete behind it.
  EXPECT_EQ(read_text(core::data_root() / "elsewhere" / "keep.txt"), "mine");
}

// A model follows the tickets it filed: newest first, by state, one with its events.
TEST(TicketsServer, ListsAndShowsTickets) {
  // The last four calls are one lookup by short number and three kinds of refusal around it, plus
  // a list call with a wrong type.
  auto answers = serve({
      Json::array({"ticket_create", {{"title", "first"}, {"task_text", "do"}, {"idempotency_key", "k1"}}}),
      Json::array({"ticket_create", {{"title", "second"}, {"task_text", "do"}, {"idempotency_key", "k2"}}}),
      Json::array({"ticket_list", Json::object()}),
      Json::array({"ticket_list", {{"state", "done"}}}),
      Json::array({"ticket_get", {{"short_no", 1}}}),
      Json::array({"ticket_get", {{"id", "no-such' OR 1=1 --"}}}),
      Json::array({"ticket_get", Json::object()}),
      Json::array({"ticket_list", {{"limit", "ten"}}}),
  });
  ASSERT_EQ(answers.size(), 8u);
  ASSERT_EQ(answers[2]["tickets"].size(), 2u);
  EXPECT_EQ(answers[2]["tickets"][0]["title"], "second");
  EXPECT_EQ(answers[2]["tickets"][1]["state"], "queued");
  // A state that no ticket is in gives an empty list, not an error.
  EXPECT_TRUE(answers[3]["tickets"].empty());
  EXPECT_EQ(answers[4]["title"], "first");
  EXPECT_EQ(answers[4]["id"], answers[0]["id"]);
  ASSERT_EQ(answers[4]["events"].size(), 1u);
  EXPECT_EQ(answers[4]["events"][0]["kind"], "created");
  // The quote and the SQL after it are compared as part of the id, so the condition 1=1 matches no
  // row.
  EXPECT_EQ(answers[5], Json({{"error", "no such ticket"}}));
  EXPECT_EQ(answers[6], Json({{"error", "id or short_no is required"}}));
  EXPECT_EQ(answers[7], Json({{"error", "limit must be an integer"}}));
}

}  // namespace
}  // namespace ostrel::test
