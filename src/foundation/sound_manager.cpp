/*
 * Plays a named alert tone without holding up the caller. play() checks the setting, looks the
 * event up and starts a detached thread, which runs _play_tone and then signs off. The count
 * _in_flight, guarded by _threads_m, is how the destructor knows that no thread still uses the
 * manager; _play_lock separately makes tones wait for one another.
 */
#include "foundation/sound_manager.h"

#include <algorithm>
#include <stdexcept>

#include "common/logging.h"
#include "common/text_format.h"
#include "common/threads.h"
#include "common/value_read.h"

namespace morvane {

namespace {

const log::Logger& logger() {
  static log::Logger lg = log::get("core.sound_manager");
  return lg;
}

}  // namespace

SoundManager::SoundManager(const SettingsReader& settings, platform::TonePlayer& player)
    : SoundManager(settings, player, std::vector<SoundSpec>(SOUNDS.begin(), SOUNDS.end())) {}

SoundManager::SoundManager(const SettingsReader& settings, platform::TonePlayer& player,
                           std::vector<SoundSpec> sounds)
    : _settings(settings), _player(player), _sounds(std::move(sounds)) {}

// Detached threads cannot be joined, so this waits for the count to reach zero. No play() call may
// overlap it.
SoundManager::~SoundManager() {
  std::unique_lock<std::mutex> lk(_threads_m);
  _threads_cv.wait(lk, [this] { return _in_flight == 0; });
}

void SoundManager::play(std::string_view event) {
  if (event.empty()) return;
  // Names are compared in lower case without outer blanks, so " Order_Filled" finds
  // "order_filled"; the table's own names must be lower case.
  const std::string name = text::to_lower(text::trim(event));
  if (!value::truthy(_settings.get("sound_enabled", true))) return;
  auto it = std::find_if(_sounds.begin(), _sounds.end(), [&](const SoundSpec& s) { return s.name == name; });
  if (it == _sounds.end()) {
    MLOG_DEBUG(logger(), "Unknown sound event: {}", name);
    return;
  }
  const int frequency = it->frequency;
  const int duration = it->duration_ms;
  {
    std::lock_guard<std::mutex> g(_threads_m);
    // Counted before the thread exists, so the thread's own decrement cannot come first.
    ++_in_flight;
  }
  ++_started;
  try {
    // The name and numbers are captured by value because the caller's view may be gone when the
    // thread runs.
    start_thread("sound-" + name, [this, name, frequency, duration] {
      _play_tone(name, frequency, duration);
      // Notified under the lock so the destructor cannot return while this
      // thread still touches the manager.
      std::lock_guard<std::mutex> g(_threads_m);
      --_in_flight;
      _threads_cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> g(_threads_m);
    // No thread was started to sign off, so its count is taken back here.
    --_in_flight;
    MLOG_DEBUG(logger(), "Sound play failed for event '{}': {}", name, log::current_exception_text());
  }
}

// Catches everything, since an exception leaving a thread would end the process. Out-of-range
// values are moved to the nearest limit: 20 Hz plays as 37 and a length of 0 as 1 ms.
void SoundManager::_play_tone(const std::string& name, int frequency, int duration_ms) {
  try {
    if (!_player.available()) return;
    const int hz = std::clamp(frequency, TONE_MIN_FREQUENCY, TONE_MAX_FREQUENCY);
    const int ms = std::max(duration_ms, TONE_MIN_DURATION_MS);
    std::lock_guard<std::mutex> g(_play_lock);
    _player.play_tone(hz, ms);
  } catch (...) {
    MLOG_DEBUG(logger(), "Sound play failed for event '{}': {}", name, log::current_exception_text());
  }
}

namespace {
std::atomic<SoundManager*> g_manager{nullptr};
}  // namespace

SoundManager& init_sound_manager(const SettingsReader& settings) {
  static platform::AlsaTonePlayer* player = new platform::AlsaTonePlayer();
  static SoundManager* manager = new SoundManager(settings, *player);
  g_manager.store(manager);
  return *manager;
}

SoundManager& sound_manager() {
  SoundManager* m = g_manager.load();
  if (!m) throw std::logic_error("sound manager used before init_sound_manager");
  return *m;
}

}  // namespace morvane
