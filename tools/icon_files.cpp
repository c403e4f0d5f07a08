// Build tool: the two icon containers of the bundle's icon list, made from the PNGs. Both
// formats hold PNG images as they are, so nothing is re-encoded.
//   icon_files <out icon.icns> <out icon.ico> <png>...
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Png {
  std::string bytes;
  std::uint32_t width = 0, height = 0;
};

std::uint32_t big_endian(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

bool read_png(const char* path, Png& png) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  png.bytes = s.str();
  // The signature, then the IHDR chunk with the width and the height.
  if (png.bytes.size() < 24 || png.bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.bytes.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  png.width = big_endian(png.bytes, 16);
  png.height = big_endian(png.bytes, 20);
  return png.width > 0 && png.width == png.height && png.width <= 1024;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
}
void put_le16(std::string& out, std::uint32_t v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}
void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += char((v >> shift) & 0xff);
}

// The icns element type that holds a PNG of this size.
const char* icns_type(std::uint32_t size) {
  switch (size) {
    case 16: return "icp4";
    case 32: return "icp5";
    case 64: return "icp6";
    case 128: return "ic07";
    case 256: return "ic08";
    case 512: return "ic09";
    case 1024: return "ic10";
    default: return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: icon_files <out icon.icns> <out icon.ico> <png>...\n";
    return 2;
  }
  std::vector<Png> pngs;
  for (int i = 3; i < argc; ++i) {
    Png png;
    if (!read_png(argv[i], png) || !icns_type(png.width)) {
      std::cerr << "icon_files: " << argv[i] << " is not a square PNG of 16 to 1024 pixels\n";
      return 1;
    }
    pngs.push_back(std::move(png));
  }

  std::string body;
  for (const auto& png : pngs) {
    body += icns_type(png.width);
    put_be32(body, std::uint32_t(8 + png.bytes.size()));
    body += png.bytes;
  }
  std::string icns = "icns";
  put_be32(icns, std::uint32_t(8 + body.size()));
  icns += body;

  // ICONDIR, one ICONDIRENTRY per image (a size of 256 is written as 0), then the images.
  std::string ico;
  put_le16(ico, 0);
  put_le16(ico, 1);
  put_le16(ico, std::uint32_t(pngs.size()));
  std::uint32_t offset = 6 + 16 * std::uint32_t(pngs.size());
  for (const auto& png : pngs) {
    ico += char(png.width >= 256 ? 0 : png.width);
    ico += char(png.height >= 256 ? 0 : png.height);
    ico += char(0);
    ico += char(0);
    put_le16(ico, 1);
    put_le16(ico, 32);
    put_le32(ico, std::uint32_t(png.bytes.size()));
    put_le32(ico, offset);
    offset += std::uint32_t(png.bytes.size());
  }
  for (const auto& png : pngs) ico += png.bytes;

  std::ofstream(argv[1], std::ios::binary) << icns;
  std::ofstream(argv[2], std::ios::binary) << ico;
  return 0;
}
