// Describing an image asset through the provider's vision chat model.
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/media_type.h"
#include "core/text.h"
#include "core/try.h"
#include "imagegen/imagegen.h"

namespace ostrel::imagegen {

// The keys and list limits mirror parse_describe_reply, which reads the same names and cuts the
// lists to 3 and 2 entries; change both together.
const std::string_view kDescribeInstruction =
    "你是商品图分析助手。只返回一个 JSON 对象，不要任何解释、不要 Markdown 代码块。字段要求：subject（字符串，一句话说清主体是什么）；"
    "selling_points（字符串数组，最多 3 条，每条短句）；scene_guess（字符串数组，最多 2 条使用场景猜测）；text_in_image（字符串，"
    "图上原有的文字原样抄下来，没有就空串）；confidence（0 到 1 的数字，你对结果的把握）。";

namespace {

constexpr std::string_view kLog = "ostrelai_lib::imagegen";

// Marks failures of the local library or disk, as opposed to those of the provider.
ImageGenFailure internal(std::string message) { return {"internal", std::move(message)}; }

}  // namespace

// The extension alone decides, not the content; an unknown or missing one counts as JPEG.
std::string_view describe_mime_type(const fs::path& path) {
  // A hidden file's whole name is no extension: ".png" alone is not a PNG.
  return core::picture_type_of(path.extension().string()).value_or("image/jpeg");
}

// Looks up the asset, reads its file, sends it inline as a base64 data URL and parses the reply.
// Local checks come first, so a wrong id, a non-image or an oversized file fails without any
// network traffic. The call blocks until the reply or the timeout, which is why the page command
// runs it on the provider pool.
std::expected<ImageDescription, ImageGenFailure> describe_image(std::string_view asset_id,
                                                                const ProviderOptions& options) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(internal(root.error()));
  auto db = work::open_work_db(*root);
  if (!db) return std::unexpected(internal(db.error()));
  auto asset = work::load_asset_by_id(*db, asset_id);
  if (!asset) return std::unexpected(internal(asset.error()));
  // Two layers: the outer one reports a database failure, the inner one is empty when no row has
  // this id.
  if (!*asset) return std::unexpected(ImageGenFailure{"not_found", "这个素材不在库里（可能已经删了）"});
  const work::Asset& a = **asset;
  if (a.media_kind != "image")
    return std::unexpected(ImageGenFailure{"not_image", "这条素材不是图片，看不了（只支持图片）"});
  // The size recorded in the row allows a refusal before the file is read; a row of 6291456 bytes
  // shows as 6.0MB. The real size is tested again after the read.
  if (a.bytes > static_cast<std::int64_t>(kMaxDescribeBytes)) {
    return std::unexpected(ImageGenFailure{
        "image_too_large",
        fmt::format("图片太大（{:.1f}MB），暂不支持超过 4MB 的原图", static_cast<double>(a.bytes) / 1048576.0)});
  }
  // The file is found from the root and the row's relative path, inside its category
  // folder: a row pointing elsewhere must not send some other file off the machine.
  const work::AssetCategory* category = work::parse_asset_category(a.category);
  // An unknown category yields no path and ends in the same failure as a path outside the category
  // folder.
  std::optional<fs::path> file = category ? work::asset_file_path(*root, *category, a.rel_path) : std::nullopt;
  if (!file) return std::unexpected(internal("读图失败：这个文件不在素材库里"));
  // One byte past the limit tells a file that grew since it was filed.
  auto bytes = core::read_file(*file, kMaxDescribeBytes);
  if (!bytes) return std::unexpected(internal(fmt::format("读图失败：{}", core::os_error_text(bytes.error()))));
  if (bytes->size() > kMaxDescribeBytes) {
    return std::unexpected(ImageGenFailure{"image_too_large", "图片太大（超过 4MB），暂不支持"});
  }
  // Looked up anew for each call, so a key changed in the settings counts at the next description.
  // Any lookup failure is passed on as key_invalid with its own message.
  auto key = image_provider_api_key(work::app_dir_or_default(), "minimax");
  if (!key) return std::unexpected(ImageGenFailure{"key_invalid", key.error().message});

  // Base64 adds a third: 3 MB of picture become about 4 MB of text in the request.
  std::string data_url = fmt::format("data:{};base64,{}", describe_mime_type(*file), core::base64_encode(*bytes));
  bytes->clear();
  // Built a level at a time: one nested initializer list of this depth takes clang's
  // flow analysis (clang-tidy's use-after-move) minutes.
  core::Json image_url = core::Json::object();
  image_url["url"] = std::move(data_url);
  core::Json parts = core::Json::array();
  parts.push_back({{"type", "text"}, {"text", kDescribeInstruction}});
  parts.push_back({{"type", "image_url"}, {"image_url", std::move(image_url)}});
  core::Json question = {{"role", "user"}};
  question["content"] = std::move(parts);
  core::Json body = {{"model", "MiniMax-M4"}, {"temperature", 0.2}};
  // Json::array is spelled out because plain braces around a single value can be taken for that
  // value itself, not for a list of one.
  body["messages"] = core::Json::array({std::move(question)});

