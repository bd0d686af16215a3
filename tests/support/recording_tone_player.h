#pragma once
// A tone player that records each tone, once it has finished, instead of
// sounding it. A tone "plays" for `real_ms` of real time, so overlapping tones
// would show.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/tone_player.h"

namespace morvane::test {

class RecordingTonePlayer final : public platform::TonePlayer {
 public:
  struct Tone {
    int frequency;
    int duration_ms;
  };

  explicit RecordingTonePlayer(int real_ms = 0, bool available = true) : _real_ms(real_ms), _available(available) {}

  bool available() const override { return _available; }

  void play_tone(int frequency_hz, int duration_ms) override {
    Tone tone{frequency_hz, duration_ms};
    {
      std::lock_guard<std::mutex> g(_m);
      if (++_playing > 1) _overlapped = true;
    }
    if (_real_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(_real_ms));
    std::lock_guard<std::mutex> g(_m);
    --_playing;
    if (_fail) throw std::runtime_error("device busy");
    _tones.push_back(tone);
    _cv.notify_all();
  }

  void fail_next_plays(bool fail) {
    std::lock_guard<std::mutex> g(_m);
    _fail = fail;
  }

  // Waits (up to 30 s of real time) until `count` tones were played.
  std::vector<Tone> wait_for_tones(std::size_t count) {
    std::unique_lock<std::mutex> lk(_m);
    _cv.wait_for(lk, std::chrono::seconds(30), [&] { return _tones.size() >= count; });
    return _tones;
  }
  std::vector<Tone> tones() const {
    std::lock_guard<std::mutex> g(_m);
    return _tones;
  }
  bool overlapped() const {
    std::lock_guard<std::mutex> g(_m);
    return _overlapped;
  }

 private:
  const int _real_ms;
  const bool _available;
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::vector<Tone> _tones;
  int _playing = 0;
  bool _overlapped = false;
  bool _fail = false;
};

}  // namespace morvane::test
