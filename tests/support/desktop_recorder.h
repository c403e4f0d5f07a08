#pragma once
// The desktop's default application for videos and folders, in a test's own data folders: a
// recorder that appends each path it is given to a log.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace ostrel::test {

struct Recorder {
  std::filesystem::path log;
  Recorder() {
    log = test_root() / "opened.log";
    std::filesystem::path script = test_root() / "recorder.sh";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n", 0755);
    std::filesystem::path data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
    write_text(data / "applications/recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %f\nMimeType=video/mp4;inode/directory;\nNoDisplay=true\n");
    write_text(config / "mimeapps.list",
               "[Default Applications]\nvideo/mp4=recorder.desktop\ninode/directory=recorder.desktop\n");
  }
  std::string lines() const { return std::filesystem::exists(log) ? read_text(log) : ""; }
};

}  // namespace ostrel::test
