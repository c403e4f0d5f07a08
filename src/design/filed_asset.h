#pragma once
// The library row of a generated image that a design commit files into a set folder.
#include "design/design.h"

#include <filesystem>
#include <string>

namespace ostrel::design {

struct FiledImage {
  std::string id;  // a new asset id, or the id of the row it revives
  std::string category;
  std::string folder;
  std::string name;
  std::string rel_path;
  std::filesystem::path file;
};

work::Asset generated_image_asset(FiledImage image, const work::FileDigest& digest, const work::ImageSize& size);

}  // namespace ostrel::design
