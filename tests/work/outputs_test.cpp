// The video header probe (against ffmpeg-made files and byte-built boxes) and the output
// index: scanning, linking to jobs, media, and opening through the real GIO launcher with
// a recorder application as the desktop's default.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "shell/facilities.h"
#include "shell/user_input.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

// The shell's exit status decides the answer. The && makes it 0 only when both tools are on the
// PATH, and the redirects keep the found paths out of the test output.
bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0; }

// Gives back what the command wrote to standard output. The exit status is dropped, so a command
// that fails without printing looks the same as one with nothing to say: both give an empty
// string, as does a pipe that can't be opened.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  // One read takes at most 511 characters. A longer line arrives in pieces, and appending them
  // joins it again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// The values ffprobe reports for one file. An empty field means it gave none, and the caller
// compares that directly with an empty field of the probe under test.
struct Probed {
  std::optional<std::int64_t> width, height;
  std::optional<double> duration;
};

// Asks ffprobe twice, once for the first video stream's size and once for the container's duration
// in seconds. The path sits between single quotes in the command, so it may hold spaces but must
// not hold a single quote.
Probed ffprobe(const fs::path& file) {
  Probed p;
  std::string wh =
      run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + file.string() + "'");
  int w = 0, h = 0;
  // Both numbers must be read before either is kept. A file with sound only prints no such line,
  // which leaves width and height empty.
  if (std::sscanf(wh.c_str(), "%d,%d", &w, &h) == 2) {
    p.width = w;
    p.height = h;
  }
  std::string d = run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + file.string() + "'");
  // The output still ends in its newline, hence the newline in the comparison. std::stod throws on
  // text that doesn't start with a number, so the unknown-duration answer has to be filtered out
  // first.
  if (!d.empty() && d != "N/A\n") p.duration = std::stod(d);
  return p;
}

// Uses ffprobe as the reference for the header probe. Without both tools the test is skipped, not
// failed.
TEST(VideoProbe, FfmpegMadeFilesGiveFfprobesValues) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  fs::path dir = test_root() / "videos";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* args;
    bool video;
    bool audio_first;
  };
  // Each row changes something the probe must cope with. With +faststart the movie box comes
  // before the media data. The odd 161x97 size uses PNG frames, because yuv420p halves both
  // dimensions for its colour planes. The audio-first row puts a track without a picture size
  // ahead of the video track, and the last row has no video track at all.
  const Case cases[] = {
      {"plain.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1.3 -pix_fmt yuv420p", true, false},
      {"fast.mp4", "-f lavfi -i testsrc=size=322x182:rate=30 -t 2.1 -pix_fmt yuv420p -movflags +faststart", true,
       false},
      {"odd.mov", "-f lavfi -i testsrc=size=161x97:rate=24 -t 0.7 -c:v png", true, false},
      {"clip.m4v", "-f lavfi -i testsrc=size=640x360:rate=25 -t 1 -pix_fmt yuv420p -f mp4", true, false},
      {"audio-first.mp4",
       "-f lavfi -i sine=d=1.5 -f lavfi -i testsrc=size=256x144:rate=25 -t 1.5 -map 0:a -map 1:v -pix_fmt yuv420p",
       true, true},
      {"audio-only.m4a.mp4", "-f lavfi -i sine=d=1.2 -c:a aac", false, true},
  };
  for (const auto& c : cases) {
    fs::path file = dir / c.name;
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y " + std::string(c.args) + " '" + file.string() + "'";
    // An assertion, not an expectation: if ffmpeg fails there is no proper file to compare, and
    // the message shows the command to run by hand.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    work::VideoHeaderInfo info = work::probe_video_header(file);
    Probed expected = ffprobe(file);
    // Optionals are compared whole, so for the sound-only file this requires the probe to leave
    // the width empty as well.
    EXPECT_EQ(info.width, expected.width) << c.name;
    EXPECT_EQ(info.height, expected.height) << c.name;
    // Required for the sound-only row too, since the duration is expected with or without a video
    // track.
    ASSERT_TRUE(info.duration_ms.has_value()) << c.name;
    // The exact duration is compared only where video comes first; for the two remaining rows its
    // presence is enough. ffprobe answers in seconds and the probe in whole milliseconds, so a
    // difference of 1 ms is allowed for rounding.
    if (c.video && !c.audio_first) {
      ASSERT_TRUE(expected.duration.has_value());
      EXPECT_NEAR(static_cast<double>(*info.duration_ms), *expected.duration * 1000.0, 1.0) << c.name;
    }
  }
}

