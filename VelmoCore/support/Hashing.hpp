#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace velmo::hashing {

/// Mixes `value` into `seed` (the boost recipe, widened to 64 bits).
inline void combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6U) + (seed >> 2U);
}

/// A hash of a list that follows its length and every element in order.
template <typename T, typename Hash = std::hash<T>>
std::size_t hashList(const std::vector<T>& list) noexcept {
  std::size_t seed = list.size();
  for (const auto& element : list) combine(seed, Hash{}(element));
  return seed;
}

}  // namespace velmo::hashing
