#include "shell/compositing.h"

#include <system_error>

namespace ostrel::shell {

Compositing choose_compositing(const std::filesystem::path& dri, std::string_view always_software) {
  // Mesa reads any value but "0" and "false" as yes.
  if (!always_software.empty() && always_software != "0" && always_software != "false") return Compositing::Cpu;
  // A card node alone (simpledrm, a bare framebuffer) has nothing to render with; the
  // render nodes are the GPUs that GL can use.
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return Compositing::Gpu;
  }
  return Compositing::Cpu;
}

}  // namespace ostrel::shell
