#pragma once

// The machine and the configuration that the soak and the real-time churn run: a microphone,
// speakers that record, headphones, and a player playing the counting pattern to the
// headphones; one virtual device on the driver's default device takes the player and the
// microphone and is played on the speakers.

#include <AudioService/AudioService.hpp>
#include <string>
#include <vector>

#include "configuration/Configuration.hpp"
#include "support/UUID.hpp"

namespace velmo::soak {

inline UUID id(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}
inline const UUID deskMix = id(1);
inline const UUID playerSource = id(11);
inline const UUID micSource = id(12);
inline const UUID speakersMonitor = id(21);

inline platform::SimulatedDevice speakers() {
  platform::SimulatedDevice device{"spk", "Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  device.record.seconds = 1;
  return device;
}

inline platform::MachineDescription machine() {
  platform::MachineDescription machine;
  platform::SimulatedDevice microphone{"mic", "Microphone", "model.mic", kAudioDeviceTransportTypeBuiltIn,
                                       {1},   {},           48000};
  microphone.signal.kind = platform::Signal::Kind::counting;
  const platform::SimulatedDevice phones{"phones", "Headphones", "model.phones", kAudioDeviceTransportTypeBuiltIn,
                                         {},       {2},          48000};
  machine.devices = {microphone, speakers(), phones};
  machine.defaultInputDevice = "mic";
  machine.defaultOutputDevice = "phones";
  platform::SimulatedProcess player{5000601, "com.example.player", 1, true, false};
  player.signal.kind = platform::Signal::Kind::counting;
  player.outputDevice = "phones";
  machine.processes = {player};
  machine.applications.clear();
  return machine;
}

/// The player and the microphone into the virtual device, played on the speakers. `layout`
/// crosses the player's channels or not (a change of routes rebuilds the engine); `gain` goes to
/// every member (a change of gains does not).
inline LoopConfiguration configuration(int layout, float gain) {
  const std::vector<ChannelRoute> straight{{0, 0}, {1, 1}};
  const std::vector<ChannelRoute> crossed{{0, 1}, {1, 0}};
  const Source player{playerSource,
                      SourceKind::application("com.example.player", "Player"),
                      true,
                      false,
                      gain,
                      false,
                      layout % 2 == 0 ? straight : crossed};
  const Source microphone{micSource, SourceKind::inputDevice("mic", "Microphone"), true, false, gain, false, {{0, 0}}};
  const Monitor monitor{speakersMonitor, "spk", "Speakers", true, false, gain, straight};
  return {1, {{deskMix, "Desk Mix", std::string(defaultDeviceUID), 2, true, {player, microphone}, {monitor}}}};
}

}  // namespace velmo::soak
