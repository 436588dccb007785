// Commands that are selected by the command table but not carried by this build yet. Each one
// ends with a failure whose description says so, which the tool reports with status 1.

#include <string>
#include <string_view>

#include "Commands.hpp"
#include "support/Error.hpp"

namespace velmo::cli {

namespace {

class CommandUnavailable : public Error {
 public:
  using Error::Error;
};

[[noreturn]] void unavailable(std::string_view command) {
  throw CommandUnavailable(std::string(command) + " is not available in this build");
}

}  // namespace

void driverSet(const CommandContext& /*context*/) { unavailable("the driver set command"); }
void syncDevices(const CommandContext& /*context*/) { unavailable("the sync command"); }

}  // namespace velmo::cli