// Byte builders for boxes.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The high word goes first, so the result is big-endian throughout: 124 becomes seven zero bytes
// and then 0x7C.
std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }
// The size field counts its own four bytes and the four of the type as well as the payload, so an
// empty payload gives size 8. The type must be exactly four characters, or the size no longer
// matches the bytes.
std::string box(const char* type, const std::string& payload) {
  return be32(std::uint32_t(8 + payload.size())) + type + payload;
}
// Version 0 of the movie header: 4 bytes of version and flags, two 32-bit times, then timescale
// and duration at 32 bits each. The 80 zero bytes fill up the remaining fields, for a payload of
// 100 bytes and a box of 108.
std::string mvhd0(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd",
             std::string(4, '\0') + std::string(8, '\0') + be32(timescale) + be32(duration) + std::string(80, '\0'));
}
// Version 1, marked by the leading byte 1. The two times and the duration are 64 bits wide here,
// which moves the timescale from payload offset 12 to 20. A reader that ignored the version would
// take its numbers from the wrong place.
std::string mvhd1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", std::string(1, '\1') + std::string(3, '\0') + std::string(16, '\0') + be32(timescale) +
                         be64(duration) + std::string(80, '\0'));
}
// A version 0 track header with only its size filled in. Width and height are the last 8 bytes of
// the 84-byte payload, in 16.16 fixed point, so callers shift whole pixels left by 16.
std::string tkhd0(std::uint32_t w16, std::uint32_t h16) {
  return box("tkhd", std::string(76, '\0') + be32(w16) + be32(h16));
}

