// The image generator the application runs with. The provider client lives in the image
// generation area; until its generate_images is wired in here, every item fails with a
// clear text instead of reaching any provider.
#include "design/design.h"

namespace ostrel::design {

namespace {

core::Task<ImageGenOutcome> unwired_generate_images(fs::path, imagegen::ImageGenParams, std::vector<fs::path>) {
  co_return std::unexpected(imagegen::ImageGenFailure{"gen_unavailable", "图片生成还没有接入批量引擎"});
}

}  // namespace

// The one place that adapts to imagegen::generate_images(root, params, references).
ImageGenerator production_image_generator() { return &unwired_generate_images; }

}  // namespace ostrel::design
