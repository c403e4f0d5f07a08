#include <cstdio>

#include "scripts.h"

namespace node_standin {

int tickets_server_main(std::span<char* const>) {
  std::fprintf(stderr, "node stand-in: this script is not available yet\n");
  return 1;
}

}  // namespace node_standin
