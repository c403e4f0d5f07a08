// The playing time and picture size of MP4-family files, read from their box headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/fs.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// Only boxes that lie wholly in the first 64 MiB are walked. A moov behind a larger mdat is not
// reached, and the fields stay empty.
constexpr std::uint64_t kProbeLimit = 64ull * 1024 * 1024;
constexpr int kMaxDepth = 6;
constexpr std::uint64_t kHeaderRead = 2048;

// True only when all n bytes were read; a short read at the end of the file counts as failure.
bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
  auto got = core::read_at(fd, offset, out, n);
  return got && *got == n;
}

// Box fields are big-endian: 00 00 03 E8 gives 1000.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// Version 1 has 64-bit times, which moves the timescale from byte 12 to 20 and the duration from
// 16 to 24. Milliseconds are duration × 1000 / timescale: 90000 at 600 per second gives 150000.
void read_mvhd(const std::vector<unsigned char>& b, std::uint64_t declared, VideoHeaderInfo& info) {
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  bool unknown = false;
  if (b[0] == 1) {
    if (declared < 32) return;
    timescale = be32(&b[20]);
    duration = be64(&b[24]);
    unknown = duration == std::numeric_limits<std::uint64_t>::max();
  } else {
    if (declared < 20) return;
    timescale = be32(&b[12]);
    duration = be32(&b[16]);
    unknown = duration == 0xFFFFFFFFu;
  }
  // A zero timescale would divide by zero, and a duration of all ones means unknown.
  if (timescale == 0 || unknown) return;
  double ms = std::round(static_cast<double>(duration) * 1000.0 / static_cast<double>(timescale));
  constexpr double kMax = 9223372036854775807.0;
  // Casting a double beyond the int64 range is undefined, hence the clamp.
  info.duration_ms = ms >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

// The first track with a picture size wins; audio tracks carry 0 × 0 and are passed over. Sizes
// are 16.16 fixed point, so 0x07800000 >> 16 gives 1920.
void read_tkhd(const std::vector<unsigned char>& b, std::uint64_t declared, VideoHeaderInfo& info) {
  if (info.width) return;
  std::size_t at = 0;
  if (b[0] == 1) {
    if (declared < 96) return;
    at = 88;
  } else {
    if (declared < 84) return;
    at = 76;
  }
  std::uint32_t w = be32(&b[at]) >> 16;
  std::uint32_t h = be32(&b[at + 4]) >> 16;
  if (w == 0 || h == 0) return;
  info.width = w;
  info.height = h;
}

// Visits the boxes in [start, end) and enters containers with their payload as the new range. Any
// malformed box ends the walk of its range, keeping what was found so far.
void walk_boxes(int fd, std::uint64_t start, std::uint64_t end, int depth, VideoHeaderInfo& info) {
  while (start + 8 <= end) {
    unsigned char header[16];
    if (!read_at(fd, start, header, 8)) return;
    std::uint64_t size = be32(header);
    std::uint64_t header_len = 8;
    // Size 0 means up to the end of the range; size 1 means the real size follows as 64 bits,
    // making the header 16 bytes.
    if (size == 0) {
      size = end - start;
    } else if (size == 1) {
      if (!read_at(fd, start + 8, header + 8, 8)) return;
      size = be64(header + 8);
      header_len = 16;
    }
    // A box smaller than its own header would not move `start` past it.
    if (size < header_len) return;
    std::uint64_t box_end = start + size < start ? std::numeric_limits<std::uint64_t>::max() : start + size;
    if (box_end > end) return;
    std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      if (depth < kMaxDepth) walk_boxes(fd, start + header_len, box_end, depth + 1, info);
    } else if (type == "mvhd" || type == "tkhd") {
      std::uint64_t declared = size - header_len;
      if (declared > 0) {
        // The reads below index at most 100 bytes in; a shorter box fails the minimum.
        std::vector<unsigned char> payload(std::max<std::uint64_t>(std::min(declared, kHeaderRead), 128), 0);
        if (read_at(fd, start + header_len, payload.data(), std::min(declared, kHeaderRead))) {
          if (type == "mvhd") {
            read_mvhd(payload, declared, info);
          } else {
            read_tkhd(payload, declared, info);
          }
        }
      }
    }
    // Repeats the loop condition with a check for wrap-around.
    if (box_end + 8 > end || box_end + 8 < box_end) return;
    start = box_end;
  }
}

}  // namespace

// Failures are not reported: whatever could not be read is left empty.
VideoHeaderInfo probe_video_header(const fs::path& path) {
  VideoHeaderInfo info;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return info;
  core::UniqueFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return info;
  std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kProbeLimit);
  walk_boxes(fd, 0, end, 0, info);
  return info;
}

}  // namespace ostrel::work
