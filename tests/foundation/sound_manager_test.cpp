/*
 * Drives SoundManager with fake settings and a recording player, and checks which frequency and
 * duration pairs reach the player. Tones play off the calling thread, so where a test puts the
 * manager in an inner scope, its destructor waits for pending tones and the recording is read
 * afterwards. Settings, player and log capture are declared outside that scope because they must
 * outlive the manager.
 */
#include "foundation/sound_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "support/fake_settings.h"
#include "support/recording_tone_player.h"
#include "support/test_env.h"

using namespace morvane;
using morvane::test::RecordingTonePlayer;

namespace {

// Sorts by frequency and then by duration, so a comparison holds whatever order the tones were
// played in. Duplicates are kept, so a lost or repeated tone still shows.
std::vector<std::pair<int, int>> sorted_tones(const std::vector<RecordingTonePlayer::Tone>& tones) {
  std::vector<std::pair<int, int>> out;
  for (const auto& t : tones) out.emplace_back(t.frequency, t.duration_ms);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SoundManager, PlaysEachEventOfTheTable) {
  test::FakeSettings settings;
  RecordingTonePlayer player;
  {
    SoundManager sounds(settings, player);
    for (const char* name : {"signal_received", "order_submitted", "order_filled", "tp_hit", "sl_hit", "error",
                             "connected", "disconnected", "alert"}) {
      sounds.play(name);
    }
    // Read while tones may still be playing: a play counts as started by the time play() returns.
    EXPECT_EQ(sounds.plays_started(), 9u);
  }  // waits for the tones still playing
  EXPECT_EQ(sorted_tones(player.tones()), (std::vector<std::pair<int, int>>{{300, 500},
                                                                              {400, 400},
                                                                              {500, 300},
                                                                              {600, 150},
                                                                              {700, 200},
                                                                              {800, 200},
                                                                              {900, 250},
                                                                              {1000, 300},
                                                                              {1200, 400}}));
}

TEST(SoundManager, NamesAreTrimmedAndLowerCased) {
  test::FakeSettings settings{{"sound_enabled", true}};
  RecordingTonePlayer player;
  SoundManager sounds(settings, player);
  sounds.play("TP_HIT ");
  // The manager is still alive here, so its destructor cannot serve as the wait; the test waits on
  // the player instead.
  auto tones = player.wait_for_tones(1);
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_EQ(tones[0].frequency, 1200);
  EXPECT_EQ(tones[0].duration_ms, 400);
}

TEST(SoundManager, ClampsToTheToneGeneratorsRange) {
  test::FakeSettings settings;
  RecordingTonePlayer player;
  {
    // Frequencies are held to 37..32767 and durations to at least 1: low (10, 0) becomes (37, 1)
    // and high (40000, -5) becomes (32767, 1). The edge and top entries are within the limits and
    // pass unchanged.
    SoundManager sounds(settings, player, {{"low", 10, 0}, {"high", 40000, -5}, {"edge", 37, 1}, {"top", 32767, 2}});
    for (const char* name : {"low", "high", "edge", "top"}) sounds.play(name);
  }
  EXPECT_EQ(sorted_tones(player.tones()),
            (std::vector<std::pair<int, int>>{{37, 1}, {37, 1}, {32767, 1}, {32767, 2}}));
}

// Disabled sound, empty and unknown names: no thread at all.
TEST(SoundManager, StartsNoThreadWhenNothingIsToPlay) {
  test::FakeSettings settings{{"sound_enabled", false}};
  RecordingTonePlayer player;
  test::LogCapture logs;
  {
    SoundManager sounds(settings, player);
    sounds.play("alert");
    sounds.play("");
    EXPECT_EQ(sounds.plays_started(), 0u);
    EXPECT_FALSE(logs.contains("Unknown sound event"));

    settings.set("sound_enabled", true);  // read at the moment of the call
    sounds.play("Fanfare");
    EXPECT_EQ(sounds.plays_started(), 0u);
    // The message carries the normalised name, not the "Fanfare" that was passed in.
    EXPECT_TRUE(logs.contains("Unknown sound event: fanfare"));
  }
  EXPECT_TRUE(player.tones().empty());
}

TEST(SoundManager, QuickPlaysAreSerialAndEachPlaysInFull) {
  test::FakeSettings settings;
  // Playing takes real time here, so three quick calls would overlap if the manager did not
  // serialise them.
  RecordingTonePlayer player(/*real_ms=*/30);
  {
    SoundManager sounds(settings, player);
    sounds.play("signal_received");
    sounds.play("order_filled");
    sounds.play("tp_hit");
  }
  // A tone is recorded when it has played out: all three finished before
  // the manager went away, one at a time.
  EXPECT_FALSE(player.overlapped());
  EXPECT_EQ(sorted_tones(player.tones()),
            (std::vector<std::pair<int, int>>{{800, 200}, {1000, 300}, {1200, 400}}));
}

TEST(SoundManager, AMissingOrFailingPlayerIsQuiet) {
  test::FakeSettings settings;
  RecordingTonePlayer absent(0, /*available=*/false);
  RecordingTonePlayer failing;
  failing.fail_next_plays(true);
  test::LogCapture logs;
  {
    // Both managers are gone before the log is read, so a failure on a playing thread has been
    // logged by then.
    SoundManager quiet(settings, absent);
    SoundManager broken(settings, failing);
    quiet.play("alert");
    broken.play("alert");
  }
  EXPECT_TRUE(absent.tones().empty());
  EXPECT_TRUE(logs.contains("Sound play failed for event 'alert': "));
  EXPECT_TRUE(logs.contains("device busy"));
}
