/*
 * Copies the daemon's slots into one RuntimeFacts; each is read on its own, so values may stem
 * from different moments if a start runs meanwhile.
 */
#include "brindlex/supervision/runtime_facts.h"

#include "brindlex/supervision/runtime.h"

namespace ostrel::brindlex {

RuntimeFacts current_runtime_facts() {
  RuntimeFacts facts;
  facts.located_binary = located_brindlex_binary();
  facts.port = runtime_port();
  facts.needs_key = runtime_needs_key();
  if (auto failure = last_boot_failure()) {
    facts.last_boot_failure = BootFailureView{failure->title, failure->reason, failure->action, failure->log_path};
  }
  return facts;
}

}  // namespace ostrel::brindlex
