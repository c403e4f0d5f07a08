#pragma once
// Every command-line sub-command except `daemon` and `--version`.
namespace brindlex {

int run_cli(int argc, char** argv);

// `Usage: brindlex <daemon|config|…> …` on stderr, exit 2.
int print_general_usage();

}  // namespace brindlex
