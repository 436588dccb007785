#include "Router.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <nlohmann/json.hpp>

#include "Control.hpp"
#include "Reports.hpp"
#include "configuration/ConfigurationDocument.hpp"
#include "configuration/Validation.hpp"
#include "driver_control/DriverClient.hpp"
#include "driver_control/Publishing.hpp"
#include "hal/HAL.hpp"
#include "support/Error.hpp"

namespace velmo::router {

namespace {

using namespace std::chrono_literals;

constexpr auto meterInterval = 100ms;
constexpr int ticksPerMeterLine = 10;  // one line per second when `out` is not a terminal
constexpr std::size_t barWidth = 30;

/// Whether the audio service answers: a lost daemon answers every call with
/// kAudioHardwareNotRunningError. Main thread.
bool serviceAnswers() {
  try {
    (void)HAL::readObjectIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  } catch (const HALError& failure) {
    return failure.status() != kAudioHardwareNotRunningError;
  }
  return true;
}

/// The message of anything `load` or `validate` threw.
std::string describe(const std::exception& error) {
  if (dynamic_cast<const ConfigurationError*>(&error) != nullptr) {
    return static_cast<const ConfigurationError&>(error).description();
  }
  return ConfigStore::describeLoadError(error);
}

}  // namespace

std::filesystem::path installedPageFolder() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "share/velmo/page";
  return program.parent_path().parent_path() / "share" / "velmo" / "page";
}

Router::Router(Options options, std::ostream& out, MessageWriter error, bool terminal)
    : options_(std::move(options)),
      out_(out),
      error_(std::move(error)),
      terminal_(terminal),
      store_(options_.config ? ConfigStore(*options_.config) : ConfigStore()) {}

Router::~Router() { stop(); }

bool Router::start() {
  try {
    configuration_ = store_.load().configuration;
    validate(configuration_);
  } catch (const std::exception& failure) {
    error_("error: " + describe(failure) + "\n");
    return false;
  }
  if (!publish(configuration_)) return false;

  if (!options_.json) {
    out_ << "routing " << configuration_.devices.size() << " device(s) from " << store_.url.string() << '\n';
  }
  if (options_.http) {
    try {
      control_ = std::make_unique<ControlServer>(
          ControlServerSettings{.address = options_.http->address,
                                .port = options_.http->port,
                                .pageFolder = options_.pageFolder,
                                .token = randomToken()},
          [this](const APIRequest& request, const ControlServer::Reply& reply) { answer(request, reply); });
    } catch (const Error& failure) {
      error_("error: " + failure.description() + "\n");
      return false;
    }
    if (options_.json) {
      out_ << nlohmann::ordered_json{{"controlPage", control_->url()}}.dump() << '\n';
    } else {
      out_ << "control page: " << control_->url() << '\n';
    }
  }
  const std::weak_ptr<bool> alive = alive_;
  // Registered before the routing engine's own watch, so that on a restart the router looks at the
  // service before the engine's reconcile publishes anything.
  serviceWatch_ = std::make_shared<HALListener>(
      kAudioObjectSystemObject, HAL::propertyAddress(kAudioHardwarePropertyServiceRestarted),
      platform::DispatchQueue::main(),
      [this, alive](UInt32 /*count*/, const AudioObjectPropertyAddress* /*addresses*/) {
        if (alive.lock()) serviceRestarted();
      });
  engine_ = RoutingEngine::create();
  engine_->setOnChange([this] {
    printChanges();
    broadcastState();
  });
  engine_->start();
  engine_->apply(configuration_);

  watcher_ = std::make_unique<ConfigWatcher>(
      store_.url, [this] { (void)reload(); },
      [this](const FileSystemError& failure) {
        error_("error: cannot watch " + failure.path().string() + " for changes: " + failure.code().message() + "\n");
      });
  for (const int number : {SIGINT, SIGTERM}) {
    auto source = platform::DispatchSource::signal(number, platform::DispatchQueue::main());
    source->setEventHandler([this] { requestStop(); });
    source->resume();
    signalSources_.push_back(std::move(source));
  }
  if (options_.seconds) {
    const auto delay = std::chrono::duration<double>(*options_.seconds);
    platform::DispatchQueue::main().asyncAfter(
        platform::DispatchTime::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay), [this, alive] {
          if (alive.lock()) requestStop();
        });
  }
  if (options_.meters || control_) scheduleMeters();
  out_.flush();
  return true;
}

