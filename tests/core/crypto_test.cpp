/*
 * Checks the hashes, the base64 codec and the UUID maker. The one-shot sha256_hex is pinned to two
 * standard vectors first; the piecewise hasher and the descriptor hasher are then compared with
 * it, so their results mean little when the first test fails.
 */
#include "core/crypto.h"

#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace ostrel::core {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces hash as the whole; a descriptor hashes from its first byte whatever its offset,
// past one read block, and leaves the offset; a descriptor that cannot be read is its errno.
TEST(Sha256, PiecesAndDescriptors) {
  Sha256 pieces;
  // The empty piece in the middle must leave the running state as it was.
  for (const char* p : {"a", "", "bc"}) pieces.update(p);
  EXPECT_EQ(pieces.hex(), sha256_hex("abc"));

  // An odd length, so the last read is a short one. The bytes changed at each multiple of 4099
  // make blocks differ, so that a skipped or repeated block alters the digest.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  const std::filesystem::path file = test::test_root() / "big";
  test::write_text(file, big);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  auto digest = sha256_fd(fd);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256, sha256_hex(big));
  EXPECT_EQ(digest->bytes, big.size());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  ::close(fd);
  int dir = ::open(test::test_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // A directory opens read-only without trouble and fails only at read().
  EXPECT_EQ(sha256_fd(dir).error().value(), EISDIR);
  ::close(dir);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* in;
    // nullopt is a refusal; an empty string is a successful decoding of nothing.
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},          {"Zg==", std::string("f")}, {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")}, {"Zg", std::nullopt},  // padding required
      {"Zh==", std::nullopt},                              // non-zero unused bits
      {"Zm9v\n", std::nullopt},                            // white space
      {"Z===", std::nullopt},       {"=Zm9", std::nullopt},     {"Zm-_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
  // 256 is 85 * 3 + 1, so the encoding also ends in "==" padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Uuid, VersionFourShape) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits, binary 10.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostrel::core
