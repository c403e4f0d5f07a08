#pragma once
// Tests only: the privileged runner and the system root moved into the test's folder,
// so no test starts the real pkexec or writes /etc.
#include "sysperm/internal.h"

namespace ostrel::sysperm {

void set_system_paths_for_tests(SystemPaths paths);

}  // namespace ostrel::sysperm