void Router::run() {
  while (!done_) platform::runMainQueueUntil([this] { return done_; }, std::chrono::hours(1));
}

void Router::requestStop() { done_ = true; }

void Router::stop() {
  if (stopped_) return;
  stopped_ = true;
  control_.reset();       // every connection closed, and no request answered from here on
  alive_.reset();         // timers still queued do nothing
  watcher_.reset();       // nor does a reload waiting for the file to settle
  serviceWatch_.reset();  // released on the main thread, where it calls back: no call from here on
  for (const auto& source : signalSources_) source->cancel();
  signalSources_.clear();
  // Starts still in flight and engines stopped before finish first: nothing the routing made
  // outlives the router.
  if (engine_) engine_->stopAndWait();
  eraseMeters();
  out_.flush();
}

bool Router::publish(const LoopConfiguration& configuration) {
  try {
    publishDevices(configuration, getuid());
    return true;
  } catch (const Error& failure) {
    error_("error: " + failure.description() + "\n");
    return false;
  }
}

// The watcher has seen the file settle after a change, and already watches the file now there;
// or the control page saved a change.
std::string Router::reload() {
  LoopConfiguration next;
  try {
    next = store_.load().configuration;
    validate(next);
  } catch (const std::exception& failure) {
    // Reported once, not again for every later change that leaves the file as bad.
    std::string message = describe(failure);
    if (message != lastReloadError_) error_("error: " + message + " The previous configuration keeps running.\n");
    lastReloadError_ = message;
    broadcastState();
    return message;
  }
  lastReloadError_.clear();
  if (next == configuration_) {
    broadcastState();
    return {};
  }
  if (!publish(next)) {
    error_("error: the previous configuration keeps running\n");
    return "The devices could not be published to the driver; the previous configuration keeps running.";
  }
  configuration_ = std::move(next);
  if (!options_.json) {
    eraseMeters();
    out_ << "reloaded " << store_.url.string() << ": " << configuration_.devices.size() << " device(s)\n";
  }
  engine_->apply(configuration_);
  out_.flush();
  return {};
}