  core::HttpRequest http;
  http.method = "POST";
  http.url = fmt::format("{}/v1/text/chatcompletion_v2", options.api_root);
  http.bearer_token = *key;
  http.timeout = options.describe_timeout;
  http.connect_timeout = options.describe_timeout;
  http.max_body = 4u << 20;
  core::set_json_body(http, body);
  // Releases the JSON tree, which still holds the whole encoded picture, before the wait for the
  // reply.
  body = nullptr;

  // A steady clock, so that setting the system time does not distort the elapsed seconds.
  const auto start = std::chrono::steady_clock::now();
  auto sent = core::http_send(http);
  http.body.clear();
  if (!sent) {
    const core::HttpError& e = sent.error();
    bool timeout = e.kind == core::HttpError::Kind::Timeout;
    // Once the response head has arrived the failure is worded as a broken read, before that as a
    // failed request; the codes timeout and network are the same in both cases.
    if (e.after_head()) {
      if (timeout) return std::unexpected(ImageGenFailure{"timeout", "看图超时：读响应时连接断了"});
      return std::unexpected(ImageGenFailure{"network", fmt::format("读响应失败（网络）：{}", e.text())});
    }
    if (timeout) {
      return std::unexpected(
          ImageGenFailure{"timeout", fmt::format("看图超时（已用 {} 秒）", timed_out_seconds(start, http.timeout))});
    }
    return std::unexpected(ImageGenFailure{"network", fmt::format("看图请求失败（网络）：{}", e.text())});
  }
  std::string text = core::body_text(*sent);
  // Only 2xx replies go on to the base_resp test below, since the provider can also report an
  // error inside a successful HTTP reply.
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(map_describe_error(static_cast<int>(sent->status), text));
  }
  auto bad_json = [&] {
    return std::unexpected(
        ImageGenFailure{"bad_response", fmt::format("模型没有按要求回 JSON：{}", reply_excerpt(text))});
  };
  auto doc = core::parse_json(text);
  if (!doc) return bad_json();
  if (doc->is_object()) {
    if (auto base = doc->find("base_resp"); base != doc->end() && base->is_object()) {
      // The code may be a number or a string; as text, 0 and "0" are equal. A reply without
      // base_resp or status_code is not treated as an error here.
      if (auto code = base->find("status_code"); code != base->end() && (code->is_string() || code->is_number())) {
        std::string code_text = provider_code_text(*code);
        if (code_text != "0") {
          auto msg = base->find("status_msg");
          return std::unexpected(
              map_describe_base_resp(code_text, msg != base->end() && msg->is_string() ? msg->get<std::string>() : ""));
        }
      }
    }
  }
  // Each level is tested for presence and type before the next is read. content points into doc,
  // so doc has to stay alive and unchanged until the reply is parsed.
  const core::Json* content = nullptr;
  if (doc->is_object()) {
    if (auto choices = doc->find("choices"); choices != doc->end() && choices->is_array() && !choices->empty()) {
      const core::Json& first = choices->front();
      if (first.is_object() && first.contains("message") && first["message"].is_object()) {
        const core::Json& message = first["message"];
        if (auto c = message.find("content"); c != message.end() && c->is_string()) content = &*c;
      }
    }
  }
  if (!content) return bad_json();
  OSTREL_TRY(description, parse_describe_reply(content->get_ref<const std::string&>()));

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // usage is optional: each token count is logged only if it can be read.
  const core::Json usage = doc->is_object() && doc->contains("usage") ? (*doc)["usage"] : core::Json();
  std::vector<log::Field> fields = {log::display("elapsed_ms", std::to_string(elapsed))};
  if (auto p = core::get_int64(usage, "prompt_tokens"))
    fields.push_back(log::display("prompt_tokens", std::to_string(*p)));
  if (auto c = core::get_int64(usage, "completion_tokens")) {
    fields.push_back(log::display("completion_tokens", std::to_string(*c)));
  }
  // The event carries the time and token counts, not the picture or the description.
  if (log::enabled(log::Level::Info, kLog))
    log::emit(log::Event{log::Level::Info, kLog, "work_image_describe 完成", std::move(fields)});
  return description;
}

}  // namespace ostrel::imagegen
