// The image generator the application runs with: the provider client of the image
// generation area, with the key looked up per call.
#include "design/design.h"

namespace ostrel::design {

namespace {

core::Task<ImageGenOutcome> provider_generate_images(fs::path root, imagegen::ImageGenParams params,
                                                     std::vector<fs::path> references) {
  std::vector<std::string> paths;
  paths.reserve(references.size());
  for (const auto& reference : references) paths.push_back(reference.string());
  co_return co_await imagegen::generate_images(std::move(root), std::move(params), std::move(paths));
}

}  // namespace

ImageGenerator production_image_generator() { return &provider_generate_images; }

}  // namespace ostrel::design
