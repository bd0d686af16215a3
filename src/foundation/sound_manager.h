#pragma once
// Short alert tones for the user at the desk. play() returns at once: each
// tone plays on its own short-lived thread, and one play lock keeps tones from
// overlapping.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings_api.h"
#include "platform/tone_player.h"

namespace morvane {

struct SoundSpec {
  std::string_view name;
  int frequency;    // Hz
  int duration_ms;
};

inline constexpr std::array<SoundSpec, 9> SOUNDS{{
    {"signal_received", 800, 200},
    {"order_submitted", 600, 150},
    {"order_filled", 1000, 300},
    {"tp_hit", 1200, 400},
    {"sl_hit", 400, 400},
    {"error", 300, 500},
    {"connected", 700, 200},
    {"disconnected", 500, 300},
    {"alert", 900, 250},
}};

// Range of the tone generator.
inline constexpr int TONE_MIN_FREQUENCY = 37;
inline constexpr int TONE_MAX_FREQUENCY = 32767;
inline constexpr int TONE_MIN_DURATION_MS = 1;

class SoundManager {
 public:
  // `settings` and `player` must outlive the manager. `sounds` replaces the
  // event table (tests); its names must outlive the manager too.
  SoundManager(const SettingsReader& settings, platform::TonePlayer& player);
  SoundManager(const SettingsReader& settings, platform::TonePlayer& player, std::vector<SoundSpec> sounds);
  // Waits for the tones still playing.
  ~SoundManager();
  SoundManager(const SoundManager&) = delete;
  SoundManager& operator=(const SoundManager&) = delete;

  void play(std::string_view event);

  // Tone threads started so far.
  std::uint64_t plays_started() const { return _started.load(); }

 private:
  void _play_tone(const std::string& name, int frequency, int duration_ms);

  const SettingsReader& _settings;
  platform::TonePlayer& _player;
  std::vector<SoundSpec> _sounds;
  std::mutex _play_lock;
  std::atomic<std::uint64_t> _started{0};
  std::mutex _threads_m;
  std::condition_variable _threads_cv;
  int _in_flight = 0;
};

// The process's one manager on the ALSA player. init_sound_manager builds it
// once on `settings` (which must live to the end of the process; later calls
// return the same manager) and it is never destroyed; sound_manager() before
// that throws std::logic_error.
SoundManager& init_sound_manager(const SettingsReader& settings);
SoundManager& sound_manager();

}  // namespace morvane
