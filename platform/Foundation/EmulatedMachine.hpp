#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

// Where the emulated macOS machine lives on this Linux host.
//
// The emulated machine has one setting, the environment variable EMULATED_MACHINE_ROOT
// (default "/"): every macOS path the platform resolves lives under that directory. This is
// the only place in the project that reads the environment. On macOS these calls are the
// identity and the platform's own directory look-ups.

namespace platform {

/// The root directory of the emulated machine (absolute).
std::filesystem::path emulatedMachineRoot();

/// Maps a fixed macOS path such as "/Library/Audio/Plug-Ins/HAL" under the emulated root, held
/// inside it (Foundation/PathsInRoot.hpp): throws PathOutsideRoot naming `member` (the path itself
/// when none is given) when a symbolic link on the way leads out of the root.
std::filesystem::path systemPath(const std::filesystem::path& macPath, std::string_view member = {});

/// The per-user application support directories, most important first. Here: the user's XDG
/// data home ($XDG_DATA_HOME, else $HOME/.local/share, else the user database's home
/// directory + .local/share), under the emulated root.
std::vector<std::filesystem::path> applicationSupportDirectories();

}  // namespace platform
