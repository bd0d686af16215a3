#pragma once
// Alert tones: a frequency and a duration, no volume. On Linux an ALSA sine
// rendered for the duration stands in for the Windows tone generator; with no
// audio device the tone is silently skipped.
#include <cstdint>
#include <vector>

namespace morvane::platform {

class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  // False when this backend can never make a sound.
  virtual bool available() const = 0;
  // Plays one tone and returns when it has been played (blocks for about its
  // duration). A missing audio device is not a failure: the call returns at
  // once. Other failures throw std::runtime_error.
  virtual void play_tone(int frequency_hz, int duration_ms) = 0;
};

inline constexpr int TONE_SAMPLE_RATE = 48000;

// Mono signed 16-bit samples of a sine at `frequency_hz` lasting `duration_ms`,
// with a short linear fade at both ends so the tone starts and stops without a
// click. `amplitude` is a fraction of full scale (0 to 1).
std::vector<std::int16_t> render_sine(int frequency_hz, int duration_ms, int sample_rate = TONE_SAMPLE_RATE,
                                      double amplitude = 0.5);

// Plays through ALSA's "default" device.
class AlsaTonePlayer final : public TonePlayer {
 public:
  AlsaTonePlayer();
  bool available() const override { return true; }
  void play_tone(int frequency_hz, int duration_ms) override;
};

}  // namespace morvane::platform
