// The built ostrel-cred-mcp driven through pipes, its answer lines compared byte for byte.
#include "core/json.h"
#include "core/text.h"
#include "cred_mcp/child.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// An answer line as the server writes it, built by hand rather than by our JSON writer.
std::string escaped(const std::string& s) {
  // Escapes just the quote and the backslash. Control characters pass through unchanged, so
  // expected texts must not contain them; UTF-8 bytes pass through as well, which is how the
  // Chinese messages below stay readable.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
// `id` is pasted in as raw JSON, so a string id must bring its own quotes. `text` is escaped here,
// so callers pass it plain. Keys stand in alphabetical order because the comparison is by bytes,
// and a success carries no `isError` key at all instead of a false one.
std::string tool_line(const std::string& id, const std::string& text, bool error) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":"{}","type":"text"}}]{}}}}})", id,
                     escaped(text), error ? R"(,"isError":true)" : "");
}
// The message is escaped twice: once as a string inside the inner error object, then again when
// `tool_line` puts that object into the `text` string. A quote in the message therefore ends up as
// three backslashes and a quote on the wire.
std::string tool_error_line(const std::string& id, const std::string& message) {
  return tool_line(id, fmt::format(R"({{"error":"{}"}})", escaped(message)), true);
}
// Both `name` and `arguments` go in unescaped. `arguments` has to be a JSON value already, which
// lets the tests send wrong types such as `null`.
std::string call(const std::string& id, const std::string& name, const std::string& arguments) {
  return fmt::format(R"({{"id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id, name,
                     arguments);
}

// Each piece is copied into a string of its own, so the result does not depend on `out` staying
// alive.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (auto l : core::split_lines(out)) lines.emplace_back(l);
  return lines;
}

// One row of a conversation. Rows share a server process, so their order matters wherever the
// server keeps state between calls.
struct Exchange {
  std::string input;   // one line, sent with a line feed
  std::string answer;  // the answer line; empty: no answer
};

// Fixture for tests that talk to the server over standard input. `run` feeds a whole input at once
// and returns the collected output, while tests that need to see the timing of answers start a
// `ChildProcess` with the same `base_args`.
class ServerLines : public ::testing::Test {
 protected:
  std::vector<std::string> base_args() {
    return {cred_mcp_binary(), "--data-dir", (test_root() / "data").string(), "--requests-dir",
            (test_root() / "requests").string()};
  }
  RunResult run(const std::string& input, ChildOptions options = {}) {
    return run_program(base_args(), input, options);
  }
  // Sends all rows to a single process and compares the answers in order. Rows with an empty
  // answer add nothing to `expected`, so a reply to an input that should stay silent shows up as a
  // wrong count.
  void expect_exchanges(const std::vector<Exchange>& table) {
    std::string input;
    std::vector<std::string> expected;
    for (const auto& e : table) {
      input += e.input + "\n";
      if (!e.answer.empty()) expected.push_back(e.answer);
    }
    RunResult r = run(input);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = lines_of(r.out);
    // The sizes must agree before the loop, since it indexes both vectors by the same `i`. The
    // whole output is printed on a mismatch because the extra or lacking line could be anywhere.
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "answer " << i;
  }
};

