#pragma once
// Recognition on a resident worker: reuse the model's live worker or start one, send the
// samples over a loopback WebSocket, read the transcript.
#include "voice/workers.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::voice {

struct WavSamples {
  std::vector<float> samples;
  double seconds = 0;  // samples / 16000
  std::uint32_t sample_rate = 16000;
};

// A 16 kHz mono WAV file (PCM16 or float32) as samples, or the text of what is wrong.
std::expected<WavSamples, std::string> read_wav_samples(const fs::path& path);
std::expected<WavSamples, std::string> parse_wav_samples(std::string_view bytes);

struct WorkerTranscript {
  std::string text, model_id, engine;
  std::optional<std::string> lang;
  double infer_secs = 0, audio_secs = 0, rtf = 0;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool reused = false;
  bool cold_start = true;
};

struct WorkerTimings {
  std::chrono::milliseconds ready{90'000};
  std::chrono::milliseconds ready_poll{200};
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds term_grace{2'000};
};
WorkerTimings& worker_timings();

// The command line of the worker for `entry` on `port`, or the text of what the catalogue lacks.
std::expected<std::vector<std::string>, std::string> worker_command_line(const AsrModelEntry& entry,
                                                                         const fs::path& program, std::uint16_t port);
// The upload as the worker reads it: the header and the samples, cut into messages.
std::vector<std::string> upload_messages(const WavSamples& samples);
// A reply message as the transcript (text, lang) or the failure text.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> interpret_reply(std::string_view reply);

// Blocking; serialised with every other recognition of this process and the reaper.
std::expected<WorkerTranscript, std::string> transcribe_with_worker(const AsrModelEntry& entry,
                                                                    const WavSamples& samples);

// The model's registration while its worker answers and is ours; none otherwise.
std::optional<WorkerRegistration> live_worker_registration(std::string_view model_id);

std::string local_and_cloud_unavailable_error(std::string_view reason);

}  // namespace ostrel::voice
