// The built-in catalogue of the speech models and the runtime, and the override file
// that replaces its sizes, digests and sources (tests, the stand-in companion service).
#include "voice/store.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/try.h"

#include <fmt/format.h>

#include <cstdlib>

namespace ostrel::voice {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::voice::catalogue";
constexpr std::string_view kHubAccount = "csukuangfj";
constexpr std::string_view kSenseVoiceRepo = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
constexpr std::string_view kParaformerRepo = "sherpa-onnx-paraformer-zh-2023-09-14";
constexpr std::string_view kWhisperRepo = "sherpa-onnx-whisper-large-v3";
constexpr std::string_view kRuntimeArchive = "sherpa-onnx-v2.0.3-linux-x64-static-slim.tar.bz2";

// The path must bring its own leading slash, as the host is joined to it directly.
std::string maker(std::string_view path) { return fmt::format("https://{}{}", OSTREL_COMPANION_HOST, path); }

std::string hub(std::string_view host, std::string_view repo, std::string_view file) {
  return fmt::format("https://{}/{}/{}/resolve/main/{}", host, kHubAccount, repo, file);
}

// The published digests are entered here once known; until then nothing built-in downloads.
ModelFile asr_file(std::string_view id, std::string_view repo, std::string_view name, std::uint64_t size) {
  return {std::string(name),
          {maker(fmt::format("/static/asr/models/{}/{}", id, name)), hub("hf-mirror.com", repo, name),
           hub("huggingface.co", repo, name)},
          "",
          size};
}

// The order of files within an entry is a contract: parse_catalogue_override compares names by
// position. The size texts are written by hand and not computed, so they must be changed together
// with the byte counts: 239233841 + 315894 is 239549735, shown as about 240 MB.
std::vector<AsrModelEntry> builtin_asr() {
  std::vector<AsrModelEntry> out;
  out.push_back({"sensevoice-small-int8",
                 "SenseVoice-small int8",
                 "约 240 MB",
                 "中文 / 英文 / 日文 / 韩文 / 粤语（自动判定）",
                 "常驻模式实测 RTF≈0.02–0.03（44 秒音频约 1.2 秒出结果）",
                 std::nullopt,
                 {asr_file("sensevoice-small-int8", kSenseVoiceRepo, "model.int8.onnx", 239'233'841),
                  asr_file("sensevoice-small-int8", kSenseVoiceRepo, "tokens.txt", 315'894)},
                 EngineKind::SenseVoice,
                 true,
                 true});
  out.push_back({"paraformer-zh-int8",
                 "Paraformer-zh int8",
                 "约 243 MB",
                 "纯中文",
                 "与 SenseVoice 基本打平；只认中文，说英文会退化成拼音式输出",
                 "只做中文时选它；中英混说选 SenseVoice",
                 {asr_file("paraformer-zh-int8", kParaformerRepo, "model.int8.onnx", 243'371'218),
                  asr_file("paraformer-zh-int8", kParaformerRepo, "tokens.txt", 75'756)},
                 EngineKind::Paraformer,
                 false,
                 true});
  // These files have a single source each, unlike asr_file, which lists three.
  auto whisper = [](std::string_view name, std::uint64_t size) {
    return ModelFile{std::string(name), {hub("hf-mirror.com", kWhisperRepo, name)}, "", size};
  };
  out.push_back({"whisper-large-v3",
                 "Whisper large-v3（int8，仅登记）",
                 "约 1.8 GB",
                 "99 种语言，含方言",
                 "比小模型慢一个数量级；重口音 / 方言才值得装",
                 "当前版本仅登记清单，未开放下载（sha256 未锁定、未实测）",
                 {whisper("large-v3-encoder.int8.onnx", 766'671'985),
                  whisper("large-v3-decoder.int8.onnx", 1'008'265'203), whisper("large-v3-tokens.txt", 816'730)},
                 EngineKind::Whisper,
                 false,
                 false});
  return out;
}

// The total must equal the sum of the four file sizes: 63531749 + 97766 + 495 + 6203 = 63636213.
// Changing a file means changing both; only under an override does tts_catalogue compute the sum
// itself.
TtsModelEntry builtin_tts() {
  auto file = [](std::string_view name, std::uint64_t size) {
    return ModelFile{std::string(name), {maker(fmt::format("/static/tts/models/{}/{}", kTtsModelId, name))}, "", size};
  };
  return {std::string(kTtsModelId),
          "Ostrel v2（本机 TTS）",
          "2",
          "约 60.6 MB",
          63'636'213,
          "中文（普通话）",
          "50 句难句 CER 10%、留出句 6%、声纹 0.769、CPU 单线程 RTF≈0.066、峰值 RSS 263 MB",
          "tts-ostrel-vits",
          "模型只在本地推理，不上传任何文本",
          {file("model.onnx", 63'531'749), file("lexicon_runtime.txt", 97'766), file("tokens.txt", 495),
           file("polyphone_words.tsv", 6'203)}};
}

// The archive name comes from one constant for both the entry and its mirror path, but the version
// is spelled out separately in each and has to be kept in step by hand.
RuntimeEntry builtin_runtime() {
  return {"sherpa-onnx",
          "sherpa-onnx 运行库",
          "2.0.3-slim",
          "约 34 MB（解压后约 108 MB）",
          std::string(kRuntimeArchive),
          33'654'097,
          "",
          {maker(fmt::format("/static/asr/v2.0.3-slim/{}", kRuntimeArchive))},
          {"bin/sherpa-onnx-offline-websocket-server"}};
}

// Accepts a SHA-256 as 64 hex digits in lower case only; the same digest in capitals is refused.
bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// https anywhere; plain http only to this machine.
bool acceptable_url(std::string_view url) {
  // The bare scheme is 8 characters long, so at least one more must follow it.
  if (url.starts_with("https://")) return url.size() > 8;
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(host)) {
      std::string_view rest = url.substr(host.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') return true;
    }
  }
  return false;
}

// One unacceptable URL rejects the whole list, and an empty list is refused, so an overridden file
// has at least one source. The is_string test must come first, because get_ref throws on another
// type.
std::expected<std::vector<std::string>, std::string> read_urls(const core::Json& value, std::string_view where) {
  if (!value.is_array() || value.empty()) return std::unexpected(fmt::format("{}: 需要非空的 URL 数组", where));
  std::vector<std::string> out;
  for (const auto& u : value) {
    if (!u.is_string() || !acceptable_url(u.get_ref<const std::string&>())) {
      return std::unexpected(fmt::format("{}: URL 只能是 https，或指向本机的 http", where));
    }
    out.push_back(u.get<std::string>());
  }
  return out;
}

// Reads the file anew on each call, so an edit takes effect at the next catalogue query. An unset
// or empty variable is silent; a file that cannot be read or parsed is logged and dropped whole,
// never applied in part.
std::optional<CatalogueOverride> load_override() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary lives
  // until the call returns.
  const char* path = std::getenv(std::string(kCatalogueEnv).c_str());
  if (path == nullptr || *path == '\0') return std::nullopt;
  // The limit is 1 << 20, that is 1048576 bytes.
  auto text = core::read_file(path, 1 << 20);
  if (!text) {
    log::warn(kLog, "语音清单覆盖文件 {} 读不了（{}），用内置清单", path, text.error().message());
    return std::nullopt;
  }
  auto parsed = parse_catalogue_override(*text);
  if (!parsed) {
    log::warn(kLog, "语音清单覆盖文件 {} 无效（{}），用内置清单", path, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The result points into the override, so callers must copy the files while it is still alive.
const std::vector<ModelFile>* override_files(const CatalogueOverride& o, std::string_view id) {
  for (const auto& [key, files] : o.models) {
    if (key == id) return &files;
  }
  return nullptr;
}

}  // namespace

std::string_view engine_text(EngineKind kind) {
  switch (kind) {
    case EngineKind::SenseVoice: return "sensevoice";
    case EngineKind::Paraformer: return "paraformer";
    case EngineKind::Whisper: return "whisper";
  }
  return "sensevoice";
}

// Accepts an override only as a whole: the first unknown key, wrong type or mismatch with the
// built-in lists returns an error. Both sections are optional, so {} is valid and replaces
// nothing. Ids and file names cannot be added or renamed; sizes, digests and sources are all that
// can change.
std::expected<CatalogueOverride, std::string> parse_catalogue_override(std::string_view text) {
  auto root = parse_unique_json(text);
  if (!root || !root->is_object()) return std::unexpected("不是 JSON 对象（或有重复的键）");
  for (const auto& [key, _] : root->items()) {
    if (key != "models" && key != "runtime") return std::unexpected(fmt::format("未知的键 {}", key));
  }
  CatalogueOverride out;
  // Both stay as locals for the whole function because the builtin pointer below refers into them.
  const auto asr = builtin_asr();
  const auto tts = builtin_tts();
  if (auto models = root->find("models"); models != root->end()) {
    if (!models->is_object()) return std::unexpected("models 必须是对象");
    for (const auto& [id, list] : models->items()) {
      const std::vector<ModelFile>* builtin = nullptr;
      for (const auto& e : asr) {
        if (e.id == id) builtin = &e.files;
      }
      // Speech recognition and TTS models share one id space under "models".
      if (id == kTtsModelId) builtin = &tts.files;
      if (builtin == nullptr) return std::unexpected(fmt::format("未知的模型 id {}", id));
      // Equal lengths are needed before the loop, which uses one index for both lists. A
      // sensevoice-small-int8 override must therefore give two files, model.int8.onnx first and
      // tokens.txt second.
      if (!list.is_array() || list.size() != builtin->size()) {
        return std::unexpected(fmt::format("{}: 必须按清单顺序列出全部 {} 个文件", id, builtin->size()));
      }
      std::vector<ModelFile> files;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& f = list[i];
        const std::string where = fmt::format("{}[{}]", id, i);
        // Four members plus the four names present means exactly these keys: an extra one makes
        // the size 5, a misspelt one fails contains. It also has to run before the lookups below,
        // since indexing a const object with a missing key is undefined.
        if (!f.is_object() || f.size() != 4 || !f.contains("name") || !f.contains("size") || !f.contains("sha256") ||
            !f.contains("sources")) {
          return std::unexpected(fmt::format("{}: 需要且只要 name、size、sha256、sources", where));
        }
        if (!f["name"].is_string() || f["name"].get<std::string>() != (*builtin)[i].name) {
          return std::unexpected(fmt::format("{}: 文件名必须是 {}", where, (*builtin)[i].name));
        }
        // Refuses -1, 1.5 and "12", so the later conversion to uint64 cannot wrap; 0 passes.
        if (!f["size"].is_number_unsigned()) return std::unexpected(fmt::format("{}: size 必须是非负整数", where));
        if (!f["sha256"].is_string() || !is_digest(f["sha256"].get_ref<const std::string&>())) {
          return std::unexpected(fmt::format("{}: sha256 必须是 64 位小写十六进制", where));
        }
        OSTREL_TRY(urls, read_urls(f["sources"], where));
        files.push_back(
            {(*builtin)[i].name, std::move(*urls), f["sha256"].get<std::string>(), f["size"].get<std::uint64_t>()});
      }
      out.models.emplace_back(id, std::move(files));
    }
  }
  // Same exact-keys rule with three members. Version, archive name and the rest of the entry are
  // not open to override.
  if (auto rt = root->find("runtime"); rt != root->end()) {
    if (!rt->is_object() || rt->size() != 3 || !rt->contains("sizeBytes") || !rt->contains("sha256") ||
        !rt->contains("mirrors")) {
      return std::unexpected("runtime: 需要且只要 sizeBytes、sha256、mirrors");
    }
    if (!(*rt)["sizeBytes"].is_number_unsigned()) return std::unexpected("runtime: sizeBytes 必须是非负整数");
    if (!(*rt)["sha256"].is_string() || !is_digest((*rt)["sha256"].get_ref<const std::string&>())) {
      return std::unexpected("runtime: sha256 必须是 64 位小写十六进制");
    }
    OSTREL_TRY(urls, read_urls((*rt)["mirrors"], "runtime"));
    out.runtime = CatalogueOverride::Runtime{(*rt)["sizeBytes"].get<std::uint64_t>(),
                                             (*rt)["sha256"].get<std::string>(), std::move(*urls)};
  }
  return out;
}

std::vector<AsrModelEntry> asr_catalogue() {
  auto entries = builtin_asr();
  if (auto o = load_override()) {
    for (auto& e : entries) {
      // Only the file list is replaced; the size text shown for the model stays the built-in one.
      // Models the override does not name keep their files.
      if (auto files = override_files(*o, e.id)) e.files = *files;
    }
  }
  return entries;
}

TtsModelEntry tts_catalogue() {
  auto entry = builtin_tts();
  if (auto o = load_override()) {
    if (auto files = override_files(*o, entry.id)) {
      entry.files = *files;
      // The built-in total no longer fits the replaced files, so it is summed again from their
      // sizes.
      entry.size_bytes = 0;
      for (const auto& f : entry.files) entry.size_bytes += f.size;
    }
  }
  return entry;
}

RuntimeEntry runtime_entry() {
  auto entry = builtin_runtime();
  // An override may hold models alone, so the runtime part is tested separately.
  if (auto o = load_override(); o && o->runtime) {
    entry.size_bytes = o->runtime->size_bytes;
    entry.sha256 = o->runtime->sha256;
    entry.mirrors = o->runtime->mirrors;
  }
  return entry;
}

// Searches the catalogue with the override applied and returns a copy, because the list is a
// temporary of this call.
std::optional<AsrModelEntry> find_asr_model(std::string_view id) {
  for (auto& e : asr_catalogue()) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

// The built-in list is enough here, as an override cannot add ids, and using it avoids reading the
// override file. The ids come out as "sensevoice-small-int8 / paraformer-zh-int8 /
// whisper-large-v3".
std::string unknown_asr_model_error(std::string_view id) {
  std::string ids;
  for (const auto& e : builtin_asr()) ids += (ids.empty() ? "" : " / ") + e.id;
  return fmt::format("未知模型 id「{}」；可用：{}", id, ids);
}

std::string unknown_tts_model_error(std::string_view id) {
  return fmt::format("未知 TTS 模型 id「{}」；可用：{}", id, kTtsModelId);
}

// These functions only build paths under the data root; none of them creates its folder.
fs::path asr_models_dir() { return core::data_root() / "models" / "asr"; }
fs::path tts_models_dir() { return core::data_root() / "models" / "tts"; }
fs::path tts_output_dir() { return core::data_root() / "tts" / "out"; }
fs::path sherpa_runtime_dir() { return core::data_root() / "runtime" / "sherpa-onnx"; }
fs::path runtime_cache_dir() { return core::data_root() / "runtime" / ".cache"; }
fs::path logs_dir() { return core::data_root() / "logs"; }

}  // namespace ostrel::voice