TEST_F(ServerLines, JsonRpcFramingAndMethods) {
  // A missing method or a missing id means silence, but an id of `null` is still answered. A
  // method that is not a string gets an error even without an id. Columns count from 1: in
  // `{"id":1,"method":"ping"} x` the object takes 24 columns and the space one, so the stray x is
  // at 26. Object ids come back with sorted keys. Brackets inside a string do not count as
  // nesting, so 200 of them are fine, while 129 real ones fail at the 129th. Rows after `shutdown`
  // are still answered.
  expect_exchanges({
      {"", ""},
      {" \t ", ""},
      {"\r", ""},
      {"{}", ""},
      {R"({"id":1})", ""},
      {R"({"method":"tools/call","params":{"name":"credential_list"}})", ""},
      {R"({"id":3,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"id":7,"method":5})",
       R"({"error":{"code":-32600,"message":"method must be a string"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"method":5})", R"({"error":{"code":-32600,"message":"method must be a string"},"id":null,"jsonrpc":"2.0"})"},
      {"[1,2]", R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"("ping")", R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} x)",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 26"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"ping")",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 23"},"id":null,"jsonrpc":"2.0"})"},
      {"\xE3\x80\x80{\"id\":\"a-1\",\"method\":\"ping\"}\xE3\x80\x80", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":{"z":1,"a":[true]}})", R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-5,"method":"shutdown"})", R"({"id":-5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":8,"method":"ping","params":[1]})", R"({"id":8,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"ostrel-credentials","version":"1.1.0"}}})"},
      {R"({"id":10,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"unknown method: Ping"},"id":10,"jsonrpc":"2.0"})"},
      {std::string(R"({"id":11,"method":")") + std::string(200, '[') + "\"}",
       R"({"error":{"code":-32601,"message":"unknown method: )" + std::string(200, '[') +
           R"("},"id":11,"jsonrpc":"2.0"})"},
      {std::string(129, '[') + std::string(129, ']'),
       R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 129"},"id":null,"jsonrpc":"2.0"})"},
  });
}

// A line is read to its line feed: what follows a NUL byte is trailing, not the line's end.
TEST_F(ServerLines, ALineIsReadPastANulByte) {
  using namespace std::string_literals;
  // The request object with a one-digit id is 40 bytes long, so the NUL right after it is column
  // 41 in each of the first three rows.
  const std::string trailing =
      R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 41"},"id":null,"jsonrpc":"2.0"})";
  // The `s` suffix keeps the full length of each literal; a string built from a plain character
  // pointer would stop at the NUL and the test would send an ordinary ping. The last row shows
  // that the server still finds the start of the next line after four refusals.
  expect_exchanges({
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0junk"s, trailing},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\0"s, trailing},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\0{\"id\":4,\"method\":\"ping\"}"s, trailing},
      {"\0{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}"s,
       R"({"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping"})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
  });
}