namespace {

APIResponse failure(unsigned status, const std::string& message) {
  return {status,
          nlohmann::ordered_json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

// The control page's API, on the main thread.
void Router::answer(const APIRequest& request, const ControlServer::Reply& reply) {
  if (stopped_ || !engine_) {
    reply(failure(503, "The router is stopping."));
    return;
  }
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (request.path == "/api/state" && get) {
    reply({200, state()});
  } else if (request.path == "/api/change" && post) {
    reply(change(request.body));
  } else if (request.path == "/api/retry" && post) {
    engine_->retry();
    reply({200, state()});
  } else if (request.path == "/api/state" || request.path == "/api/change" || request.path == "/api/retry") {
    reply(failure(405, "Not with " + request.method + "."));
  } else {
    reply(failure(404, "Not found."));
  }
}

// A change from the page: made to the file as it is now (an edit by hand that has not settled yet
// is kept), validated, saved with its backup, and then reloaded as any edit of the file is.
APIResponse Router::change(const std::string& body) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return failure(400, "The change is not JSON.");
  }
  LoadResult current;
  try {
    current = store_.load();
  } catch (const std::exception& problem) {
    return failure(409, describe(problem));
  }
  if (current.skippedSources > 0) {
    // Saving would drop them from the file for good.
    return failure(409, "The file has " + std::to_string(current.skippedSources) +
                            " source(s) that cannot be read; mend or remove them in the file first.");
  }
  LoopConfiguration next;
  try {
    next = applyChange(std::move(current.configuration), request, Hardware::capture());
  } catch (const ChangeError& problem) {
    return failure(400, problem.description());
  }
  try {
    validate(next);
  } catch (const ConfigurationError& problem) {
    return failure(422, problem.description());  // nothing is saved
  }
  try {
    store_.save(next);
  } catch (const Error& problem) {
    return failure(500, problem.description());
  }
  if (auto message = reload(); !message.empty()) return failure(500, message);
  return {200, state()};
}

DeviceFacts Router::facts(const UUID& device) const {
  return {engine_->dropouts(device), engine_->period(device), engine_->latency(device)};
}

std::string Router::state() const {
  std::map<UUID, DeviceFacts> facts;
  for (const auto& device : configuration_.devices) facts[device.id] = this->facts(device.id);
  return stateJSON(configuration_, engine_->runtime(), facts, Hardware::capture(), store_.url, lastReloadError_);
}

void Router::broadcastState() const {
  if (control_ && engine_) control_->broadcast("{\"state\":" + state() + "}", false, true);
}

void Router::printChanges() {
  // While the service does not answer, every device resolves to nothing: what the runtime says
  // then is not printed (the service line says why), and the next lines show the rebuild.
  if (service_ == Service::answering && !serviceAnswers()) serviceLost();
  if (service_ != Service::answering) return;
  const auto& now = engine_->runtime();
  auto changed = changedDevices(configuration_, printed_, now);
  // A device whose dropouts rose is printed again with its new count, so the log shows when
  // they happen; so is one whose engine now runs at another IO period or latency.
  std::map<UUID, DeviceFacts> facts;
  for (const auto& device : configuration_.devices) {
    facts[device.id] = this->facts(device.id);
    if (facts[device.id] != printedFacts_[device.id] &&
        std::find(changed.begin(), changed.end(), &device) == changed.end()) {
      changed.push_back(&device);
    }
  }
  if (changed.empty()) return;
  std::stable_sort(changed.begin(), changed.end());  // configuration order: pointers into one vector
  eraseMeters();
  for (const VirtualDevice* device : changed) {
    const auto found = now.find(device->id);
    const DeviceRuntime runtime = found == now.end() ? DeviceRuntime{} : found->second;
    const auto& known = facts[device->id];
    out_ << (options_.json ? runtimeJSON(*device, runtime, known) : runtimeLine(*device, runtime, known)) << '\n';
  }
  printed_ = now;
  printedFacts_ = std::move(facts);
  out_.flush();
}

// The platform announces a restart of the audio service when it goes away and again when it
// answers again (and a service that restarts on its own announces it once).
void Router::serviceRestarted() {
  const bool answers = serviceAnswers();
  if (!answers) {
    if (service_ == Service::answering) serviceLost();
    return;
  }
  printService(service_ == Service::answering ? ServiceEvent::restarted : ServiceEvent::back);
  service_ = Service::answering;
  ++losses_;  // a not-running timer of the loss before does nothing
  // The routing engine rebuilds every device: their lines are printed afresh from here.
  printed_.clear();
  // A daemon started afresh may not have kept the devices: publish them again, as at the start.
  (void)publish(configuration_);  // a failure is reported; the routing goes on with what the driver has
  out_.flush();
}

void Router::serviceLost() {
  service_ = Service::lost;
  const unsigned loss = ++losses_;
  printed_.clear();
  printService(ServiceEvent::lost);
  const std::weak_ptr<bool> alive = alive_;
  const auto wait = std::chrono::duration<double>(options_.serviceWait);
  platform::DispatchQueue::main().asyncAfter(
      platform::DispatchTime::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait), [this, alive, loss] {
        if (alive.lock()) serviceGivenUp(loss);
      });
  out_.flush();
}

