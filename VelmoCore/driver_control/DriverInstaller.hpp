#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::DriverInstaller {

// Installing, upgrading and removing the driver need administrator rights, which the library
// does not hold. These helpers compare bundle versions and build the exact command texts that
// an application hands to the platform's privileged script runner; they never fail.

inline constexpr const char* bundleName = "ZentariAudioEngine.driver";
inline constexpr const char* installScriptName = "install-audio-drivers.sh";
inline constexpr const char* uninstallScriptName = "uninstall-driver.sh";

/// The "CFBundleShortVersionString" of the bundle's Contents/Info.plist (XML or binary), or
/// none when the file is missing, cannot be parsed, or holds no such text.
std::optional<std::string> bundleVersion(const std::filesystem::path& bundleURL);

/// The dotted integers of a version text: each piece's leading ASCII digits, 0 when there are
/// none or they do not fit 64 bits ("1.2b3" gives 1, 2; "10.x" gives 10, 0).
std::vector<std::int64_t> versionComponents(std::string_view text);

/// Whether `a` is older than `b`, comparing components with missing ones as 0.
bool isOlderVersion(std::string_view a, std::string_view b);

/// False unless both versions are known; then `isOlderVersion`.
bool isOlderKnownVersion(const std::optional<std::string>& a, const std::optional<std::string>& b);

/// One POSIX shell word holding `text` exactly, whatever it contains.
std::string shellQuote(std::string_view text);

/// "/bin/sh '<resources>/install-audio-drivers.sh' velmo '<resources>'"
std::string installCommand(const std::filesystem::path& resourcesURL);

/// "/bin/sh '<resources>/uninstall-driver.sh'"
std::string uninstallCommand(const std::filesystem::path& resourcesURL);

/// AppleScript source that runs `command` as root after asking for an administrator password.
std::string privilegedScript(std::string_view command);

}  // namespace velmo::DriverInstaller