// Feeds the probe hand-made files, so header shapes that an encoder would rarely write can be
// tried without ffmpeg.
TEST(VideoProbe, ByteBuiltBoxes) {
  fs::path dir = test_root() / "boxes";
  fs::create_directories(dir);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::int64_t> duration, width;
  };
  // The shift binds before the |, so this width is 1920.5 in 16.16 fixed point. The expected 1920
  // shows that the fraction is dropped, not rounded up.
  std::string trak_video = box("trak", tkhd0(1920u << 16 | 0x8000, 1080u << 16));
  // A track of size 0 by 0, as sound tracks have. The first case places it before the video track,
  // so the probe has to go on to the next track for its width.
  std::string trak_sound = box("trak", tkhd0(0, 0));
  // In the rounding row 1801 units at 600 per second are 3001.67 ms, so 3002 is expected. A
  // timescale of 0 can't be divided by, and all ones means an unknown duration; both give no
  // value. Size 1 announces a 64-bit size after the type, here 16 header bytes plus 108. Size 4 is
  // smaller than a header, so the walk stops and keeps 9, never reaching 99. The last row's media
  // box claims 5000 bytes and has 5, which must not undo the 11 already found.
  const Case cases[] = {
      {"rounding", box("moov", mvhd0(600, 1801) + trak_sound + trak_video), 3002, 1920},
      {"timescale 0", box("moov", mvhd0(0, 1000)), std::nullopt, std::nullopt},
      {"all ones v0", box("moov", mvhd0(1000, 0xFFFFFFFFu)), std::nullopt, std::nullopt},
      {"all ones v1", box("moov", mvhd1(1000, ~0ull)), std::nullopt, std::nullopt},
      {"v1", box("moov", mvhd1(1000, 5005)), 5005, std::nullopt},
      {"size 0 runs to the end", box("free", "xx") + be32(0) + "moov" + mvhd0(1000, 42), 42, std::nullopt},
      {"size 1 with a 64-bit size", be32(1) + "moov" + be64(16 + mvhd0(1000, 7).size()) + mvhd0(1000, 7), 7,
       std::nullopt},
      {"size 4 ends the walk", box("moov", mvhd0(1000, 9)) + be32(4) + "free" + box("moov", mvhd0(1000, 99)), 9,
       std::nullopt},
      {"truncated media after the movie", box("moov", mvhd0(1000, 11)) + be32(5000) + "mdat" + "short", 11,
       std::nullopt},
  };
  // Numbers the files b0.mp4, b1.mp4 and so on, so no case reads bytes left by another.
  int n = 0;
  for (const auto& c : cases) {
    fs::path file = dir / ("b" + std::to_string(n++) + ".mp4");
    write_text(file, c.bytes);
    auto info = work::probe_video_header(file);
    EXPECT_EQ(info.duration_ms, c.duration) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
  }
  // A sparse 70 MiB media box before the movie box passes the 64 MiB bound.
  fs::path sparse = dir / "sparse.mp4";
  {
    // The size field covers the whole 70 MiB, these 8 header bytes included, so the next box
    // begins exactly at that offset.
    std::string head = be32(70u * 1024 * 1024) + "mdat";
    write_text(sparse, head);
    // Stretches the 8-byte file to the box's full length without writing the data, which keeps the
    // test quick and small on disk.
    ASSERT_EQ(::truncate(sparse.c_str(), 70l * 1024 * 1024), 0);
    // Append mode puts the movie box directly behind the media box, where a walk that follows the
    // sizes would look for it.
    int fd = ::open(sparse.c_str(), O_WRONLY | O_APPEND);
    std::string tail = box("moov", mvhd0(1000, 5));
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  // The movie box is well formed and says 5 ms, so an empty duration here can only come from the
  // bound.
  EXPECT_FALSE(work::probe_video_header(sparse).duration_ms.has_value());
  // A file that can't be opened gives empty fields, not an exception.
  EXPECT_FALSE(work::probe_video_header(dir / "missing.mp4").duration_ms.has_value());
}

// the output index

void set_mtime_ms(const fs::path& file, std::int64_t ms) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  // The part below one second, in nanoseconds: 1500 ms gives 1 second and 500000000 ns. The time
  // must not be negative, since the remainder would then be negative too.
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Finds a row by its path relative to the project folder, so the tests don't depend on the order
// of the list. Returns a copy, or JSON null when no row has that path.
core::OrderedJson by_rel(const core::OrderedJson& outputs, const std::string& rel) {
  for (const auto& o : outputs) {
    if (o["relPath"] == rel) return o;
  }
  return nullptr;
}

// Only the first file should be indexed. Each of the others breaks one rule: a leading dot, an
// unfinished download's ending, a sound file, a folder with a video's name, and a symbolic link.
TEST(ProjectOutputs, ScanSkipsWhatIsNotAVideoFile) {
  Project p = make_project();
  write_text(p.output / "CLIP.MP4", "v");
  write_text(p.output / ".hidden.mp4", "v");
  write_text(p.output / "part.mp4.part", "v");
  write_text(p.output / "song.mp3", "v");
  fs::create_directories(p.output / "folder.mp4");
  write_text(p.root / "elsewhere.mp4", "v");
  // The link's target is a regular file with a video's name outside the output folder, so the
  // entry can only be skipped for being a link.
  fs::create_symlink(p.root / "elsewhere.mp4", p.output / "link.mp4");
  auto scan = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_EQ((*scan)["added"], 1);
  ASSERT_EQ((*scan)["outputs"].size(), 1u);
  auto o = (*scan)["outputs"][0];
  EXPECT_EQ(o["relPath"], "output/CLIP.MP4");
  EXPECT_EQ(o["absPath"], (p.output / "CLIP.MP4").string());
  EXPECT_EQ(o["missing"], false);
  // The creation time must not be written in the UTC form that ends in Z.
  EXPECT_FALSE(text_of(o, "createdAt").ends_with("Z"));
  EXPECT_EQ(work::scan_project_outputs(p.root, "pj-none").error(), "项目不存在或已移除：pj-none");
}

