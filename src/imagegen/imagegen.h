#pragma once
// Image generation for the material library's picture categories (人物, 场景, 物品): the
// folder rules inside a category, image sizes read from file headers, the job ids of the
// pending candidates, the provider key and the image model list from video.json.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "work/work.h"

namespace ostrel::imagegen {

namespace fs = std::filesystem;

// Crosses to the page as {code, message}; codes are snake_case ("no_key", "bad_category"...).
using work::ImageGenFailure;

// categories and folders

// The asset library's rules: only character, scene and prop take generated images; folders
// inside a category; image sizes from their headers.
using work::folder_rel_to_path;
using work::image_size_from_header;
using work::ImageSize;
using work::kMaxFolderDepth;
using work::normalize_folder_rel;
using work::require_generatable_category;
using work::resolve_asset_folder;
using work::ResolvedFolder;

// image headers

// "png", "webp", else "jpg" (also for bodies under 13 bytes).
std::string_view sniff_image_extension(std::string_view bytes);

// pending jobs

// "gj-YYYYMMDD-xxxx": the local date and 16 random bits.
std::string new_generation_job_id();
struct JobFolder {
  std::string job_id;
  fs::path dir;  // <target>/.pending/<job id>
};
inline constexpr int kJobFolderAttempts = 8;
// Creates the target folder and its `.pending` as needed and the job's own folder
// exclusively, drawing a new id when one is taken.
std::expected<JobFolder, ImageGenFailure> create_generation_job_folder(
    const fs::path& target_dir, const std::function<std::string()>& new_id = new_generation_job_id);
// Exactly that shape, hexadecimal in lower case.
bool is_generation_job_id(std::string_view id);
// The first `.pending/<id>` folder under the seven category folders, searched breadth
// by level up to ten folders deep, passing over dot folders and symlinked folders.
std::optional<fs::path> find_generation_job_folder(const fs::path& root, std::string_view job_id);
// A job folder this process is filling, from its creation until it is handed on or
// removed: the sweep below passes over it.
std::optional<std::pair<dev_t, ino_t>> hold_job_folder(const fs::path& dir);
void release_job_folder(const std::pair<dev_t, ino_t>& id);
// Held while a job folder is created and held: the sweep below waits for it, so a folder
// is never seen between its creation and its hold.
std::shared_lock<std::shared_mutex> job_folder_start_lock();
// Removes the job folders a run that ended mid-generation left behind: `.pending/<job id>`
// folders under the seven category folders (as deep as the search above) that hold no
// job.json, were last changed at least `age` ago and are not held. Links are neither
// followed nor removed. Returns how many went.
std::size_t sweep_abandoned_generation_jobs(const fs::path& root, std::chrono::milliseconds age);
// work_image_discard: {jobId, removed[, path]}.
std::expected<core::OrderedJson, ImageGenFailure> discard_generation_job(std::string_view job_id);
core::OrderedJson failure_json(const ImageGenFailure& failure);

// provider settings

// The trimmed apiKey of the first video.json entry of `provider` ("minimax" when blank,
// ASCII case ignored) with a key; "no_key" otherwise. Read afresh on every call.
std::expected<std::string, ImageGenFailure> image_provider_api_key(const fs::path& app_dir, std::string_view provider);

// image models

struct ImageModel {
  std::string provider;
  std::string model;
  std::string label;
  std::string hint;
  bool operator==(const ImageModel&) const = default;
};
// Appends unless blank or already listed (provider and model compared ignoring ASCII case).
void add_image_model(std::vector<ImageModel>& list, std::string_view provider, std::string_view model);
// The choices a video.json text offers; never fails, a bad file gives fewer entries.
std::vector<ImageModel> image_models_from_text(std::string_view text);
// From video.json in the app folder.
std::vector<ImageModel> load_image_models();
core::OrderedJson image_models_json(const std::vector<ImageModel>& list);

// Stores `model` (trimmed) as the work settings' imageModel, or clears it when absent or
// blank; the id must be listed byte for byte. Errors are the page's texts.
std::expected<void, std::string> remember_image_model(const std::optional<std::string>& model);

// generation requests

// "1:1", "3:4", "4:3", "16:9", "9:16" to the pixel size sent; not trimmed.
std::expected<std::string, ImageGenFailure> aspect_to_image_size(std::string_view aspect);
// prop 1:1, scene 16:9, anything else 3:4.
std::string_view default_aspect_for(std::string_view category);

struct ImageGenParams {
  std::string prompt;
  std::string category;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> aspect;
  std::optional<std::uint32_t> count;
  std::optional<std::string> folder;
};
struct CheckedRequest {
  std::string prompt;  // trimmed
  const work::AssetCategory* category = nullptr;
  std::uint32_t count = 4;
  std::string aspect;
  std::string size;
  std::string model;
  std::string provider;
  std::string folder;  // normalised
  fs::path target_dir;
};
inline constexpr std::size_t kMaxReferences = 2;
inline constexpr std::size_t kMaxPromptChars = 2000;
// The request's checks in their order, before any folder exists.
std::expected<CheckedRequest, ImageGenFailure> check_generation_request(const fs::path& root,
                                                                        const ImageGenParams& params,
                                                                        std::size_t reference_count);

// generation results

struct GeneratedImage {
  std::uint32_t index = 0;
  fs::path path;  // the stored file, or the one it would have been
  std::uint64_t bytes = 0;
  std::string sha256;  // "" when not stored
  ImageSize size;
  bool ok = false;
  std::optional<std::string> error;
};
struct ImageGenResult {
  std::string job_id;
  std::vector<GeneratedImage> images;
  std::uint64_t elapsed_ms = 0;
  bool partial = false;
  std::string model;
  std::string aspect;
  std::string size;
  std::optional<std::string> request_id;
};
// work_image_generate's answer, keys in the page's order; no requestId when none came.
core::OrderedJson generation_answer_json(const ImageGenResult& result);
// job.json: keys in byte order at every level.
core::Json job_record_json(const CheckedRequest& request, const ImageGenResult& result, std::string_view started_at);
// Written straight into the job folder; a failure is ignored.
void write_job_record(const fs::path& job_dir, const core::Json& record);

// A reference image as the data URL the editing endpoint takes: a regular file of
// 1 byte to 8 MiB, its size looked at before it is read.
inline constexpr std::uint64_t kMaxReferenceBytes = 8ull * 1024 * 1024;
std::expected<std::string, ImageGenFailure> reference_data_url(const fs::path& path);

// Whether an address may be fetched (image downloads and their redirects): https, or
// http to a loopback host when the API root itself is loopback.
bool image_url_allowed(std::string_view url, bool loopback_root);
bool is_loopback_url(std::string_view url);

// provider answers

// A code's text: a string as it is, any other value in its JSON form.
std::string provider_code_text(const core::Json& value);
// The failure an image request answered with a status outside 200..299 stands for.
ImageGenFailure map_generation_error(int status, std::string_view body);
// A 2xx body: the parsed object, or the failure its `base_resp` or its bytes stand for.
std::expected<core::Json, ImageGenFailure> read_generation_success(std::string_view body);

// image description

struct ImageDescription {
  std::string subject;
  std::vector<std::string> selling_points;
  std::vector<std::string> scene_guess;
  std::string text_in_image;
  double confidence = 0;
  bool operator==(const ImageDescription&) const = default;
};
// {subject, sellingPoints, sceneGuess, textInImage, confidence}.
core::OrderedJson description_json(const ImageDescription& d);
// White space runs made one blank, trimmed, at most 200 characters then "…".
std::string reply_excerpt(std::string_view text);
// An array's non-blank strings, or a string split at newlines, ；, ; and 、; at most `limit`.
std::vector<std::string> collect_text_list(const core::Json* value, std::size_t limit);
// The vision endpoint's failures: a status outside 200..299, or a failed base_resp of a 2xx.
ImageGenFailure map_describe_error(int status, std::string_view body);
ImageGenFailure map_describe_base_resp(std::string_view code, std::string_view status_msg);
// The model's text, fenced or wrapped in prose, to the description; "bad_response" otherwise.
std::expected<ImageDescription, ImageGenFailure> parse_describe_reply(std::string_view text);

// the provider client

// Where provider calls go and how long they may take. The process's options come from
// OSTRELAI_MINIMAX_API_ROOT (core::minimax_api_root); tests put their own in place.
struct ProviderOptions {
  std::string api_root;  // no trailing '/'
  std::chrono::milliseconds generation_timeout{600'000};
  std::chrono::milliseconds describe_timeout{30'000};
};
ProviderOptions provider_options();
void set_provider_options(std::optional<ProviderOptions> options);  // none: back to the process's

// Provider exchanges block for minutes: they run on this pool, never on the shared
// blocking pool that the commands need.
boost::asio::thread_pool& provider_pool();

// Downloads bigger than this fail their candidate.
inline constexpr std::size_t kMaxImageDownloadBytes = 32u << 20;

using ImageGenOutcome = std::expected<ImageGenResult, ImageGenFailure>;

// The whole seconds a timed-out exchange took, at least its limit.
std::uint64_t timed_out_seconds(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit);

// The whole generation after the key lookup, blocking: checks, the job folder, one
// request, the downloads in list order, job.json. A failure after the job folder was
// made removes it again.
ImageGenOutcome request_image_generation_now(const fs::path& root, const std::string& api_key,
                                             const std::vector<std::string>& references, const ImageGenParams& params,
                                             const ProviderOptions& options);
// The same on the provider pool.
core::Task<ImageGenOutcome> request_image_generation(fs::path root, std::string api_key,
                                                     std::vector<std::string> references, ImageGenParams params);
// Looks the key up (provider as given, "minimax" when absent) in the app folder first,
// then generates; on the provider pool. `references`: up to two image paths (person
// first, then product), sent to the editing endpoint.
core::Task<ImageGenOutcome> generate_images(fs::path root, ImageGenParams params, std::vector<std::string> references);

// work_image_generate's work, blocking: material root ("local_io"), key ("no_key"), then
// the generation without references.
ImageGenOutcome generate_for_page(const ImageGenParams& params, const ProviderOptions& options);

// keeping generated images

// One file filed into an asset folder as an asset row, the same for every kind of
// generated picture. A live asset of equal content in that folder is not filed again;
// a deleted one is brought back (its row revived, the file put in place).
struct FileIntoFolder {
  fs::path root;
  const work::AssetCategory* category = nullptr;
  std::string folder;  // normalised
  fs::path dir;        // root/素材/<category>/<folder>, made by the caller
  std::string name;
  std::string extension;  // lower-case, no dot
  std::string extras;     // JSON text
  std::string source = "generated";
  std::string created_at;
  bool move = true;  // move the candidate (copy and delete when renaming fails); false copies
};
struct FiledAsset {
  enum class How { Inserted, Revived, Skipped };
  How how = How::Inserted;
  work::Asset asset;  // Skipped: only id and rel_path are set
};
// Failures are the candidate's texts ("查重失败：…", "移动到素材库失败：…；复制也失败：…",
// "写索引失败：…"); on a failed row write the candidate is put back where it was.
std::expected<FiledAsset, std::string> file_into_folder(core::SqliteDb& db, const FileIntoFolder& request,
                                                        const fs::path& candidate, const work::FileDigest& digest);

// The row half of file_into_folder: inserts `asset`, or revives the deleted row of its id
// (every recorded column rewritten, deleted_at cleared); "写索引失败：{}".
std::expected<void, std::string> write_filed_asset_row(core::SqliteDb& db, const work::Asset& asset,
                                                       std::string_view extras, bool revive);

// work_image_commit: {jobId, kept, skipped, failed, pendingRemoved}.
std::expected<core::OrderedJson, ImageGenFailure> commit_generation_job(std::string_view job_id,
                                                                        const std::vector<std::uint64_t>& keep_indexes,
                                                                        std::string_view category,
                                                                        const std::optional<std::string>& folder);

// image description at the provider

inline constexpr std::uint64_t kMaxDescribeBytes = 4ull * 1024 * 1024;
// The fixed instruction sent with the picture.
extern const std::string_view kDescribeInstruction;
// "image/png" ... by the extension of the file name; "image/jpeg" otherwise.
std::string_view describe_mime_type(const fs::path& path);
// work_image_describe's work, blocking.
std::expected<ImageDescription, ImageGenFailure> describe_image(std::string_view asset_id,
                                                                const ProviderOptions& options);

}  // namespace ostrel::imagegen
