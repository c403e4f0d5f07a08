// The state folder: what survives a restart, file modes, uploads.
#include "pindle/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace pindle_test {
namespace {

// Runs a `Service` per test and talks to it over HTTP, mostly as a user who has just signed in and
// whose token goes with later calls. What a call returns (a bot id, a message id, an upload link)
// is kept and used to look the same thing up again, after `stop()` and `start()` where a restart
// is the point. The upload test uses plain `http` calls, because the links it gets are absolute
// and have to be cut down to a path first. Tests share nothing but `mode_of`, which gives a path's
// permission bits.
mode_t mode_of(const fs::path& p) {
  // Zeroed, so a path that cannot be read gives mode 0 and matches neither expected mode.
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a folder's 040700 comes out as 0700 and compares with a
  // plain number.
  return st.st_mode & 0777;
}

TEST(PindleState, RestartKeepsEverything) {
  Service svc;
  std::string alice = svc.login("200001", "alice-pass");
  std::string bot =
      svc.send("POST", "/api/user/bots", {{"user_id", "200001"}, {"name", "keeper"}}, alice).json()["bot_id"];
  // The binding uses the bot id returned above and sends no token; without it the agent lookup
  // after the restart would have nothing to find.
  ASSERT_EQ(
      svc.send("POST", "/api/harrowen-agents/bind",
               {{"agent_id", "ostrelai/keeper"}, {"bot_id", bot}, {"uid", "200001"}, {"machine_hash", "alice-pc"}})
          .status,
      200);
  std::string id =
      svc.send("POST", "/api/channels/100000000001/messages", {{"content", "remember me"}}, alice).json()["id"];
  // Checked here on the new database and again after the restart, when the file already exists.
  EXPECT_EQ(mode_of(svc.state() / "pindle.db"), 0600u);
  EXPECT_EQ(mode_of(svc.state()), 0700u);
  svc.stop();
  svc.start();
  EXPECT_EQ(svc.get("/api/users/200001/xp", alice).status, 200) << "the sign-in token survives";
  Json devices = svc.get("/api/user/bots?uid=200001", alice).json()["devices"];
  bool found = false;
  // Bots are listed under the device they belong to, so the search covers all devices and assumes
  // no position.
  for (const Json& d : devices) {
    for (const Json& b : d["bots"]) found = found || b["bot_id"] == bot;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(svc.get("/api/harrowen-agents/bot/" + bot).json()["agent_id"], "ostrelai/keeper");
  Json page = svc.get("/api/messages/sync?channel_id=100000000001", alice).json();
  // `back()` needs a non-empty list, so this has to stop the test.
  ASSERT_FALSE(page["messages"].empty());
  EXPECT_EQ(page["messages"].back()["id"], id);
  EXPECT_EQ(page["messages"].back()["content"], "remember me");
  EXPECT_EQ(mode_of(svc.state() / "pindle.db"), 0600u);
}

TEST(PindleState, UploadsComeBackByteIdentical) {
  Service svc;
  std::string alice = svc.login("200001", "alice-pass");
  std::string bytes;
  // 7 is odd, so 256 steps of it give all byte values once, NUL and newline included. `i / 256`
  // shifts each block: byte 0 is 0 while byte 256 is 1, so swapped or repeated blocks show up.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));

  // The name decodes to `../../etc/passwd.png`; the check of the `objects` folder below depends on
  // it.
  Json slot = svc.get(
                     "/api/oss/presign?filename="
                     "..%2F..%2Fetc%2Fpasswd.png&kind=image",
                     alice)
                  .json();
  std::string upload = slot["upload_url"];
  std::string prefix = "http://127.0.0.1:" + std::to_string(svc.port());
  // `rfind` from position 0 is a starts-with test; the `substr` calls below give a path only if it
  // holds.
  ASSERT_EQ(upload.rfind(prefix, 0), 0u) << upload;
  Http put = http(svc.port(), "PUT", upload.substr(prefix.size()), bytes, {{"Content-Type", "image/png"}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The second body differs, so the reads below also show that the refused upload replaced
  // nothing.
  EXPECT_EQ(http(svc.port(), "PUT", upload.substr(prefix.size()), "again").status, 409) << "a slot takes one upload";
  for (const char* key : {"public_url", "signed_url"}) {
    std::string url = slot[key];
    Http got = http(svc.port(), "GET", url.substr(prefix.size()));
    EXPECT_EQ(got.status, 200) << key;
    EXPECT_EQ(got.body, bytes) << key;
    EXPECT_EQ(got.header("content-type"), "image/png");
  }
  for (const auto& entry : fs::directory_iterator(svc.state() / "objects")) {
    EXPECT_EQ(entry.path().filename().string().find(".."), std::string::npos) << "a client's file name is no path";
  }

  std::string boundary = "----pindle-boundary";
  // Each part opens with `--` and the boundary, and the last one closes with a further `--`. The
  // line break before the closing boundary belongs to the boundary, so it must not come back as
  // file content.
  auto form = [&](const std::string& data) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"note.txt\"\r\n" +
           "Content-Type: text/plain\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  };
  std::map<std::string, std::string> headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                                {"Authorization", "Bearer " + alice}};
  Http file = http(svc.port(), "POST", "/api/upload/file", form(bytes), headers);
  ASSERT_EQ(file.status, 200) << file.body;
  std::string url = file.json()["files"][0]["url"];
  EXPECT_EQ(http(svc.port(), "GET", url.substr(prefix.size())).body, bytes);
  // Only the content type is taken from `headers`, which leaves the token out.
  Http avatar =
      http(svc.port(), "POST", "/api/upload/avatar", form("tiny"), {{"Content-Type", headers["Content-Type"]}});
  ASSERT_EQ(avatar.status, 200) << "an avatar upload carries no token";
  EXPECT_EQ(http(svc.port(), "GET", avatar.json()["url"].get<std::string>().substr(prefix.size())).body, "tiny");
  // 10 MiB and 10 bytes, sent with the headers that worked for the 70000 bytes above, so size is
  // the only difference.
  Http big = http(svc.port(), "POST", "/api/upload/file", form(std::string((10u << 20) + 10, 'x')), headers);
  EXPECT_EQ(big.status, 413);
  // Decoded, the name leads from `objects` up to the database beside it.
  EXPECT_EQ(http(svc.port(), "GET", "/oss/objects/..%2Fpindle.db").status, 404);
}

TEST(PindleState, SeedLoadsOnlyIntoAnEmptyState) {
  Service svc("small.json");
  std::string alice = svc.login("200001", "alice-pass");
  // A value the seed does not hold: loading the seed again would undo it.
  svc.send("PUT", "/api/users/200001/profile", {{"bio", "changed"}}, alice);
  svc.stop();
  svc.start();
  EXPECT_EQ(svc.get("/api/users/200001/profile", alice).json()["bio"], "changed")
      << "a restart with --seed keeps the state";
  ASSERT_EQ(svc.send("POST", "/__control/reset", {{"seed", {{"users", {{{"id", "400001"}, {"password", "pw1234"}}}}}}})
                .status,
            200);
  // The token outlived the restart above, so the reset is what ends it.
  EXPECT_EQ(svc.get("/api/users/200001/xp", alice).status, 401) << "a reset forgets the old state";
  EXPECT_EQ(
      svc.send("POST", "/api/auth/login", {{"login_type", "id"}, {"account", "400001"}, {"password", "pw1234"}}).status,
      200);
}

TEST(PindleState, DemoSeedLoads) {
  // The local model entry comes first even when that server lists nothing.
  Service svc("demo.json", {"--local-model", "http://127.0.0.1:9"});
  std::string demo = svc.login("100001", "demo123456");
  Json communities = svc.get("/api/communities", demo).json();
  ASSERT_EQ(communities.size(), 1u);
  Json channels = svc.get("/api/communities/10000001/channels", demo).json();
  EXPECT_EQ(channels[0]["type"], "category");
  EXPECT_EQ(channels[0]["channels"].size(), 2u);
  Json providers = svc.get("/api/ai/providers").json()["providers"];
  EXPECT_FALSE(providers.empty());
  // Image generation under `make run` needs a video model of the provider it reads keys for.
  bool video = false;
  // `value` gives an empty text for a model without a `kind`, so such an entry is passed over
  // instead of raising an error.
  for (const auto& p : providers) {
    for (const auto& m : p["models"]) video = video || (p["id"] == "minimax" && m.value("kind", "") == "video");
  }
  EXPECT_TRUE(video) << providers.dump();
  // The page hands an entry's authHeader to the connection test as it is, and that command
  // reads a boolean.
  for (const auto& p : providers) EXPECT_TRUE(!p.contains("authHeader") || p["authHeader"].is_boolean()) << p.dump();
  EXPECT_EQ(svc.get("/api/bot-templates/supervisor-package?category=general", demo).json()["files"].size(), 2u);
  EXPECT_EQ(svc.get("/api/users/100001/friends", demo).json().size(), 1u);
}

TEST(PindleProcess, Arguments) {
  Service svc;
  std::string out = svc.output();
  EXPECT_NE(out.find("pindle-standin listening on http://127.0.0.1:" + std::to_string(svc.port())), std::string::npos)
      << out;
  std::ifstream port(svc.state() / "port");
  // Stays 0 if the file cannot be opened, which no listening port equals.
  unsigned p = 0;
  port >> p;
  EXPECT_EQ(p, svc.port());
}

}  // namespace
}  // namespace pindle_test