// Failures inside a tool call come back as a result with `isError`, not as a JSON-RPC `error`
// object, so the client sees them as tool output.
TEST_F(ServerLines, ToolCallShapesAndArgumentReaders) {
  // Several rows fix the order of the checks. Row 5 has both an unknown tool and bad arguments,
  // and the arguments are reported. Row 7 passes `null` arguments and gets as far as the tool
  // name, which is matched without trimming. Row 22 refuses a `secret` key even when its value is
  // null, before the absent host is noticed. For single arguments null counts as a wrong type, not
  // as absent (rows 10 and 15). `1e3` is refused although its value is whole, and 4294967296 is
  // 2^32, one more than 32 unsigned bits can hold.
  expect_exchanges({
      {R"({"id":1,"method":"tools/call"})", tool_error_line("1", "params.name is required and must be a string")},
      {R"({"id":2,"method":"tools/call","params":null})",
       tool_error_line("2", "params.name is required and must be a string")},
      {R"({"id":3,"method":"tools/call","params":{"name":7}})",
       tool_error_line("3", "params.name is required and must be a string")},
      {R"({"id":4,"method":"tools/call","params":{"name":"credential_list","arguments":[]}})",
       tool_error_line("4", "params.arguments must be a JSON object")},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope","arguments":"x"}})",
       tool_error_line("5", "params.arguments must be a JSON object")},
      {call("6", "Credential_list", "{}"), tool_error_line("6", "unknown tool: Credential_list")},
      {call("7", "credential_list ", "null"), tool_error_line("7", "unknown tool: credential_list ")},
      {R"({"id":8,"method":"tools/call","params":{"name":"credential_has"}})",
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"missing required argument: host\"}","type":"text"}],"isError":true}})"},
      {call("9", "credential_get", R"({"host":5})"), tool_error_line("9", "argument 'host' must be a string")},
      {call("10", "credential_get", R"({"host":null})"), tool_error_line("10", "argument 'host' must be a string")},
      {call("11", "credential_has", R"({"host":""})"), tool_error_line("11", "invalid host '': empty")},
      {call("12", "credential_get", R"({"host":"a_b"})"),
       tool_error_line("12", "invalid host 'a_b': only A-Z a-z 0-9 . - are allowed")},
      {call("13", "credential_get", R"({"host":"a.org","username":5})"),
       tool_error_line("13", "argument 'username' must be a string")},
      {call("14", "credential_has", R"({"host":"a.org","username":"  "})"),
       tool_error_line("14", "invalid username: empty")},
      {call("15", "credential_set", R"({"host":"a.org","username":null,"secret":"s"})"),
       tool_error_line("15", "argument 'username' must be a string")},
      {call("16", "credential_set", R"({"host":"a.org","secret":"s"})"),
       tool_error_line("16", "missing required argument: username")},
      {call("17", "credential_set", R"({"host":"a.org","username":"a|b","secret":"s"})"),
       tool_error_line("17", "invalid username: must not contain '|' (keyring account separator)")},
      {call("18", "credential_set", R"({"host":"a.org","username":"u"})"),
       tool_error_line("18", "missing required argument: secret")},
      {call("19", "credential_set", R"({"host":"a.org","username":"u","secret":""})"),
       tool_error_line("19", "secret is empty for host a.org")},
      {call("20", "credential_delete", R"({"host":"a.org"})"),
       tool_error_line("20", "missing required argument: username")},
      {call("21", "credential_list", R"({"ignored":true})"), tool_line("21", R"({"entries":[]})", false)},
      {call("22", "credential_request", R"({"secret":null})"),
       tool_error_line("22",
                       "credential_request does not take a secret; the secret only travels through the answer file")},
      {call("23", "credential_request", R"({"host":"r.org","kind":"sms"})"),
       tool_error_line("23", "argument 'kind' must be one of: site, mail, otp")},
      {call("24", "credential_request", R"({"host":"r.org","timeout_ms":1e3})"),
       tool_error_line("24", "argument 'timeout_ms' must be a non-negative integer")},
      {call("25", "credential_request", R"({"host":"r.org","step":4294967296})"),
       tool_error_line("25", "argument 'step' is out of range")},
  });
}

TEST_F(ServerLines, FailureReportsAreCountedPerAccountForTheProcess) {
  // `user` is raw JSON, either a quoted name or `null`. The count `n` appears twice, as the
  // `failures` number and inside the message.
  auto recorded = [](const std::string& id, int n, const std::string& user) {
    return tool_line(
        id,
        fmt::format(
            R"({{"failures":{},"host":"r.org","message":"已记一次失败（第 {} 次）；同一账号连续 3 次后不再弹窗。","status":"failure_recorded","username":{}}})",
            n, n, user),
        false);
  };
  // Built once with the one-character id "0" as a placeholder, which `with_id` then swaps for the
  // id of each row.
  std::string needs_human = tool_line(
      "0",
      R"({"error":"credential request needs a human","failures":3,"host":"r.org","message":"连续 3 次凭据失败，已停止自动重试；请让人手动处理这个站点。","status":"needs_human","username":"u"})",
      true);
  // Index 6 is the character right after `{"id":`, so exactly the placeholder is replaced. `line`
  // is taken by value, which leaves `needs_human` unchanged for the next row.
  auto with_id = [&](std::string line, const std::string& id) { return line.replace(6, 1, id); };
  const std::string report = R"({"host":"r.org","username":"u","report_failure":true})";
  // Reports for u are rows 1, 3 and 4, giving 1, 2 and then the stop at 3. Row 2 names no user and
  // has a count of its own: it answers 1 and does not push row 3 to 3. Row 6 reports once more,
  // yet the answer still says 3. Reordering the rows changes the expected numbers.
  expect_exchanges({
      {call("1", "credential_request", report), recorded("1", 1, "\"u\"")},
      {call("2", "credential_request", R"({"host":"r.org","report_failure":true})"), recorded("2", 1, "null")},
      {call("3", "credential_request", report), recorded("3", 2, "\"u\"")},
      {call("4", "credential_request", report), with_id(needs_human, "4")},
      // From now on nobody is asked, report or not (a request would wait for an answer).
      {call("5", "credential_request", R"({"host":"r.org","username":"u"})"), with_id(needs_human, "5")},
      {call("6", "credential_request", report), with_id(needs_human, "6")},
  });
  // No request was put before a human at any point, so even the folder for requests must not have
  // been created.
  EXPECT_FALSE(fs::exists(test_root() / "requests"));
}

