#include "Router.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <nlohmann/json.hpp>

#include "Reports.hpp"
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
  engine_->setOnChange([this] { printChanges(); });
  engine_->start();
  engine_->apply(configuration_);

  watcher_ = std::make_unique<ConfigWatcher>(
      store_.url, [this] { reload(); },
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
  if (options_.meters) {
    platform::DispatchQueue::main().asyncAfter(platform::DispatchTime::now() + meterInterval, [this, alive] {
      if (alive.lock()) tickMeters();
    });
  }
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

// The watcher has seen the file settle after a change, and already watches the file now there.
void Router::reload() {
  LoopConfiguration next;
  try {
    next = store_.load().configuration;
    validate(next);
  } catch (const std::exception& failure) {
    // Reported once, not again for every later change that leaves the file as bad.
    const std::string message = describe(failure);
    if (message != lastReloadError_) error_("error: " + message + " The previous configuration keeps running.\n");
    lastReloadError_ = message;
    return;
  }
  lastReloadError_.clear();
  if (next == configuration_) return;
  if (!publish(next)) {
    error_("error: the previous configuration keeps running\n");
    return;
  }
  configuration_ = std::move(next);
  if (!options_.json) {
    eraseMeters();
    out_ << "reloaded " << store_.url.string() << ": " << configuration_.devices.size() << " device(s)\n";
  }
  engine_->apply(configuration_);
  out_.flush();
}

void Router::printChanges() {
  // While the service does not answer, every device resolves to nothing: what the runtime says
  // then is not printed (the service line says why), and the next lines show the rebuild.
  if (service_ == Service::answering && !serviceAnswers()) serviceLost();
  if (service_ != Service::answering) return;
  const auto& now = engine_->runtime();
  auto changed = changedDevices(configuration_, printed_, now);
  // A device whose dropouts rose is printed again with its new count, so the log shows when
  // they happen; so is one whose engine now runs at another IO period.
  std::map<UUID, UInt64> dropouts;
  std::map<UUID, std::optional<UInt32>> periods;
  for (const auto& device : configuration_.devices) {
    dropouts[device.id] = engine_->dropouts(device.id);
    periods[device.id] = engine_->period(device.id);
    if ((dropouts[device.id] != printedDropouts_[device.id] || periods[device.id] != printedPeriods_[device.id]) &&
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
    const UInt64 count = dropouts[device->id];
    const auto period = periods[device->id];
    out_ << (options_.json ? runtimeJSON(*device, runtime, count, period)
                           : runtimeLine(*device, runtime, count, period))
         << '\n';
  }
  printed_ = now;
  printedDropouts_ = std::move(dropouts);
  printedPeriods_ = std::move(periods);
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
  for (const auto& device : configuration_.devices) {
    if (!device.enabled) continue;
    const auto meters = engine_->takeMeters(device.id);
    auto& peaks = peaks_[device.id];
    if (peaks.size() < meters.size()) peaks.resize(meters.size(), 0.0F);
    for (std::size_t c = 0; c < meters.size(); ++c) peaks[c] = std::max(peaks[c], meters[c]);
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
      nlohmann::ordered_json devices = nlohmann::ordered_json::array();
      for (const auto& device : configuration_.devices) {
        const auto found = peaks_.find(device.id);
        if (!device.enabled || found == peaks_.end()) continue;
        nlohmann::ordered_json peaks = nlohmann::ordered_json::array();
        for (const float peak : found->second) {
          peaks.push_back(peak > 0.0F ? nlohmann::ordered_json(20.0 * std::log10(static_cast<double>(peak)))
                                      : nlohmann::ordered_json(nullptr));
        }
        devices.push_back({{"id", device.id.uuidString()}, {"name", device.name}, {"peaks", peaks}});
      }
      out_ << nlohmann::ordered_json{{"meters", devices}}.dump() << '\n';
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
  const auto& options = std::get<Options>(parsed);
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