TEST(ProjectOutputs, EachVideoKindIsListedAndPlayedWithItsType) {
  Project p = make_project();
  struct Case {
    const char* name;
    const char* data_prefix;
  };
  // Some of the endings are in mixed or upper case, so both the listing and the choice of media
  // type have to ignore case.
  const Case cases[] = {
      {"a.mp4", "data:video/mp4;base64,"},       {"b.M4V", "data:video/x-m4v;base64,"},
      {"c.mov", "data:video/quicktime;base64,"}, {"d.mkv", "data:video/x-matroska;base64,"},
      {"e.Avi", "data:video/x-msvideo;base64,"}, {"f.flv", "data:video/x-flv;base64,"},
      {"g.wmv", "data:video/x-ms-wmv;base64,"},  {"h.WEBM", "data:video/webm;base64,"},
  };
  for (const Case& c : cases) write_text(p.output / c.name, "v");
  // These two endings are not in the table. If either were listed, the size check below would see
  // more than the eight expected rows.
  write_text(p.output / "i.ogv", "v");
  write_text(p.output / "j.gif", "v");
  auto scan = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_EQ((*scan)["outputs"].size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = by_rel((*scan)["outputs"], std::string("output/") + c.name);
    ASSERT_FALSE(o.is_null());
    auto media = work::project_output_media(p.root, text_of(o, "id"));
    ASSERT_TRUE(media.has_value()) << media.error();
    // Each file holds the single byte v, which is dg== in base64, so the data itself is checked
    // along with the type.
    EXPECT_EQ(*media, std::string(c.data_prefix) + "dg==");
  }
}

TEST(ProjectOutputs, AnUnchangedFolderScannedAgainWritesNothing) {
  Project p = make_project();
  for (const char* name : {"a.mp4", "b.mov", "c.webm"}) write_text(p.output / name, name);
  auto first = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["added"], 3);
  // Read between the two scans. Comparing the raw database file at the end can reveal a rewritten
  // row that the returned JSON would not show.
  std::string before = read_text(work::work_db_path(p.root));
  auto again = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["added"], 0);
  EXPECT_EQ((*again)["missing"], 0);
  EXPECT_EQ((*again)["outputs"], (*first)["outputs"]);
  EXPECT_EQ(read_text(work::work_db_path(p.root)), before);
}