TEST_F(ServerLines, ListsTheSixToolsInOrder) {
  RunResult r = run(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"
                    "\n");
  auto answer = core::parse_json(r.out);
  ASSERT_TRUE(answer) << r.out;
  // A reference into `answer`, which has to stay alive for the rest of the test.
  const auto& tools = (*answer)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"credential_has", "credential_get", "credential_list", "credential_set",
                                             "credential_delete", "credential_request"}));
  // Searched in the raw output, not in the parsed value, because parsing would hide the key order
  // and whether the Chinese text was written as plain UTF-8 or as escapes.
  EXPECT_NE(
      r.out.find(
          R"({"description":"列出索引里全部凭据的元数据（host / username / saved_at_ms / last_used_ms）。永不包含 secret。","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"credential_list"})"),
      std::string::npos);
  // Positions 5, 3 and 0 used from here on are `credential_request`, `credential_set` and
  // `credential_has`, according to the name order checked above. A reordered list breaks these
  // lines too.
  const auto& request = tools[5]["inputSchema"];
  EXPECT_EQ(request["properties"]["kind"]["enum"], (core::Json{"site", "mail", "otp"}));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], (core::Json{"host", "username", "secret"}));
  // Just the two ends of the description are compared, so the example host between them can change
  // without touching this test.
  std::string host_description = tools[0]["inputSchema"]["properties"]["host"]["description"];
  EXPECT_TRUE(host_description.starts_with("站点 host，例如 ")) << host_description;
  EXPECT_TRUE(host_description.ends_with("（不带 scheme / 端口 / 路径）")) << host_description;
  for (const auto& t : tools) EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
}

TEST_F(ServerLines, LineEndingsAndTheEndOfInput) {
  // The first line ends in CR LF and the second has no line ending. Both must be answered, and
  // both answers end in a bare line feed.
  RunResult r = run("{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Full equality on standard error: besides the start line, a normal session logs nothing.
  EXPECT_EQ(r.err, fmt::format("cred_mcp: start detail=server=ostrel-credentials version=1.1.0 index_dir={}\n",
                               (test_root() / "data").string()));
}

TEST_F(ServerLines, ALineThatIsNotUtf8EndsTheServer) {
  // The byte 0xFF cannot occur in UTF-8. Request 1 is answered as usual, request 3 is well formed
  // but gets no answer because reading stops at the bad line, and the exit status is still 0.
  RunResult r = run("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xff\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(r.err.ends_with("cred_mcp: stdin read failed detail=stream did not contain valid UTF-8\n")) << r.err;
}

TEST_F(ServerLines, AnswersEachLineBeforeTheNextIsRead) {
  // Each `read_line` here waits for an answer while the server's input is still open. A server
  // that held its answers back until the end of input would pass the table tests but get stuck in
  // this one.
  ChildProcess server(base_args());
  server.write(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n");
  auto init = server.read_line();
  ASSERT_TRUE(init);
  EXPECT_NE(init->find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
  // The notification gets no answer, so the next line read must already belong to the `tools/list`
  // request with id 1.
  server.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n");
  server.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
               "\n");
  auto list = server.read_line();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)")) << *list;
  server.write(call("2", "credential_list", "{}") + "\n");
  // `read_line` gives an optional; if the output had ended, the empty optional would compare
  // unequal and fail here without being dereferenced.
  EXPECT_EQ(server.read_line(), tool_line("2", R"({"entries":[]})", false));
  EXPECT_EQ(server.finish(), 0);
  // The lines taken by `read_line` are no longer part of `out()`, so an empty string means that
  // the server wrote nothing beyond the expected answers.
  EXPECT_EQ(server.out(), "");
}

// Sends one ping request padded to exactly `size` bytes before its line feed, a piece
// at a time, so the test itself never holds the whole line.
void write_padded_ping(ChildProcess& server, int id, std::size_t size, bool line_feed = true) {
  const std::string head = fmt::format(R"({{"id":{},"method":"ping","pad":")", id);
  const std::string tail = R"("})";
  const std::string piece(1 << 20, 'a');
  server.write(head);
  for (std::size_t left = size - head.size() - tail.size(); left > 0;) {
    std::size_t n = std::min(left, piece.size());
    server.write(std::string_view(piece).substr(0, n));
    left -= n;
  }
  // The line feed comes on top of `size`. Leaving it out makes this an unfinished last line that
  // is ended by the close of the input.
  server.write(line_feed ? tail + "\n" : tail);
}

