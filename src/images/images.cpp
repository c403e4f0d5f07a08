/*
 * Finds image markers in a message's text, checks the pictures they name against configured
 * limits, and builds the JSON answers for the page. scan_image_markers is the base: the preflight
 * and the degraded text both start from its split into plain text and references.
 * image_limits_from turns raw configuration values into the limits that image_preflight is given,
 * and image_map_error uses the degraded text as the message to retry with. The functions share
 * only constants, so they can be called in any order.
 */
#include "images/images.h"

#include "core/json_record.h"
#include "core/text.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <limits>

namespace ostrel::images {

namespace {

// Matched exactly, case included: "[image:" is ordinary text.
constexpr std::string_view kMarker = "[IMAGE:";
constexpr std::array<std::string_view, 5> kAcceptedExtensions = {"png", "jpg", "jpeg", "webp", "gif"};
constexpr std::uint64_t kMiB = 1'048'576;

// Accepts a number or a string holding one, so 5 and " 5 " both give 5. Negative numbers,
// fractions and other types give nothing, and the caller then keeps its default.
std::optional<std::uint64_t> json_unsigned(const std::optional<core::Json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (value->is_string()) return core::parse_u64(core::trim(value->get<std::string>()));
  return std::nullopt;
}

// The extension of the last path component, the way path libraries name it: after the
// last dot, none when there is no dot or the only one begins the name.
std::optional<std::string> extension_of(std::string_view reference) {
  while (reference.size() > 1 && reference.back() == '/') reference.remove_suffix(1);
  // Examples: "/a/b.tar.GZ" gives "gz", "/a/.png" gives none, and "/a/b." gives an empty string,
  // which is present but matches no accepted type.
  auto slash = reference.rfind('/');
  std::string_view name = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return core::ascii_lower(core::utf8_lossy(name.substr(dot + 1)));
}

// Compares exactly, so it relies on extension_of having lowered the case.
bool accepted(const std::optional<std::string>& ext) {
  if (!ext) return false;
  for (auto a : kAcceptedExtensions) {
    if (*ext == a) return true;
  }
  return false;
}

// Gives ".png / .jpg / .jpeg / .webp / .gif", built from the array so that the message follows any
// change to it.
std::string accepted_list() {
  std::string out;
  for (auto a : kAcceptedExtensions) {
    if (!out.empty()) out += " / ";
    out += ".";
    out += a;
  }
  return out;
}

bool is_remote(std::string_view reference) {
  const std::string lower = core::ascii_lower(reference);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

struct Problem {
  std::string_view kind;
  std::string message;
};
constexpr core::JsonRecord kProblemJson{
    core::Field{"kind", &Problem::kind},
    core::Field{"message", &Problem::message},
};

core::OrderedJson problem(std::string_view kind, std::string message) {
  return kProblemJson.of(Problem{kind, std::move(message)});
}

// path and ext are references, so an entry must not outlive the values it was made from.
// file_entry builds it and turns it into JSON within one expression.
struct FileEntry {
  const std::string& path;
  std::optional<std::uint64_t> size_bytes;
  const std::optional<std::string>& ext;
};
// path and ext need functions because C++ has no pointer to a reference member. A file without an
// extension is written with an empty "ext".
constexpr core::JsonRecord kFileEntryJson{
    core::Field{"path", [](const FileEntry& f) { return f.path; }},
    core::Field{"sizeBytes", &FileEntry::size_bytes},
    core::Field{"ext", [](const FileEntry& f) { return f.ext.value_or(""); }},
};

core::OrderedJson file_entry(const std::string& reference, std::optional<std::uint64_t> size,
                             const std::optional<std::string>& ext) {
  return kFileEntryJson.of(FileEntry{reference, size, ext});
}

constexpr core::JsonRecord kLimitsJson{
    core::Field{"maxImages", &ImageLimits::max_images},
    core::Field{"maxImageSizeMb", &ImageLimits::max_image_size_mb},
    core::Field{"allowRemoteFetch", &ImageLimits::allow_remote_fetch},
};

// The preflight's answer: what the scan found, what was checked, and the limits it used.
struct Preflight {
  // Like FileEntry, this borrows: the scan and the limits must live until the JSON is built, which
  // image_preflight does in its return statement.
  const ScannedMessage& scanned;
  core::OrderedJson errors;
  core::OrderedJson warnings;
  core::OrderedJson files;
  bool vision_missing;
  const ImageLimits& limits;
};
// Only errors clear canSend. A missing vision model is a warning that asks for confirmation, so
// needsConfirm and visionMissing carry the same value.
constexpr core::JsonRecord kPreflightJson{
    core::Field{"paths", [](const Preflight& p) { return p.scanned.images; }},
    core::Field{"text", [](const Preflight& p) { return p.scanned.text; }},
    core::Field{"errors", &Preflight::errors},
    core::Field{"warnings", &Preflight::warnings},
    core::Field{"files", &Preflight::files},
    core::Field{"canSend", [](const Preflight& p) { return p.errors.empty(); }},
    core::Field{"needsConfirm", &Preflight::vision_missing},
    core::Field{"visionMissing", &Preflight::vision_missing},
    core::Field{"visionProvider", [](const Preflight& p) { return p.limits.vision_provider; }},
    core::Field{"limits", [](const Preflight& p) { return kLimitsJson.of(p.limits); }},
};

struct VisionUnsupported {
  std::string provider;
  std::string message;
  std::string retry_with_text;
};
constexpr core::JsonRecord kVisionUnsupportedJson{
    core::Field{"kind", [](const VisionUnsupported&) { return "vision-unsupported"; }},
    core::Field{"provider", &VisionUnsupported::provider},
    core::Field{"message", &VisionUnsupported::message},
    core::Field{"retryWithText", &VisionUnsupported::retry_with_text},
};

}  // namespace

// Splits the content into references, in order of appearance, and the text with their markers cut
// out. Spaces around a marker stay: "hi [IMAGE:/a.png] there" leaves two spaces between the words.
ScannedMessage scan_image_markers(std::string_view content) {
  ScannedMessage out;
  std::string_view rest = content;
  for (;;) {
    auto at = rest.find(kMarker);
    if (at == std::string_view::npos) break;
    auto close = rest.find(']', at + kMarker.size());
    // A marker that is never closed ends the scan, and the remainder is added as plain text below.
    if (close == std::string_view::npos) break;
    std::string_view inside = rest.substr(at + kMarker.size(), close - at - kMarker.size());
    // A blank marker names no picture and stays visible in the text. Only its opening is stepped
    // over, so the scan goes on right behind it: "[IMAGE:][IMAGE:/a.png]" gives the text
    // "[IMAGE:]" and the one reference "/a.png".
    if (core::trim(inside).empty()) {
      out.text += rest.substr(0, at + kMarker.size());
      rest.remove_prefix(at + kMarker.size());
      continue;
    }
    out.text += rest.substr(0, at);
    out.images.emplace_back(inside);
    rest.remove_prefix(close + 1);
  }
  out.text += rest;
  return out;
}

// The positions are fixed: image count, size in MB, remote fetching, vision provider. The key list
// the caller reads the values with must keep that order. A missing or unusable value leaves the
// default of ImageLimits.
ImageLimits image_limits_from(const std::vector<std::optional<core::Json>>& values) {
  ImageLimits limits;
  auto at = [&](std::size_t i) { return i < values.size() ? values[i] : std::nullopt; };
  // The count is stored in 32 bits; a larger number is ignored, as the cast would cut it down to
  // an unrelated value.
  if (auto n = json_unsigned(at(0)); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
    limits.max_images = static_cast<std::uint32_t>(*n);
  }
  if (auto n = json_unsigned(at(1))) limits.max_image_size_mb = *n;
  // A string counts as well, but only "true" turns fetching on; any other text turns it off.
  // Further types leave the default.
  if (auto v = at(2)) {
    if (v->is_boolean())
      limits.allow_remote_fetch = v->get<bool>();
    else if (v->is_string())
      limits.allow_remote_fetch = core::trim(v->get<std::string>()) == "true";
  }
  if (auto v = at(3); v && v->is_string()) {
    std::string provider(core::trim(v->get<std::string>()));
    // A blank name counts as no provider, so the preflight still gives its vision warning.
    if (!provider.empty()) limits.vision_provider = std::move(provider);
  }
  return limits;
}

// Collects every problem and does not stop at the first, so the page can show them together. One
// picture may add several errors, for example both missing and of an unsupported type.
core::OrderedJson image_preflight(std::string_view content, const ImageLimits& limits, const PathReach& reach) {
  const ScannedMessage scanned = scan_image_markers(content);
  // The product would wrap above 17592186044415 MB and turn a huge limit into a tiny one, so such
  // values become the largest 64-bit number.
  const std::uint64_t byte_limit = limits.max_image_size_mb > std::numeric_limits<std::uint64_t>::max() / kMiB
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : limits.max_image_size_mb * kMiB;
  core::OrderedJson errors = core::OrderedJson::array();
  core::OrderedJson files = core::OrderedJson::array();
  if (scanned.images.size() > limits.max_images) {
    errors.push_back(problem("too-many-images", fmt::format("一条消息最多 {} 张图片，这次有 {} 张。", limits.max_images,
                                                            scanned.images.size())));
  }
  for (const std::string& reference : scanned.images) {
    const auto ext = extension_of(reference);
    // Remote references are listed without a size and skip the file and type checks below; nothing
    // is fetched here.
    if (is_remote(reference)) {
      files.push_back(file_entry(reference, std::nullopt, ext));
      if (!limits.allow_remote_fetch) {
        errors.push_back(
            problem("remote-image-disabled",
                    fmt::format("远程图片默认不允许：{}。把 `multimodal.allow_remote_fetch` 设为 true 才能抓取，"
                                "或先把图片下载到本地再用绝对路径。",
                                reference)));
      }
      continue;
    }
    // A relative path is refused without being looked up and gets no entry in files.
    if (reference.empty() || reference.front() != '/') {
      errors.push_back(problem("image-not-found", fmt::format("需要绝对路径：{}", reference)));
      continue;
    }
    struct stat st{};
    // The order matters: reach is asked first, so stat never runs on a path outside the allowed
    // places, and the answer is the same as for a missing file. A directory fails S_ISREG and gets
    // that answer too.
    if (reach(reference) && ::stat(reference.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      files.push_back(file_entry(reference, size, ext));
      // The limit itself is allowed: with 5 MB, 5242880 bytes pass and 5242881 do not.
      if (size > byte_limit) {
        errors.push_back(problem("image-too-large", fmt::format("图片超过 {} MB：{}（{} 字节）",
                                                                limits.max_image_size_mb, reference, size)));
      }
    } else {
      files.push_back(file_entry(reference, std::nullopt, ext));
      errors.push_back(problem("image-not-found", fmt::format("找不到这个文件：{}", reference)));
    }
    if (!accepted(ext)) {
      const std::string shown = ext && !ext->empty() ? *ext : "无扩展名";
      errors.push_back(problem("image-type-unsupported", fmt::format("不支持的图片类型（.{}）：{}。支持 {}。", shown,
                                                                     reference, accepted_list())));
    }
  }
  core::OrderedJson warnings = core::OrderedJson::array();
  // Text without pictures never warns, whatever the configuration.
  const bool vision_missing = !limits.vision_provider && !scanned.images.empty();
  if (vision_missing) {
    core::OrderedJson w =
        problem("vision-missing",
                "当前未配置视觉模型，图片会被服务端忽略（实测会被替换成 (media attachment omitted)，模型看不到图）。");
    w["actions"] = core::OrderedJson::array({"仍然发送", "改为发路径文字"});
    warnings.push_back(std::move(w));
  }
  return kPreflightJson.of(
      Preflight{scanned, std::move(errors), std::move(warnings), std::move(files), vision_missing, limits});
}

std::string image_degraded_text(std::string_view content) {
  ScannedMessage scanned = scan_image_markers(content);
  if (scanned.images.empty()) return scanned.text;
  // Trailing whitespace goes because each note starts with its own line break: "look
  // [IMAGE:/a.png]" becomes "look" and the note on the next line. A message without pictures was
  // returned above untouched.
  std::string out(core::trim_end_whitespace(scanned.text));
  for (const std::string& reference : scanned.images) out += fmt::format("\n（图片已省略：{}）", reference);
  return out;
}

core::OrderedJson image_map_error(std::string_view code, std::string_view message, std::string_view content) {
  // Any other error gives JSON null, which tells the caller that this mapping does not apply.
  if (code != "PROVIDER_ERROR" || message.find("capability=vision") == std::string_view::npos) return nullptr;
  constexpr std::string_view kProviderMarker = "vision_model_provider '";
  std::string provider;
  if (auto at = message.find(kProviderMarker); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + kProviderMarker.size());
    // Takes what stands up to the closing quote: "vision_model_provider 'abc' failed" gives "abc".
    // Without a closing quote the rest of the message is used, and without the marker the name
    // stays empty.
    provider = std::string(rest.substr(0, rest.find('\'')));
  }
  // Has to be formed before the return statement, which moves provider away.
  std::string text =
      provider.empty()
          ? std::string("当前视觉模型不支持图片输入。")
          : fmt::format("视觉模型 {} 不支持图片输入（provider_capability_error capability=vision）。", provider);
  return kVisionUnsupportedJson.of(
      VisionUnsupported{std::move(provider), std::move(text), image_degraded_text(content)});
}

}  // namespace ostrel::images
