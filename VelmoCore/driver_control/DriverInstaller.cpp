/*
 * Reads a driver bundle's version from its property list, orders dotted version texts and composes
 * the command texts for installing and removing the driver. bundleVersion gives an optional text
 * that isOlderKnownVersion accepts as it is, so an unreadable bundle never counts as older. Paths
 * pass through shellQuote on their way into a command, and privilegedScript then escapes the
 * finished command once more for AppleScript. Nothing is executed here and no state is kept
 * between calls.
 */
#include "driver_control/DriverInstaller.hpp"

#include <CoreFoundation/CFRef.hpp>

#include <Foundation/FileSystem.hpp>
#include <algorithm>
#include <charconv>

namespace velmo::DriverInstaller {

std::optional<std::string> bundleVersion(const std::filesystem::path& bundleURL) {
  std::string bytes;
  // A true result from readFile means failure; the content arrives through bytes.
  if (platform::readFile(bundleURL / "Contents" / "Info.plist", bytes)) return std::nullopt;
  const cf::Ref<CFDataRef> data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size())));
  const cf::Ref<> plist(CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
  // A property list may have another root type, such as an array, and CFDictionaryGetValue must
  // only be given a dictionary.
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return std::nullopt;
  return cf::utf8(CFDictionaryGetValue(plist.as<CFDictionaryRef>(), CFSTR("CFBundleShortVersionString")));
}

std::vector<std::int64_t> versionComponents(std::string_view text) {
  std::vector<std::int64_t> components;
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot the count is npos, so the piece is all the remaining text.
    const auto piece = text.substr(0, dot);
    const auto digits = std::find_if(piece.begin(), piece.end(), [](char c) { return c < '0' || c > '9'; });
    std::int64_t value = 0;
    if (digits != piece.begin()) {
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + (digits - piece.begin()), value);
      if (error != std::errc{}) value = 0;  // does not fit
    }
    components.push_back(value);
    if (dot == std::string_view::npos) return components;
    // A trailing dot leaves empty text for one more round, so "1." gives 1, 0.
    text.remove_prefix(dot + 1);
  }
}

bool isOlderVersion(std::string_view a, std::string_view b) {
  const auto left = versionComponents(a);
  const auto right = versionComponents(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::int64_t x = i < left.size() ? left[i] : 0;
    const std::int64_t y = i < right.size() ? right[i] : 0;
    // The first difference decides, as numbers: "1.9" is older than "1.10" because 9 < 10.
    if (x != y) return x < y;
  }
  return false;
}

bool isOlderKnownVersion(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && isOlderVersion(*a, *b);
}

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string installCommand(const std::filesystem::path& resourcesURL) {
  return "/bin/sh " + shellQuote((resourcesURL / installScriptName).string()) + " velmo " +
         shellQuote(resourcesURL.string());
}

std::string uninstallCommand(const std::filesystem::path& resourcesURL) {
  return "/bin/sh " + shellQuote((resourcesURL / uninstallScriptName).string());
}

std::string privilegedScript(std::string_view command) {
  std::string escaped;
  for (const char c : command) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

}  // namespace velmo::DriverInstaller
