#include "platform/tone_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

using morvane::platform::AlsaTonePlayer;
using morvane::platform::render_sine;
using morvane::platform::TONE_SAMPLE_RATE;

namespace {

// Sign changes between strictly positive and strictly negative samples.
int zero_crossings(const std::vector<std::int16_t>& samples) {
  int crossings = 0;
  int last_sign = 0;
  for (std::int16_t s : samples) {
    const int sign = (s > 0) - (s < 0);
    if (sign == 0) continue;
    if (last_sign != 0 && sign != last_sign) ++crossings;
    last_sign = sign;
  }
  return crossings;
}

}  // namespace

TEST(RenderSine, HasTheToneFrequencyAndLength) {
  struct Case {
    int hz, ms;
  };
  for (Case c : {Case{800, 200}, Case{300, 500}, Case{1200, 400}, Case{37, 1000}, Case{900, 250}}) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz, " + std::to_string(c.ms) + " ms");
    const auto samples = render_sine(c.hz, c.ms);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(TONE_SAMPLE_RATE * c.ms / 1000));
    const double seconds = c.ms / 1000.0;
    const double measured = zero_crossings(samples) / (2.0 * seconds);
    EXPECT_NEAR(measured, c.hz, 2.0 / seconds);  // within one crossing of each end
  }
}

TEST(RenderSine, FadesInAndOutWithinItsAmplitude) {
  const auto samples = render_sine(1000, 100, TONE_SAMPLE_RATE, 0.5);
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_LE(peak, 16384);
  EXPECT_GT(peak, 16000);
  EXPECT_EQ(samples.front(), 0);
  EXPECT_LE(std::abs(static_cast<int>(samples.back())), 100);
  EXPECT_TRUE(render_sine(0, 100).empty());
  EXPECT_TRUE(render_sine(440, 0).empty());
  EXPECT_EQ(render_sine(440, 1).size(), static_cast<std::size_t>(TONE_SAMPLE_RATE / 1000));
}

// On a machine without sound hardware (CI) the tone is skipped silently; with
// one, a 20 ms tone plays. Either way nothing is thrown or printed.
TEST(AlsaTonePlayer, PlaysOrStaysSilentWithoutError) {
  AlsaTonePlayer player;
  EXPECT_TRUE(player.available());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(player.play_tone(800, 20));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("ALSA"), std::string::npos) << err;
}