void Router::serviceGivenUp(unsigned loss) {
  if (loss != losses_ || service_ != Service::lost) return;
  service_ = Service::notRunning;
  printService(ServiceEvent::notRunning);
  out_.flush();
}

void Router::printService(ServiceEvent event) {
  eraseMeters();
  out_ << (options_.json ? serviceJSON(event, options_.serviceWait) : serviceLine(event, options_.serviceWait)) << '\n';
}

// Every tenth of a second: the peaks since the last tick, kept as the highest per channel. On a
// terminal the block of bars is redrawn each tick; otherwise one line goes out each second.
void Router::tickMeters() {
  std::map<UUID, std::vector<float>> tick;
  for (const auto& device : configuration_.devices) {
    if (!device.enabled) continue;
    const auto meters = engine_->takeMeters(device.id);
    tick[device.id] = meters;
    auto& peaks = peaks_[device.id];
    if (peaks.size() < meters.size()) peaks.resize(meters.size(), 0.0F);
    for (std::size_t c = 0; c < meters.size(); ++c) peaks[c] = std::max(peaks[c], meters[c]);
  }
  // The page shows each tick's peaks; a page that falls behind misses some.
  if (control_) control_->broadcast(metersJSON(configuration_, tick), true);
  if (!options_.meters) {
    peaks_.clear();
    scheduleMeters();
    return;
  }
  ++meterTicks_;
  if (terminal_ && !options_.json) {
    eraseMeters();
    for (const auto& device : configuration_.devices) {
      const auto found = peaks_.find(device.id);
      if (!device.enabled || found == peaks_.end()) continue;
      out_ << device.name << '\n';
      ++drawnLines_;
      for (std::size_t c = 0; c < found->second.size(); ++c) {
        out_ << "  " << (c + 1) << " [" << meterBar(found->second[c], barWidth) << "] " << decibels(found->second[c])
             << " dBFS\n";
        ++drawnLines_;
      }
    }
    peaks_.clear();
  } else if (meterTicks_ % ticksPerMeterLine == 0) {
    if (options_.json) {
      out_ << metersJSON(configuration_, peaks_) << '\n';
    } else {
      out_ << "meters";
      for (const auto& device : configuration_.devices) {
        const auto found = peaks_.find(device.id);
        if (!device.enabled || found == peaks_.end()) continue;
        out_ << ' ' << device.name << ':';
        for (const float peak : found->second) out_ << ' ' << decibels(peak);
      }
      out_ << " dBFS\n";
    }
    peaks_.clear();
  }
  out_.flush();
  scheduleMeters();
}

void Router::scheduleMeters() {
  const std::weak_ptr<bool> alive = alive_;
  platform::DispatchQueue::main().asyncAfter(platform::DispatchTime::now() + meterInterval, [this, alive] {
    if (alive.lock()) tickMeters();
  });
}

// On a terminal: moves back over the meter block drawn last and clears it, so that status lines
// go above the next one.
void Router::eraseMeters() {
  if (!terminal_ || drawnLines_ == 0) return;
  out_ << "\x1b[" << drawnLines_ << "F\x1b[J";
  drawnLines_ = 0;
}

int runRouter(const std::vector<std::string>& arguments, std::ostream& out, const MessageWriter& error, bool terminal) {
  const auto parsed = parseOptions(arguments);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    error("error: " + *problem + "\n\n" + usageText);
    return exitUsageProblem;
  }
  auto options = std::get<Options>(parsed);
  if (options.pageFolder.empty()) options.pageFolder = installedPageFolder();
  if (options.help) {
    out << usageText;
    out.flush();
    return exitSuccess;
  }
  Router router(options, out, error, terminal);
  if (!router.start()) return exitFailure;
  router.run();
  router.stop();
  if (!out) {
    error("error: the output could not be written\n");
    return exitFailure;
  }
  if (!router.serviceAnswering()) {
    error("error: the audio service is not running\n");
    return exitFailure;
  }
  return exitSuccess;
}

}  // namespace velmo::router
