#pragma once
// Whether the page's views composite through GL. On a machine with no GPU render node,
// Mesa answers GL with its software rasteriser (llvmpipe): the web process then carries
// LLVM's code generator and a GL context's buffers, about 140 MiB at rest, for a result
// that WebKit's own CPU painter draws with far less.
#include <filesystem>
#include <string_view>

namespace ostrel::shell {

enum class Compositing { Gpu, Cpu };

// `dri` is the folder of the machine's DRM device nodes (/dev/dri); `always_software` is
// the value of LIBGL_ALWAYS_SOFTWARE (empty when unset), which asks Mesa for the
// software rasteriser even where a GPU is present.
Compositing choose_compositing(const std::filesystem::path& dri, std::string_view always_software);

}  // namespace ostrel::shell
