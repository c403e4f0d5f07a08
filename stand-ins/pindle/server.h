#pragma once
// The loopback listener: HTTP/1.1 with keep-alive and the "/ws" live-sync upgrade, one
// io_context on the calling thread.
#include "service.h"
#include "speech_dist.h"

namespace pindle {

// Binds 127.0.0.1:port (0 picks a free one), calls `listening` with the port, and
// serves until SIGTERM or SIGINT. Returns the exit status. `dist`, when given, answers
// its own paths before the service sees them.
int serve(Service& service, unsigned short port, const std::function<void(unsigned short)>& listening,
          SpeechDist* dist = nullptr);

}  // namespace pindle
