// The desktop program with a page script of the check's own, for the window checks that must
// run without WebDriver (under automation the engine answers its file chooser itself): the
// script in the file $OSTREL_E2E_PAGE_SCRIPT is added to every page of the app scheme, and
// what it reports through `plugin:e2e|report` goes to the program's log as one line
// "e2e page reports: <JSON>", which the check reads. Only this test program does so.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/lib.h"
#include "core/log.h"
#include "shell/shell.h"

namespace {

std::string read_script() {
  const char* path = std::getenv("OSTREL_E2E_PAGE_SCRIPT");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "scripted_app: cannot read %s\n", path);
    std::exit(2);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::app::prepare_process();
  const std::string script = read_script();
  ostrel::app::app_entry(argc, argv, [&script](ostrel::shell::Builder& builder, ostrel::shell::Context& context) {
    ostrel::shell::Facility report;
    report.page_script = script;
    report.handle = [](ostrel::shell::FacilityCall& call) {
      // ASCII only, on one line: the log keeps it whole, whatever the page read.
      ostrel::log::info("ostrelai_e2e", "e2e page reports: {}", call.invocation.args().dump(-1, ' ', true));
      call.invocation.resolve(nullptr);
    };
    builder.facility("e2e", std::move(report));
    // Every window, the second one without a dialog grant included, reports what it saw.
    context.access.allow("plugin:e2e|report", {{std::nullopt, "*"}});
  });
  return 0;
}