// Follows one file through linking, disappearance and return, next to a second file that falls
// just outside the link window.
TEST(ProjectOutputs, LinkWindowMissingAndBack) {
  Project p = make_project();
  auto job = work::add_work_job(p.root, {"wk-00001", p.id, "片子", "bot", "dm", std::nullopt, "交接"});
  ASSERT_TRUE(job.has_value());
  // The file times are computed from the stored creation time, not from the clock, so the limit
  // can be hit to the millisecond.
  auto created = core::parse_rfc3339_millis(text_of(*job, "createdAt"));
  ASSERT_TRUE(created.has_value());
  write_text(p.output / "a-in.mp4", "a");
  write_text(p.output / "b-out.mp4", "b");
  // The window reaches back five minutes before the job was created, and its edge counts as
  // inside: 300000 ms earlier is linked, 300001 ms is not.
  set_mtime_ms(p.output / "a-in.mp4", *created - 300000);
  set_mtime_ms(p.output / "b-out.mp4", *created - 300001);
  auto scan = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(text_of(by_rel((*scan)["outputs"], "output/a-in.mp4"), "sourceJobId"), "wk-00001");
  EXPECT_EQ(text_of(by_rel((*scan)["outputs"], "output/b-out.mp4"), "sourceJobId"), "<null>");
  std::string id = text_of(by_rel((*scan)["outputs"], "output/a-in.mp4"), "id");

  // Moving the file, rather than deleting it, keeps its content and modification time for when it
  // comes back.
  fs::path saved = test_root() / "saved.mp4";
  fs::rename(p.output / "a-in.mp4", saved);
  scan = work::scan_project_outputs(p.root, p.id);
  EXPECT_EQ((*scan)["missing"], 1);
  EXPECT_EQ(by_rel((*scan)["outputs"], "output/a-in.mp4")["missing"], true);
  // The count covers only files newly found missing, so a second scan of the same folder reports 0
  // although the row is still there.
  EXPECT_EQ((*work::scan_project_outputs(p.root, p.id))["missing"], 0);
  EXPECT_EQ(work::project_output_media(p.root, id).error(), "文件已经不在磁盘上了");
  fs::rename(saved, p.output / "a-in.mp4");
  scan = work::scan_project_outputs(p.root, p.id);
  // The returned file takes up its old row: nothing is added, and the id and the job link are the
  // same as before.
  EXPECT_EQ((*scan)["added"], 0);
  auto back = by_rel((*scan)["outputs"], "output/a-in.mp4");
  EXPECT_EQ(back["missing"], false);
  EXPECT_EQ(back["id"], id);
  EXPECT_EQ(back["sourceJobId"], "wk-00001");
}

// The scan uses the file's size to decide whether to probe again, so each step below either keeps
// or changes the length on purpose.
TEST(ProjectOutputs, ASameSizeReplacementKeepsItsProbeValues) {
  Project p = make_project();
  std::string movie = box("moov", mvhd0(1000, 4321) + box("trak", tkhd0(640u << 16, 360u << 16)));
  write_text(p.output / "v.mp4", movie);
  auto first = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["outputs"][0]["durationMs"], 4321);
  // The same length with no header in it. The old duration and width remain, which shows that the
  // file was not probed again.
  write_text(p.output / "v.mp4", std::string(movie.size(), 'z'));
  auto same = work::scan_project_outputs(p.root, p.id);
  EXPECT_EQ((*same)["outputs"][0]["durationMs"], 4321);
  EXPECT_EQ((*same)["outputs"][0]["width"], 640);
  // Five bytes longer, with the movie box still in front, so a new probe finds the same duration.
  write_text(p.output / "v.mp4", movie + "grown");
  auto grown = work::scan_project_outputs(p.root, p.id);
  EXPECT_EQ((*grown)["outputs"][0]["durationMs"], 4321);
  // Nine extra bytes, not five, so the size differs from the previous step as well as from the
  // first. The file is probed again, and with no header to find the old duration is cleared.
  write_text(p.output / "v.mp4", std::string(movie.size() + 9, 'z'));
  auto changed = work::scan_project_outputs(p.root, p.id);
  EXPECT_TRUE((*changed)["outputs"][0]["durationMs"].is_null());
}

