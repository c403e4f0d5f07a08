/*
 * Builds the library row for a generated image, taking its id and paths from the filed image and
 * its hash and byte count from the digest.
 */
#include "design/filed_asset.h"

#include "core/text.h"

namespace ostrel::design {

work::Asset generated_image_asset(FiledImage image, const work::FileDigest& digest, const work::ImageSize& size) {
  work::Asset a;
  a.id = std::move(image.id);
  a.category = std::move(image.category);
  a.folder = std::move(image.folder);
  // Copied, not moved, because the next line still needs the name for stored_name.
  a.name = image.name;
  a.stored_name = std::move(image.name);
  a.rel_path = std::move(image.rel_path);
  a.abs_path = core::utf8_lossy(image.file.string());
  a.sha256 = digest.sha256;
  a.bytes = digest.bytes;
  a.media_kind = "image";
  if (size.width) a.width = *size.width;
  if (size.height) a.height = *size.height;
  a.source = "generated";
  a.created_at = work::now_iso8601();
  return a;
}

}  // namespace ostrel::design
