/*
 * Renders a sine into a sample buffer and plays it through ALSA, blocking until it has been heard.
 * play_tone() opens the device, sets the format, feeds it the output of render_sine() and drains
 * it; nothing is kept between calls. ALSA's own messages go to the debug log through a handler
 * installed once for the process.
 */
#include "platform/tone_player.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>

#include "common/logging.h"

namespace morvane::platform {

namespace {

const log::Logger& logger() {
  static log::Logger lg = log::get("platform.tone_player");
  return lg;
}

// ALSA prints its own errors to standard error ("cannot find card '0'" on a
// machine without sound hardware); route them to our debug log instead.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  MLOG_DEBUG(logger(), "ALSA {}:{} {}: {} ({})", file ? file : "?", line, function ? function : "?", text,
             err ? snd_strerror(err) : "");
}

void install_quiet_alsa_errors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_handler); });
}

std::runtime_error alsa_failure(const char* what, long err) {
  return std::runtime_error(std::string(what) + ": " + snd_strerror(static_cast<int>(err)));
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

}  // namespace

// At 48000 Hz a 1000 ms tone has 48000 samples and fades over 240 of them; a 10 ms tone has 480
// and fades over 120. Non-positive input gives an empty buffer.
std::vector<std::int16_t> render_sine(int frequency_hz, int duration_ms, int sample_rate, double amplitude) {
  if (frequency_hz <= 0 || duration_ms <= 0 || sample_rate <= 0) return {};
  // Widened to 64 bits first: at 48000 Hz the product passes the 32-bit range after about 44.7
  // seconds.
  const auto count = static_cast<std::size_t>(static_cast<std::int64_t>(sample_rate) * duration_ms / 1000);
  const double peak = std::clamp(amplitude, 0.0, 1.0) * 32767.0;
  // Fade over 5 ms, or a quarter of a very short tone.
  const std::size_t fade = std::min<std::size_t>(static_cast<std::size_t>(sample_rate) / 200, count / 4);
  const double step = 2.0 * std::numbers::pi * frequency_hz / sample_rate;
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    double gain = 1.0;
    if (fade > 0 && i < fade) gain = static_cast<double>(i) / static_cast<double>(fade);
    // Mirrors the fade-in, so the last sample is zero. With fade at most a quarter of the tone,
    // the two ramps never overlap.
    if (fade > 0 && count - 1 - i < fade) gain = std::min(gain, static_cast<double>(count - 1 - i) / fade);
    samples[i] = static_cast<std::int16_t>(std::lround(peak * gain * std::sin(step * static_cast<double>(i))));
  }
  return samples;
}

AlsaTonePlayer::AlsaTonePlayer() { install_quiet_alsa_errors(); }

void AlsaTonePlayer::play_tone(int frequency_hz, int duration_ms) {
  install_quiet_alsa_errors();
  snd_pcm_t* raw = nullptr;
  // Opened without blocking so a busy or absent device never holds the caller.
  int rc = snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    MLOG_DEBUG(logger(), "No audio device for the tone: {}", snd_strerror(rc));
    return;
  }
  // Owns the handle from here on, so the throws below still close the device.
  std::unique_ptr<snd_pcm_t, PcmCloser> pcm(raw);
  // Back to blocking mode, so that writes wait for room in the device buffer instead of returning
  // an error when it is full.
  if ((rc = snd_pcm_nonblock(pcm.get(), 0)) < 0) throw alsa_failure("snd_pcm_nonblock", rc);
  if ((rc = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                               TONE_SAMPLE_RATE, 1, 100'000)) < 0) {
    throw alsa_failure("snd_pcm_set_params", rc);
  }
  const std::vector<std::int16_t> samples = render_sine(frequency_hz, duration_ms);
  std::size_t done = 0;
  while (done < samples.size()) {
    // Counts are in frames; in mono one frame is one sample, so the result can be added to done
    // directly.
    snd_pcm_sframes_t n = snd_pcm_writei(pcm.get(), samples.data() + done, samples.size() - done);
    if (n < 0) {
      // Recovers from an underrun or a suspend, then writes again from the same position.
      n = snd_pcm_recover(pcm.get(), static_cast<int>(n), 1);
      if (n < 0) throw alsa_failure("snd_pcm_writei", n);
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // Waits for the queued samples; closing at once would cut off the end of the tone.
  if ((rc = snd_pcm_drain(pcm.get())) < 0) throw alsa_failure("snd_pcm_drain", rc);
}

}  // namespace morvane::platform