// The size limit is applied twice: to the size recorded by the scan and to the file as it is when
// opened.
TEST(ProjectOutputs, MediaLimitsOnTheRecordAndOnTheOpenFile) {
  Project p = make_project();
  // Writes one x and extends the file to the wanted size, so the content is an x followed by zero
  // bytes.
  auto sized = [&](const char* name, off_t size) {
    write_text(p.output / name, "x");
    ASSERT_EQ(::truncate((p.output / name).c_str(), size), 0);
  };
  sized("exact.mp4", work::kMediaLimit);
  sized("over.mp4", work::kMediaLimit + 1);
  write_text(p.output / "clip.MKV", "mkv bytes");
  write_text(p.output / "grows.mp4", "small");
  auto scan = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(scan.has_value());
  // Looks in the scan result above, so it can serve only files that existed before that scan.
  auto id_of = [&](const char* name) {
    return text_of(by_rel((*scan)["outputs"], std::string("output/") + name), "id");
  };

  auto exact = work::project_output_media(p.root, id_of("exact.mp4"));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  // An x and two zero bytes encode as eAAA, which shows that the data starts at the beginning of
  // the file.
  EXPECT_TRUE(exact->starts_with("data:video/mp4;base64,eAAA"));
  // Base64 turns each 3 bytes, or a last group of fewer, into 4 characters. The 9 bytes of
  // clip.MKV give (9 + 2) / 3 * 4 = 12.
  EXPECT_EQ(exact->size(), std::string("data:video/mp4;base64,").size() + (work::kMediaLimit + 2) / 3 * 4);
  EXPECT_EQ(work::project_output_media(p.root, id_of("over.mp4")).error(), "文件太大（16 MB），请用系统播放器打开");
  EXPECT_EQ(*work::project_output_media(p.root, id_of("clip.MKV")), "data:video/x-matroska;base64,bWt2IGJ5dGVz");
  // The index still holds the small size, so only a check on the file itself can refuse this one.
  ASSERT_EQ(::truncate((p.output / "grows.mp4").c_str(), work::kMediaLimit + 1), 0);
  EXPECT_EQ(work::project_output_media(p.root, id_of("grows.mp4")).error(), "文件太大（16 MB），请用系统播放器打开");
  EXPECT_EQ(work::project_output_media(p.root, "ou-none").error(), "成品不存在：ou-none");
}

// A press of the user's in the main window, as the desktop launcher wants one.
shell::SpentPress pressed() {
  // The gate is shared by the whole process, so presses noted here stay until they are taken or
  // reset.
  auto& gate = shell::user_input();
  // One time is used for all three calls, so no delay between them can make the press too old to
  // take.
  const auto now = shell::UserInputGate::Clock::now();
  // The native input is noted before the window's own, and both before the press is taken.
  gate.note_native_input("main", now);
  gate.note_input("main", now);
  auto press = gate.take_for_opener("main", now);
  EXPECT_TRUE(press.has_value());
  return std::move(press).value();
}

// Makes a new press inside the callback, at the moment something is opened. A request refused
// before that point leaves no unused press in the gate.
work::Opener gio_opener() {
  return [](const fs::path& path) { return shell::open_with_default_app(nullptr, pressed(), path); };
}

