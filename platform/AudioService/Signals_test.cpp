// Signals at the device's rate: a WAV file sampled at another rate is converted when its source is
// made, so that it keeps its pitch and its duration on the device (a 22050 Hz file on a 48000 Hz
// device, and the other way); a file at the device's rate plays sample for sample; a file that
// cannot be read is refused with its name.

#include "Signals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Spectrum_test.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

/// An emulated machine's root of the test's own, for the files it writes and plays.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmo-signals-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    if (const char* old = std::getenv("EMULATED_MACHINE_ROOT")) old_ = old;  // NOLINT(concurrency-mt-unsafe)
    setenv("EMULATED_MACHINE_ROOT", root_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  }
  void TearDown() override {
    if (old_) {
      setenv("EMULATED_MACHINE_ROOT", old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      unsetenv("EMULATED_MACHINE_ROOT");  // NOLINT(concurrency-mt-unsafe)
    }
    fs::remove_all(root_);
  }

  /// A stereo WAV file at `rate`: a sine of `left` Hz on the left, of `right` Hz on the right.
  static std::vector<float> writeSines(const std::string& path, double rate, double seconds, double left,
                                       double right) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<float> samples(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      const double t = static_cast<double>(f) / rate;
      samples[f * 2] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * left * t));
      samples[(f * 2) + 1] = 0.25F * static_cast<float>(std::sin(2 * std::numbers::pi * right * t));
    }
    EXPECT_EQ(writeWAV(path, samples, 2, rate), "");
    return samples;
  }

  fs::path root_;
  std::optional<std::string> old_;
};

TEST_F(SignalsTest, AFileKeepsItsPitchAndDurationAtTheDevicesRate) {
  const struct {
    double fileRate;
    double deviceRate;
  } cases[] = {{22050, 48000}, {96000, 44100}};
  for (const auto& test : cases) {
    constexpr double kSeconds = 1.5;
    writeSines("/Sounds/tone.wav", test.fileRate, kSeconds, 1000, 3000);
    const SignalSource source({Signal::Kind::file, 0, 1.0, "/Sounds/tone.wav"}, test.deviceRate);
    EXPECT_NEAR(static_cast<double>(source.fileFrames()), kSeconds * test.deviceRate, 1.0);

    const std::size_t frames = std::size_t{1} << 16U;
    std::vector<float> played(frames * 2, 0.0F);
    source.addTo(0, played.data(), static_cast<UInt32>(frames), 2);
    for (const auto& [channel, frequency] : {std::pair{0, 1000.0}, {1, 3000.0}}) {
      const auto power = test::powerSpectrum(played, 2, channel, 0, frames);
      EXPECT_NEAR(test::dominantFrequency(power, test.deviceRate), frequency, 0.05)
          << test.fileRate << " Hz file on a " << test.deviceRate << " Hz device, channel " << channel;
      EXPECT_LT(test::thdPlusNoise(power, test.deviceRate, frequency, 0), -100.0);
    }
  }
}

TEST_F(SignalsTest, AFileAtTheDevicesRatePlaysSampleForSample) {
  const auto written = writeSines("/Sounds/same.wav", 48000, 0.25, 440, 660);
  const SignalSource source({Signal::Kind::file, 0, 1.0, "/Sounds/same.wav"}, 48000);
  ASSERT_EQ(source.fileFrames(), written.size() / 2);
  std::vector<float> played(written.size() + 20, 0.0F);
  source.addTo(0, played.data(), static_cast<UInt32>(played.size() / 2), 2);
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(played[i], written[i]) << i;
  EXPECT_EQ(played[written.size()], written[0]);  // and it repeats
}

TEST_F(SignalsTest, AFileThatCannotBeReadIsRefusedByName) {
  try {
    const SignalSource source({Signal::Kind::file, 0, 1.0, "/Sounds/missing.wav"}, 48000);
    FAIL() << "made a source of a missing file";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/Sounds/missing.wav"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace platform
