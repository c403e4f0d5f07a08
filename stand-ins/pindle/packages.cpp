// Install packages: GET /downloads/<name> serves <state dir>/packages/<name> as bytes.
// A test puts the package there; 503s, stalls and HTML pages come from the faults of
// the control interface (path "/downloads/*").
#include "rules.h"
#include "service.h"

#include "core/fs.h"

namespace pindle {

namespace {

constexpr std::size_t kPackageLimit = std::size_t{256} << 20;

bool valid_package_name(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  for (char ch : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Reply Service::package_download(const ApiRequest&, const Caller&, const Params& p) {
  if (!valid_package_name(p[0])) throw HttpError(404, "Not Found");
  auto bytes = ostrel::core::read_file(opts_.state_dir / "packages" / p[0], kPackageLimit);
  if (!bytes) throw HttpError(404, "Not Found");
  Reply r;
  r.body = std::move(*bytes);
  r.content_type = "application/octet-stream";
  return r;
}

}  // namespace pindle