std::string ping_answer(int id) { return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id); }

// The id is null although the padded pings carry one near their start: a refused line is not
// parsed for its id. 16777216 is 16 times 2^20, the same number as `kLimit` in the test below.
const std::string kLineTooLongAnswer =
    R"({"error":{"code":-32700,"message":"parse error: line longer than 16777216 bytes"},"id":null,"jsonrpc":"2.0"})";

// The peak resident size of a live process, from its status file.
std::optional<long> peak_rss_kib(pid_t pid) {
  // The kernel keeps the high-water mark for the life of the process, so a peak that has already
  // passed can still be read. The process must not have been reaped, or its entry under /proc is
  // gone.
  auto status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  for (auto line : core::split_lines(status)) {
    // The label is six characters long. `stol` skips the blanks that follow it and stops before
    // the unit, so a line with `5120 kB` yields 5120.
    if (line.starts_with("VmHWM:")) return std::stol(std::string(line.substr(6)));
  }
  // Reached when the status text has no such line; the caller asserts on it instead of comparing a
  // made-up zero.
  return std::nullopt;
}

TEST_F(ServerLines, ALineOver16MiBIsRefusedWithoutBeingKept) {
  constexpr std::size_t kLimit = 16u << 20;
  ChildProcess server(base_args());
  // Four times the limit, so that a server which collected the whole line before refusing it would
  // go over the 64 * 1024 KiB bound checked below.
  write_padded_ping(server, 1, 64u << 20);
  EXPECT_EQ(server.read_line(), kLineTooLongAnswer);
  // The answer to this ping shows that the rest of the long line was dropped up to its line feed
  // and not taken for new requests.
  server.write("{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(server.read_line(), ping_answer(2));
  // Nothing of the 64 MiB line was held: the peak stays far below its size.
  auto peak = peak_rss_kib(server.pid());
  ASSERT_TRUE(peak);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under the sanitizers the peak holds their shadow memory (and AddressSanitizer's freed-block
  // quarantine).
  EXPECT_LT(*peak, 64 * 1024) << "VmHWM " << *peak << " kB";
#endif

  // Both sides of the boundary: one byte over the limit is refused, and exactly the limit is
  // accepted. The second case also shows that the line feed is not counted.
  write_padded_ping(server, 3, kLimit + 1);
  EXPECT_EQ(server.read_line(), kLineTooLongAnswer);
  write_padded_ping(server, 4, kLimit);
  EXPECT_EQ(server.read_line(), ping_answer(4));
  // An overlong last line without a line feed is refused too, then the input ends.
  write_padded_ping(server, 5, kLimit + 100, false);
  // The input has to be closed first, since without a line feed that is what marks the end of the
  // last line. Its answer is then the one left in `out()`, the earlier ones having been read
  // already.
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(server.out(), kLineTooLongAnswer + "\n");
}

TEST(ServerStart, DataFolderRules) {
  // `options` holds the variables to set and then the names to remove. A variable in both lists
  // ends up set: the fourth row expects /env although `clear` names that variable.
  struct Case {
    std::vector<std::string> args;
    ChildOptions options;
    std::string folder;
  };
  // HOME is not in this list. Rows using `clear` either set it themselves or settle on a folder
  // before it matters, and the rows that need it absent spell out their own list.
  std::vector<std::string> clear = {"OSTRELAI_DATA_DIR", "XDG_DATA_HOME", "USERPROFILE"};
  // The order is flag, OSTRELAI_DATA_DIR, XDG_DATA_HOME, HOME, USERPROFILE, then the current
  // folder. Empty values differ by source: an empty `--data-dir=` is taken as given, an empty
  // OSTRELAI_DATA_DIR or XDG_DATA_HOME falls through to the next source, and an empty HOME is used
  // as it is, giving a relative path and not USERPROFILE. A `--data-dir` with nothing after it
  // counts as absent.
  const Case cases[] = {
      {{"--data-dir", "/x"}, {{{"OSTRELAI_DATA_DIR", "/env"}}, clear}, "/x"},
      {{"--data-dir=/x"}, {{}, clear}, "/x"},
      {{"--data-dir="}, {{{"OSTRELAI_DATA_DIR", "/env"}}, clear}, ""},
      {{"--data-dir"}, {{{"OSTRELAI_DATA_DIR", "/env"}}, clear}, "/env"},
      {{}, {{{"OSTRELAI_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}}, clear}, "/xdg/com.quennet.ostrelai"},
      {{}, {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, clear}, "/h/.local/share/com.quennet.ostrelai"},
      {{}, {{{"HOME", ""}, {"USERPROFILE", "/p"}}, clear}, ".local/share/com.quennet.ostrelai"},
      {{},
       {{{"USERPROFILE", "/p"}}, {"OSTRELAI_DATA_DIR", "XDG_DATA_HOME", "HOME"}},
       "/p/.local/share/com.quennet.ostrelai"},
      {{}, {{}, {"OSTRELAI_DATA_DIR", "XDG_DATA_HOME", "HOME", "USERPROFILE"}}, "./.local/share/com.quennet.ostrelai"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {cred_mcp_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // With empty input the server logs its start and ends, and that log line is where the chosen
    // folder can be read.
    RunResult r = run_program(argv, "", c.options);
    EXPECT_EQ(r.err, "cred_mcp: start detail=server=ostrel-credentials version=1.1.0 index_dir=" + c.folder + "\n")
        << c.folder;
  }
}

TEST(LookupMode, RefusalsPrintOneLineAndExitTwo) {
  // `out` is stored without its line feed, which the comparison adds; `err` is stored complete,
  // because it may be empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  std::string data = (test_root() / "data").string();
  // Status 2 is a refused lookup, status 1 a lookup that found nothing. A blank host counts as
  // missing and is reported before the bad username in the same row. A host that fails its check
  // is answered as null, while a good one is echoed trimmed, as in the last row. That row also
  // leaves standard error empty: not finding an entry is not logged as a failure.
  const Case cases[] = {
      {{"--get"},
       2,
       R"({"error":"missing --host","host":null,"ok":false,"secret":null,"username":null})",
       "cred_mcp: cli get failed detail=missing --host\n"},
      {{"--host", "  ", "--get", "--username", "x|y"},
       2,
       R"({"error":"missing --host","host":null,"ok":false,"secret":null,"username":null})",
       "cred_mcp: cli get failed detail=missing --host\n"},
      {{"--get", "--host=a_b"},
       2,
       R"({"error":"invalid host: only A-Z a-z 0-9 . - are allowed","host":null,"ok":false,"secret":null,"username":null})",
       "cred_mcp: cli get failed detail=invalid host: only A-Z a-z 0-9 . - are allowed\n"},
      {{"--get", "--host", "a.org", "--username", ""},
       2,
       R"({"error":"invalid username: empty","found":false,"host":"a.org","ok":false,"secret":null,"username":""})",
       "cred_mcp: cli get failed host=a.org detail=invalid username: empty\n"},
      // Nothing is stored: the lookup ends before any keyring read.
      {{"--get", "--host", " a.org\t"},
       1,
       R"({"found":false,"host":"a.org","ok":false,"secret":null,"username":null})",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {cred_mcp_binary(), "--data-dir", data};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv, "");
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, c.err);
  }
  // "--get" anywhere selects the mode, even as the value of --data-dir.
  RunResult odd = run_program({cred_mcp_binary(), "--data-dir", "--get", "--host", "a.org"}, "");
  // Status 1 and not 2 means that the host was read and the search took place, even though the
  // mode flag stood where a folder was expected.
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.out, R"({"found":false,"host":"a.org","ok":false,"secret":null,"username":null})"
                     "\n");
}

// Every failure path with the keyring out of reach: errors name the host, the secret
// never shows on standard error or in an answer.
TEST(UnreachableKeyring, FailuresNeverShowTheSecret) {
  // A distinctive text, so that finding it in the output cannot be a coincidence. It is pasted
  // into JSON unescaped below and must therefore contain no quote or backslash.
  const std::string secret = "Zq7-unreachable-s3cret";
  // The bus address names a socket that this test does not create, so connecting fails. DISPLAY is
  // removed as well, since D-Bus can use the X11 display to find or launch a session bus.
  ChildOptions no_bus{{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (test_root() / "no-bus").string()}}, {"DISPLAY"}};
  std::string data = (test_root() / "data").string();
  std::string input =
      call("1", "credential_set", fmt::format(R"({{"host":"k.org","username":"u","secret":"{}"}})", secret)) + "\n" +
      call("2", "credential_get", R"({"host":"k.org","username":"u"})") + "\n" +
      call("3", "credential_delete", R"({"host":"k.org","username":"u"})") + "\n" +
      call("4", "credential_has", R"({"host":"k.org","username":"u"})") + "\n";
  RunResult r = run_program({cred_mcp_binary(), "--data-dir", data}, input, no_bus);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // Prefixes only: what follows the colon is the reason for the failure, which can differ between
  // systems. `credential_has` fails with a read error too, instead of answering that there is no
  // such entry.
  const char* expected[] = {"keyring write failed for host k.org: ", "keyring read failed for host k.org: ",
                            "keyring delete failed for host k.org: ", "keyring read failed for host k.org: "};
  for (std::size_t i = 0; i < 4; ++i) {
    auto answer = core::parse_json(lines[i]).value();
    EXPECT_EQ(answer["result"]["isError"], true);
    // The tool's text is a JSON document inside a JSON string, so it takes a second parse to reach
    // the `error` field.
    auto text = core::parse_json(answer["result"]["content"][0]["text"].get<std::string>()).value();
    EXPECT_TRUE(text["error"].get<std::string>().starts_with(expected[i])) << lines[i];
  }
  EXPECT_NE(r.err.find("cred_mcp: credential_set failed host=k.org detail=keyring write failed for host k.org: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;  // the start line and the set failure
  EXPECT_EQ(r.out.find(secret), std::string::npos);
  EXPECT_EQ(r.err.find(secret), std::string::npos);
  // A failed keyring write must leave no trace in the index; not even its folder is created.
  EXPECT_FALSE(fs::exists(test_root() / "data/credentials"));

  RunResult get =
      run_program({cred_mcp_binary(), "--data-dir", data, "--get", "--host", "k.org", "--username", "u"}, "", no_bus);
  // Here a username is given and the lookup goes on to the keyring, hence status 2. The lookup
  // without a username in the test above ended with status 1 before that point.
  EXPECT_EQ(get.status, 2);
  EXPECT_TRUE(get.out.starts_with(R"({"error":"keyring read failed for host k.org: )")) << get.out;
  EXPECT_TRUE(get.err.starts_with("cred_mcp: cli get failed host=k.org detail=keyring read failed for host k.org: "))
      << get.err;
}

// Children that pause until killed: killed and reaped however the test ends.
struct PausedChildren {
  std::vector<pid_t> pids;
  pid_t add(pid_t pid) {
    // Failed starts arrive as -1 and must not be stored: `kill` with -1 signals every process the
    // user may signal, and with 0 the whole process group.
    if (pid > 0) pids.push_back(pid);
    return pid;
  }
  // Runs on an early return from a failed assertion too. A child that is already dead but not
  // reaped accepts the signal without effect and is then collected by `waitpid`.
  ~PausedChildren() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A child that starts a save of the index as the store does, writing half of it under
// ".index.json.tmp-<its pid>" (0600), and waits there; its pid.
pid_t start_half_written_index(const fs::path& folder) {
  // The pipe tells the parent when the file is in place. Without it the server could be started
  // before the child had written anything.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  // The child must not leave this block, or a second copy of the test program would carry on with
  // the remaining tests.
  if (child == 0) {
    ::close(ready[0]);
    // Asked for in the child, so the number equals the pid that `fork` returns to the parent, and
    // the test can rebuild the name from it.
    std::string name = fmt::format(".index.json.tmp-{}", ::getpid());
    int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // 22 bytes is the length of the whole literal, which breaks off inside the host value, so the
    // file is not valid JSON.
    [[maybe_unused]] ssize_t n = ::write(fd, "[\n  {\n    \"host\": \"a.o", 22);
    n = ::write(ready[1], "w", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child's byte arrives. The parent has closed its own writing end, so if the
  // child dies first the read returns 0 instead of hanging, and the caller gets -1.
  ssize_t n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  return n == 1 ? child : -1;
}

// The server's start removes the index temporaries of saves that were killed (their
// writer reaped or still a zombie) and keeps a live writer's, a link and names it does
// not make.
TEST(ServerStart, RemovesIndexTemporariesOfKilledSaves) {
  fs::path data = test_root() / "data";
  fs::path folder = data / "credentials";
  fs::create_directories(folder);
  write_text(folder / "index.json", "[]");
  PausedChildren children;
  // Not handed to `children`: it is reaped right below, after which its pid is free for reuse and
  // a later kill could hit some other process.
  pid_t reaped = start_half_written_index(folder);
  ASSERT_GT(reaped, 0);
  ::kill(reaped, SIGKILL);
  ::waitpid(reaped, nullptr, 0);
  pid_t unreaped = children.add(start_half_written_index(folder));
  pid_t writing = children.add(start_half_written_index(folder));
  ASSERT_GT(unreaped, 0);
  ASSERT_GT(writing, 0);
  ::kill(unreaped, SIGKILL);
  siginfo_t info{};
  // `WNOWAIT` waits for the death but leaves the child a zombie. Its pid then still exists, so a
  // mere test for the pid, such as `kill` with signal 0, would take the writer for a live one.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(unreaped), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped
  auto temp = [&](pid_t pid) { return folder / fmt::format(".index.json.tmp-{}", pid); };
  struct stat st{};
  // Confirms that the file is there before the server starts; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_EQ(::stat(temp(reaped).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  write_text(data / "elsewhere", "mine");
  // The name has the right form with a number at its end, so what sets it apart is being a link.
  // The target's content is checked later to show that nothing was written or removed through it.
  fs::create_symlink(data / "elsewhere", folder / ".index.json.tmp-1");
  // The ending is not a number, so the name cannot belong to a writer.
  write_text(folder / ".index.json.tmp-notes", "not ours");

  RunResult r = run_program({cred_mcp_binary(), "--data-dir", data.string()}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(temp(reaped)));
  EXPECT_FALSE(fs::exists(temp(unreaped)));
  // This writer is still paused here, since `children` does not kill it until the test returns.
  EXPECT_TRUE(fs::exists(temp(writing)));
  // `is_symlink` looks at the link itself, whereas `exists` would follow it and report on the
  // target.
  EXPECT_TRUE(fs::is_symlink(folder / ".index.json.tmp-1"));
  EXPECT_EQ(read_text(data / "elsewhere"), "mine");
  EXPECT_TRUE(fs::exists(folder / ".index.json.tmp-notes"));
  EXPECT_EQ(read_text(folder / "index.json"), "[]");
}

}  // namespace
}  // namespace ostrel::test
