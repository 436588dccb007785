#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

/// A 128-bit identifier. Its text is the canonical 8-4-4-4-12 form, written in upper case and
/// read in either case.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  /// A new random (version 4) identifier.
  static UUID random();
  /// Parses the canonical form, upper or lower case; anything else gives nothing.
  static std::optional<UUID> fromString(std::string_view text);

  /// Upper-case canonical text, e.g. "7A564C4D-4F00-4000-8000-000000000001".
  [[nodiscard]] std::string uuidString() const;
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace velmo

template <>
struct std::hash<velmo::UUID> {
  std::size_t operator()(const velmo::UUID& uuid) const noexcept;
};
