#include "Control.hpp"

#include <gtest/gtest.h>

namespace velmo::router {
namespace {}  // namespace
}  // namespace velmo::router
