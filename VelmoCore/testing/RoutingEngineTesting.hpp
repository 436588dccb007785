#pragma once

// What tests, fuzz targets and benchmarks may see of a routing engine beyond a front end's API:
// its graphs, lease, queues, watch tokens, pending reconcile and host. Not installed; a front end
// has no use for any of it. Everything here reads the main thread's state: main thread, except
// the queues, whose `sync` a test calls to wait for the work on them.

#include <Dispatch/Dispatch.hpp>

#include <map>
#include <memory>
#include <vector>

#include "RoutingEngine.hpp"
#include "support/UUID.hpp"

namespace velmo::testing {

class RoutingEngineAccess {
 public:
  using Graph = RoutingEngine::Graph;
  using Lease = RoutingEngine::Lease;

  [[nodiscard]] static const std::map<UUID, Graph>& graphs(const RoutingEngine& engine) { return engine.graphs_; }
  [[nodiscard]] static const std::shared_ptr<Lease>& lease(const RoutingEngine& engine) { return engine.lease_; }
  /// A start was in flight during the last reconcile, which must run again when it completes.
  [[nodiscard]] static bool reconcileAgain(const RoutingEngine& engine) { return engine.reconcileAgain_; }
  [[nodiscard]] static const std::shared_ptr<platform::DispatchWorkItem>& pendingReconcile(
      const RoutingEngine& engine) {
    return engine.pendingReconcile_;
  }
  /// The tokens of the current hardware watch.
  [[nodiscard]] static const std::vector<EngineHost::Token>& listeners(const RoutingEngine& engine) {
    return engine.listeners_;
  }
  [[nodiscard]] static const EngineHost& host(const RoutingEngine& engine) { return engine.host_; }
  [[nodiscard]] static platform::DispatchQueue& startQueue(const RoutingEngine& engine) { return *engine.startQueue_; }
  [[nodiscard]] static platform::DispatchQueue& stopQueue(const RoutingEngine& engine) { return *engine.stopQueue_; }
};

}  // namespace velmo::testing