TEST(ProjectOutputs, OpenAndOpenFolderGoThroughTheDesktopLauncher) {
  Recorder recorder;
  Project p = make_project();
  // Starts like a real MP4 file, with a 32-byte ftyp box and an empty free box, so the type can be
  // told from the content as well as from the name.
  write_text(p.output / "film.mp4", box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41") + box("free", ""));
  auto scan = work::scan_project_outputs(p.root, p.id);
  ASSERT_TRUE(scan.has_value());
  std::string id = text_of((*scan)["outputs"][0], "id");
  auto opened = work::open_project_output(p.root, id, gio_opener());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Compared in canonical form, because the temporary folder may itself be reached through a link.
  EXPECT_EQ(*opened, fs::canonical(p.output / "film.mp4").string());
  auto dir = work::open_project_output_dir(p.root, id, gio_opener());
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, fs::canonical(p.output).string());
  std::string expected = *opened + "\n" + *dir + "\n";
  // The launcher can return before the started application has written its line, so the test waits
  // up to 20 seconds. Only the length is compared, because the order of the lines is not fixed.
  EXPECT_TRUE(eventually([&] { return recorder.lines().size() >= expected.size(); }, std::chrono::seconds(20)));
  // The two launches run side by side; each path once.
  std::string got = recorder.lines();
  EXPECT_NE(got.find(*opened + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find(*dir + "\n"), std::string::npos) << got;
  // A file that is not there opens nothing, and its press is the user's still.
  EXPECT_TRUE(shell::open_with_default_app(nullptr, pressed(), p.output / "nothing.mp4").error().find("os error 2") !=
              std::string::npos);
  // Taking a press succeeds only because the failed launch above did not use up its own.
  EXPECT_TRUE(shell::user_input().take_for_opener("main", shell::UserInputGate::Clock::now()));
  // Clears the shared gate so that later tests start without input noted here.
  shell::user_input().reset();
}

// Puts rows into the index by hand whose paths lead out of the project, and checks that opening,
// opening the folder and reading media refuse them as unknown outputs.
TEST(ProjectOutputs, CraftedRowsOpenNothing) {
  Recorder recorder;
  Project p = make_project();
  // The two files differ in content, so the media answer further down tells which of them was
  // read.
  write_text(p.output / "real.mp4", "v");
  write_text(p.root / "x.mp4", "outside");
  auto db = work::open_work_db(p.root);
  ASSERT_TRUE(db.has_value());
  // Written straight to the table, since the folder name .. is one the test needs as stored data,
  // not as something a user typed.
  exec_ok(*db,
          "INSERT INTO projects (id, name, folder_name, format, root_path, rel_path, abs_path, created_at, updated_at) "
          "VALUES ('pj-dots', 'd', '..', 'landscape', 'r', '项目/..', '/dots', 't', 't')");
  // Inserts an output row directly, without a scan. The values are pasted into the SQL, so they
  // must not contain a single quote.
  auto output = [&](const char* id, const char* project, const char* rel, const std::string& abs) {
    exec_ok(*db, std::string(
                     "INSERT INTO project_outputs (id, project_id, rel_path, abs_path, bytes, created_at) VALUES ('") +
                     id + "', '" + project + "', '" + rel + "', '" + abs + "', 1, 't')");
  };
  // Here the dots are in the output's own relative path; in the next row they come from the
  // project's folder. In all three rows abs_path names the outside file.
  output("ou-up", p.id.c_str(), "output/../../x.mp4", (p.root / "x.mp4").string());
  output("ou-dots", "pj-dots", "output/x.mp4", (p.root / "x.mp4").string());
  output("ou-foreign", p.id.c_str(), "output/real.mp4", (p.root / "x.mp4").string());
  for (const char* id : {"ou-up", "ou-dots"}) {
    EXPECT_EQ(work::open_project_output(p.root, id, gio_opener()).error(), std::string("成品不存在：") + id);
    EXPECT_EQ(work::open_project_output_dir(p.root, id, gio_opener()).error(), std::string("成品不存在：") + id);
    EXPECT_EQ(work::project_output_media(p.root, id).error(), std::string("成品不存在：") + id);
  }
  // The error texts alone would not show a launch that happened anyway, so the recorder's empty
  // list is checked too.
  EXPECT_EQ(recorder.lines(), "");
  // The row's own abs_path is ignored: the file is the one its relative parts name.
  EXPECT_EQ(*work::project_output_media(p.root, "ou-foreign"), "data:video/mp4;base64,dg==");
  auto listed = work::list_project_outputs(p.root, p.id);
  EXPECT_EQ(by_rel(*listed, "output/real.mp4")["absPath"], (p.output / "real.mp4").string());
  // A row whose path can't be resolved is still listed, but with an empty absolute path instead of
  // the stored one.
  EXPECT_EQ(by_rel(*listed, "output/../../x.mp4")["absPath"], "");
  std::string keys;
  // The JSON type keeps its keys in order, so this fixes the order of the fields as well as their
  // names.
  for (auto it = (*listed)[0].begin(); it != (*listed)[0].end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "id projectId relPath absPath bytes durationMs width height sourceJobId sourceTicket createdAt missing ");
  EXPECT_EQ(by_rel(*listed, "output/real.mp4")["sourceJobId"], nullptr);
}

}  // namespace
}  // namespace ostrel::test
