#pragma once
// An RGBA image the page holds by resource id (a clipboard picture).
#include <string>

#include "shell/resources.h"

namespace ostrel::shell {

struct ImageResource : Resource {
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
  int width = 0;
  int height = 0;
};

}  // namespace ostrel::shell
