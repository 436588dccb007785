#pragma once

// The routing host: loads the configuration, publishes its devices to the driver, runs a
// routing engine with the default host on the main queue, reloads the configuration when its
// file changes, prints every change of the published runtime and, on request, live meters, and
// stops on SIGINT, SIGTERM or after a given time. It watches the audio service too: when the
// service stops answering it says so (and not that devices wait for the driver), says so again
// plainly when the service has not come back within the service wait, and when the service
// answers again (the platform announces its restart) it publishes the devices again and prints
// every device's status afresh as the routing engine rebuilds.
//
// With --http it also serves the control page (ControlServer): the page's API is answered here,
// on the main thread, and every change the page makes is saved through the store and reloaded
// exactly as a change of the file made by hand.

#include <Dispatch/Dispatch.hpp>
#include <Dispatch/DispatchSource.hpp>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "ControlServer.hpp"
#include "Options.hpp"
#include "Reports.hpp"
#include "RoutingEngine.hpp"
#include "configuration/ConfigStore.hpp"
#include "configuration/ConfigWatcher.hpp"
#include "hal/HALListener.hpp"

namespace velmo::router {

using MessageWriter = std::function<void(std::string_view)>;

class Router {
 public:
  /// `out` gets the status lines and meters; `error` one message at a time; `terminal` says
  /// whether `out` is a terminal (meters are redrawn in place there).
  Router(Options options, std::ostream& out, MessageWriter error, bool terminal);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  /// Loads, validates and publishes the configuration, starts the routing engine and applies it,
  /// and begins watching the file, the signals and the clock. Gives false after reporting why
  /// it cannot. Main thread.
  bool start();
  /// Runs the main queue until a signal, the end of --for or `requestStop`. Main thread.
  void run();
  /// Ends `run` at its next turn. Main thread.
  void requestStop();
  /// Stops the routing engine and the watches, and waits until every tap, aggregate device and
  /// IO proc the routing made is destroyed (starts and stops still queued included). Main
  /// thread; also done by the destructor.
  void stop();

  [[nodiscard]] const RoutingEngine& engine() const { return *engine_; }
  /// A change of the file was seen and its reload waits for the file to settle.
  [[nodiscard]] bool reloadPending() const { return watcher_ && watcher_->changePending(); }
  [[nodiscard]] bool stopRequested() const { return done_; }
  [[nodiscard]] const LoopConfiguration& configuration() const { return configuration_; }
  /// What the routing engine knows of `device` beside its runtime, as the lines and the page show it.
  [[nodiscard]] DeviceFacts facts(const UUID& device) const;
  /// Whether the audio service answered when the router last looked (at its start, at each
  /// restart notification and at each runtime change).
  [[nodiscard]] bool serviceAnswering() const { return service_ == Service::answering; }
  /// The control page's server, while --http serves it.
  [[nodiscard]] const ControlServer* controlServer() const { return control_.get(); }

 private:
  /// Reads the file again, and publishes and applies it when it is valid and differs; gives the
  /// message of what went wrong, empty when nothing did.
  std::string reload();
  void answer(const APIRequest& request, const ControlServer::Reply& reply);
  APIResponse change(const std::string& body);
  [[nodiscard]] std::string state() const;
  void broadcastState() const;
  bool publish(const LoopConfiguration& configuration);
  void printChanges();
  void tickMeters();
  void scheduleMeters();
  void eraseMeters();
  void serviceRestarted();
  void serviceLost();
  void serviceGivenUp(unsigned loss);
  void printService(ServiceEvent event);

  Options options_;
  std::ostream& out_;
  MessageWriter error_;
  bool terminal_;
  ConfigStore store_;
  LoopConfiguration configuration_;
  std::shared_ptr<RoutingEngine> engine_;
  std::map<UUID, DeviceRuntime> printed_;
  std::map<UUID, DeviceFacts> printedFacts_;  // the dropouts, IO periods and latencies of the lines printed last
  std::string lastReloadError_;
  bool done_ = false;
  bool stopped_ = false;

  std::unique_ptr<ConfigWatcher> watcher_;  // reloads the file after it settles
  std::vector<std::shared_ptr<platform::DispatchSource>> signalSources_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // timers check it

  // The audio service: whether it answers, and which loss a not-running timer belongs to.
  enum class Service { answering, lost, notRunning };
  Service service_ = Service::answering;
  unsigned losses_ = 0;
  std::shared_ptr<HALListener> serviceWatch_;  // 'srst' on the system object, main queue

  std::unique_ptr<ControlServer> control_;  // --http

  // Meters: the highest peak per device and channel since the last line printed.
  std::map<UUID, std::vector<float>> peaks_;
  int meterTicks_ = 0;
  std::size_t drawnLines_ = 0;
};

/// The control page's files beside the running program: <program's folder>/../share/velmo/page,
/// which is where they are installed (bin/ and share/ of one prefix) and where the build tree
/// copies them (router/ and share/ of the build directory).
std::filesystem::path installedPageFolder();

/// velmo-router's main: parses `arguments`, runs the router and gives the exit status.
int runRouter(const std::vector<std::string>& arguments, std::ostream& out, const MessageWriter& error, bool terminal);

}  // namespace velmo::router
