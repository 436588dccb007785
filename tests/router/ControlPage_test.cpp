// The control page's API over HTTP, with the router in-process on an audio service of the test's
// own (built driver, manual IO and dispatch clocks): the statuses the router prints, a gain change
// saved with its backup and heard on the speakers at its level in dB without a rebuild, a change
// that validation refuses with its message and the file unchanged byte for byte, the live channel
// with its state and meters, and every request that must be refused (no or a wrong token, another
// site's Origin, another Host, too large, too many connections). The client runs on a thread of
// its own while the main thread runs the main queue, as the router's main thread does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <AudioService/AudioService.hpp>
#include <Dispatch/Dispatch.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Reports.hpp"
#include "Router.hpp"
#include "TestMachine.hpp"

namespace velmo::router {
namespace {

namespace fs = std::filesystem;
using test_support::TestMachine;
using namespace std::chrono_literals;

const std::string deskMix = "7A564C4D-4F00-4000-8000-000000000001";
const std::string player = "11111111-2222-4333-8444-555555555555";
const std::string speakers = "33333333-2222-4333-8444-555555555555";
constexpr float amplitude = 0.5F;  // the player's sine

const std::string configurationText = R"({"version": 1, "devices": [{
  "id": "7A564C4D-4F00-4000-8000-000000000001", "name": "Desk Mix",
  "uid": "com.zentari.audio.device.default", "channels": 2, "enabled": true,
  "sources": [
    {"id": "11111111-2222-4333-8444-555555555555", "enabled": true, "gain": 1.0, "muted": false,
     "muteOriginal": false, "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},
     "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}],
  "monitors": [
    {"id": "33333333-2222-4333-8444-555555555555", "deviceUID": "spk", "deviceName": "Desk Speakers",
     "enabled": true, "muted": false, "gain": 1.0,
     "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}]}]})";

platform::MachineDescription machine() {
  platform::MachineDescription machine;
  platform::SimulatedDevice spk{"spk", "Desk Speakers", "model.spk", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  spk.record.seconds = 1;
  const platform::SimulatedDevice hp{"hp", "Headphones", "model.hp", kAudioDeviceTransportTypeBuiltIn, {}, {2}, 48000};
  machine.devices = {spk, hp};
  machine.defaultOutputDevice = "spk";
  platform::SimulatedProcess process{4500003, "com.example.player", 1, true, false};
  process.signal = {platform::Signal::Kind::sine, 440, amplitude};
  process.outputDevice = "hp";  // the speakers play only what the routing sends them
  machine.processes = {process};
  machine.applications = {{4500003, "com.example.player"}};
  return machine;
}

struct Answer {
  int status = 0;
  std::string head;  // the status line and the headers
  std::string body;
};

/// A TCP connection to the server's port on the loopback address, with a receive timeout of 10 s;
/// -1 when it cannot be made.
int connectToServer(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(socket);
    return -1;
  }
  return socket;
}

/// Sends `request` as it stands to the server and reads the answer until the server closes.
Answer exchange(std::uint16_t port, const std::string& request) {
  Answer answer;
  const int socket = connectToServer(port);
  if (socket < 0) return answer;
  (void)send(socket, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buffer[4096];
  for (ssize_t got = 0; (got = recv(socket, buffer, sizeof buffer, 0)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  close(socket);
  const auto split = text.find("\r\n\r\n");
  answer.head = text.substr(0, split);
  if (split != std::string::npos) answer.body = text.substr(split + 4);
  if (text.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(text.substr(9, 3));
  return answer;
}

class ControlPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::dispatch_testing::useManualClock();
    std::ofstream(configPath()) << configurationText;
    Options options;
    options.config = configPath();
    options.http = HTTPAddress{"127.0.0.1", 0};
    options.pageFolder = VELMO_PAGE_FOLDER;
    router_ = std::make_unique<Router>(
        options, out_, [this](std::string_view message) { errors_ += message; }, false);
    ASSERT_TRUE(router_->start()) << errors_;
    ASSERT_TRUE(platform::runMainQueueUntil([&] { return status() == "Running"; })) << out_.str() << errors_;
    port_ = router_->controlServer()->port();
    const auto url = router_->controlServer()->url();
    token_ = url.substr(url.find("token=") + 6);
  }

  void TearDown() override {
    router_->stop();
    router_.reset();
    service_->inspection().drain();
    platform::drainMainQueue();
    platform::dispatch_testing::useRealClock();
    service_.reset();
    machine_.stopService();
  }

  [[nodiscard]] fs::path configPath() const { return machine_.root() / "configuration.json"; }

  [[nodiscard]] std::string status() const {
    const auto& runtime = router_->engine().runtime();
    const auto found = runtime.find(*UUID::fromString(deskMix));
    return found == runtime.end() ? "" : statusText(found->second.status);
  }

  /// Runs `client` on a thread of its own while the main thread runs the main queue.
  template <typename Client>
  auto onClient(Client client) {
    using Result = decltype(client());
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    std::thread thread([client, promise] {
      promise->set_value(client());                  // ready before the main thread looks again
      platform::DispatchQueue::main().async([] {});  // wakes the main thread to look
    });
    EXPECT_TRUE(platform::runMainQueueUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    thread.join();
    return future.get();
  }

  /// One request; `headers` are added after Host and the token's Authorization (when `token`).
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& headers = "", bool token = true) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (token) request += "Authorization: Bearer " + token_ + "\r\n";
    request += headers + "Connection: close\r\n";
    if (!body.empty() || method == "POST")
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    return onClient([port = port_, request] { return exchange(port, request); });
  }

  [[nodiscard]] std::string file() const {
    std::ifstream in(configPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// The peak of the speakers' last `frames` frames, in dBFS.
  [[nodiscard]] double speakersPeak(std::size_t frames) const {
    const auto all = service_->inspection().recording("spk");
    const std::size_t count = std::min(all.size(), frames * 2);
    float peak = 0;
    for (auto sample = all.end() - static_cast<std::ptrdiff_t>(count); sample != all.end(); ++sample) {
      peak = std::max(peak, std::abs(*sample));
    }
    return 20.0 * std::log10(static_cast<double>(peak));
  }

  TestMachine machine_{{.machine = machine(),
                        .driver = true,
                        .ioClock = platform::AudioService::IOClock::manual,
                        .setMachineRoot = true}};
  std::shared_ptr<platform::AudioService> service_ = machine_.sharedService();
  std::ostringstream out_;
  std::string errors_;
  std::unique_ptr<Router> router_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ControlPageTest, TheStateCarriesTheRoutersOwnObjectsAndTheMachine) {
  EXPECT_NE(out_.str().find("control page: http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_ + "\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(token_.size(), 32U);

  const auto answer = call("GET", "/api/state");
  ASSERT_EQ(answer.status, 200) << answer.head << answer.body;
  const auto state = nlohmann::json::parse(answer.body);
  const auto& device = router_->configuration().devices.at(0);
  EXPECT_EQ(state["devices"][0], nlohmann::json::parse(runtimeJSON(device, router_->engine().runtime().at(device.id),
                                                                   router_->facts(device.id))));
  EXPECT_EQ(state["devices"][0]["status"], "Running");
  EXPECT_EQ(state["devices"][0]["period"], 512);
  EXPECT_EQ(state["devices"][0]["sources"][0]["status"], "Active");
  EXPECT_EQ(state["devices"][0]["monitors"][0]["status"], "Active");
  // The player's latency to the speakers, a period round the loopback device, for the page to show.
  EXPECT_EQ(state["devices"][0]["monitors"][0]["latency"][0]["frames"], 512);
  EXPECT_EQ(state["configuration"]["devices"][0]["sources"][0]["gain"], 1.0);
  EXPECT_EQ(state["file"], configPath().string());
  EXPECT_TRUE(state["fileError"].is_null());
  const auto& hardware = state["hardware"];
  EXPECT_NE(hardware["devices"].dump().find(R"("uid":"spk")"), std::string::npos) << hardware.dump();
  EXPECT_EQ(hardware["applications"][0]["bundleID"], "com.example.player");

  // The page itself carries its token to its own files and API.
  const auto page = call("GET", "/?token=" + token_, "", "", false);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("app.js?token=" + token_), std::string::npos);
  EXPECT_EQ(page.body.find("__VELMO_TOKEN__"), std::string::npos);
  EXPECT_EQ(call("GET", "/app.js?token=" + token_, "", "", false).status, 200);
}

TEST_F(ControlPageTest, AGainChangeIsSavedWithItsBackupAndHeardAtItsLevelWithoutARebuild) {
  service_->inspection().runIOCycles(16);
  EXPECT_NEAR(speakersPeak(4096), 20.0 * std::log10(amplitude), 0.1);
  const std::string before = file();

  const auto answer =
      call("POST", "/api/change",
           R"({"op": "setGain", "device": ")" + deskMix + R"(", "member": ")" + player + R"(", "gain": 0.25})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body)["configuration"]["devices"][0]["sources"][0]["gain"], 0.25);
  // Saved through the store: the new gain in the file, the previous file as its backup.
  EXPECT_EQ(nlohmann::json::parse(file())["devices"][0]["sources"][0]["gain"], 0.25);
  std::ifstream backup(configPath().string() + ".bak", std::ios::binary);
  std::ostringstream backupText;
  backupText << backup.rdbuf();
  EXPECT_EQ(backupText.str(), before);

  service_->inspection().runIOCycles(16);
  EXPECT_NEAR(speakersPeak(4096), 20.0 * std::log10(amplitude * 0.25), 0.1);  // -18.1 dBFS
  // Reloaded as a file edit, applied to the running mixer: the engine was not started again.
  EXPECT_NE(out_.str().find("reloaded " + configPath().string() + ": 1 device(s)\n"), std::string::npos) << out_.str();
  std::size_t starts = 0;
  for (auto at = out_.str().find("Desk Mix: Starting"); at != std::string::npos;
       at = out_.str().find("Desk Mix: Starting", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1U) << out_.str();
  EXPECT_EQ(service_->inspection().liveAggregateCount(), 1U);

  // A mute through the page silences the member the same way; the watcher's later look at the
  // saved file changes nothing.
  ASSERT_EQ(
      call("POST", "/api/change",
           R"({"op": "setMuted", "device": ")" + deskMix + R"(", "member": ")" + speakers + R"(", "muted": true})")
          .status,
      200);
  service_->inspection().runIOCycles(16);
  const auto all = service_->inspection().recording("spk");
  EXPECT_TRUE(std::all_of(all.end() - 4096, all.end(), [](float sample) { return sample == 0.0F; }));
  platform::dispatch_testing::advanceClock(1s);
  EXPECT_EQ(status(), "Running");
  EXPECT_EQ(errors_, "");
}

TEST_F(ControlPageTest, ARefusedChangeGivesItsMessageAndLeavesTheFileAsItWas) {
  const std::string before = file();
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {R"({"op": "updateDevice", "device": ")" + deskMix + R"(", "channels": 65})",
       {422, "Desk Mix: channel count must be 1\u201364"}},
      {R"({"op": "addDevice", "name": "  ", "channels": 2})", {422, "A device name cannot be empty"}},
      {R"({"op": "setGain", "device": ")" + deskMix + R"(", "member": ")" + player + R"(", "gain": -1})",
       {400, "\"gain\" must be a linear gain, a number from 0 (silence) to 1 (full level)."}},
      {R"({"op": "removeSource", "device": ")" + deskMix + R"(", "source": ")" + speakers + R"("})",
       {400, "Desk Mix has no source " + speakers + "."}},
      {R"({"op": "addMonitor", "device": ")" + deskMix + R"(", "deviceUID": "nowhere"})",
       {400, "There is no output device nowhere."}},
      {R"({"op": "explode"})", {400, "There is no change \"explode\"."}},
      {"not json", {400, "The change is not JSON."}},
  };
  for (const auto& [change, expected] : cases) {
    const auto answer = call("POST", "/api/change", change);
    EXPECT_EQ(answer.status, expected.first) << change << answer.body;
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], expected.second) << change;
    EXPECT_EQ(file(), before) << change;
  }
  EXPECT_EQ(call("GET", "/api/change").status, 405);
  EXPECT_EQ(call("POST", "/api/elsewhere", "{}").status, 404);

  // A file broken by hand: a change is refused with the file's message and the file is kept.
  std::ofstream(configPath()) << R"({"version": 1, "devices": [)";
  const auto broken = call("POST", "/api/change", R"({"op": "addDevice", "name": "Call", "channels": 2})");
  EXPECT_EQ(broken.status, 409);
  EXPECT_EQ(nlohmann::json::parse(broken.body)["error"].get<std::string>().rfind("The file is damaged", 0), 0U)
      << broken.body;
  EXPECT_EQ(file(), R"({"version": 1, "devices": [)");
}

TEST_F(ControlPageTest, RequestsWithoutTheTokenFromAnotherSiteOrForAnotherHostAreRefused) {
  const std::string port = std::to_string(port_);
  const std::string raw = "GET /api/state HTTP/1.1\r\nConnection: close\r\n";
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
  const std::pair<std::string, int> cases[] = {
      {raw + "Host: 127.0.0.1:" + port + "\r\n\r\n", 401},
      {raw + "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " + std::string(32, '0') + "\r\n\r\n", 401},
      {"GET /api/state?token=" + token_.substr(1) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 401},
      {"GET /?token= HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 401},
      {raw + "Host: 127.0.0.1:" + port + "\r\n" + bearer + "Origin: http://attacker.example\r\n\r\n", 403},
      {raw + "Host: 127.0.0.1:" + port + "\r\n" + bearer + "Origin: http://127.0.0.1:1\r\n\r\n", 403},
      {raw + "Host: attacker.example:" + port + "\r\n" + bearer + "\r\n", 403},
      {raw + "Host: 127.0.0.1:1\r\n" + bearer + "\r\n", 403},
      {raw + bearer + "\r\n", 403},
      {raw + "Host: localhost:" + port + "\r\n" + bearer + "Origin: http://localhost:" + port + "\r\n\r\n", 200},
      {"GET /api/state?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n",
       200},
      // Only the page's own files.
      {"GET /../configuration.json?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 404},
      {"GET /Router.cpp?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 404},
      // Too large: the body (as announced) and the header.
      {"POST /api/change HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + bearer + "Content-Length: 100000\r\n\r\n",
       413},
      {raw + "Host: 127.0.0.1:" + port + "\r\n" + bearer + "X-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"NONSENSE\r\n\r\n", 400},
  };
  for (const auto& [text, expected] : cases) {
    const std::string request = text;  // clang 14 cannot capture a structured binding
    const auto answer = onClient([port = port_, request] { return exchange(port, request); });
    EXPECT_EQ(answer.status, expected) << request.substr(0, 200) << "\n" << answer.head << answer.body;
    // No answer ever allows another site to read it.
    EXPECT_EQ(answer.head.find("Access-Control-Allow"), std::string::npos);
  }
}

TEST_F(ControlPageTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // 32 idle connections, accepted in order; the next is closed at once, and once one of the 32
  // goes a request is answered again.
  const auto open = [](std::uint16_t port) {
    const int socket = connectToServer(port);
    EXPECT_NE(socket, -1) << "the connection is accepted";
    return socket;
  };
  std::vector<int> idle;
  idle.reserve(32);
  for (int i = 0; i < 32; ++i) idle.push_back(open(port_));
  const int extra = open(port_);
  char byte = 0;
  EXPECT_EQ(onClient([extra, &byte] { return recv(extra, &byte, 1, 0); }), 0);  // closed, without a word
  close(extra);
  close(idle.back());
  idle.pop_back();
  // The server sees the close and counts the connection gone; a new request is then answered.
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) status = call("GET", "/api/state").status;
  EXPECT_EQ(status, 200);
  for (const int socket : idle) close(socket);
}

TEST_F(ControlPageTest, TheLiveChannelCarriesTheStateAndTheMetersBehindTheTokenAndOrigin) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  const std::string host = "127.0.0.1:" + std::to_string(port_);

  // Connects and gives the handshake's status and the first `messages` messages.
  const auto live = [port = port_, host](const std::string& token, const std::string& origin, int messages,
                                         std::atomic<bool>* metersSeen) {
    boost::asio::io_context context;
    websocket::stream<tcp::socket> socket(context);
    socket.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    timeval timeout{10, 0};
    setsockopt(socket.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    socket.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
    websocket::response_type response;
    beast::error_code error;
    socket.handshake(response, host, "/api/live?token=" + token, error);
    std::vector<std::string> received;
    for (int i = 0; !error && i < messages; ++i) {
      beast::flat_buffer buffer;
      socket.read(buffer, error);
      if (error) break;
      received.push_back(beast::buffers_to_string(buffer.data()));
      if (metersSeen && received.back().rfind(R"({"meters")", 0) == 0) *metersSeen = true;
    }
    return std::make_pair(static_cast<int>(response.result_int()), received);
  };

  // Refused before the upgrade, as any request.
  const auto upgrade = [&](const std::string& token, const std::string& origin) {
    const std::string request = "GET /api/live?token=" + token + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
                                origin + "\r\n\r\n";
    return onClient([port = port_, request] { return exchange(port, request); }).status;
  };
  EXPECT_EQ(upgrade("wrong", "http://" + host), 401);
  EXPECT_EQ(upgrade(token_, "http://attacker.example"), 403);

  // The latest state first, then the meters of each tick of the main queue's clock.
  std::atomic<bool> meters{false};
  auto future = std::async(std::launch::async, [&] { return live(token_, "http://" + host, 6, &meters); });
  for (int tick = 0; tick < 200 && future.wait_for(0s) != std::future_status::ready; ++tick) {
    service_->inspection().runIOCycles(2);
    platform::dispatch_testing::advanceClock(100ms);
    if (meters) platform::runMainQueueUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 20ms);
  }
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [status, messages] = future.get();
  EXPECT_EQ(status, 101);
  ASSERT_EQ(messages.size(), 6U);
  EXPECT_EQ(nlohmann::json::parse(messages[0])["state"]["devices"][0]["status"], "Running") << messages[0];
  // The meters of a tick after IO cycles ran: the player's level on both channels.
  const auto heard = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& message) {
    const auto parsed = nlohmann::json::parse(message);
    return parsed.contains("meters") && !parsed["meters"].empty() && parsed["meters"][0]["peaks"].size() == 2 &&
           parsed["meters"][0]["peaks"][0].is_number();
  });
  ASSERT_NE(heard, messages.rend());
  const auto meter = nlohmann::json::parse(*heard)["meters"][0];
  EXPECT_EQ(meter["id"], deskMix);
  EXPECT_NEAR(meter["peaks"][0].get<double>(), 20.0 * std::log10(amplitude), 0.5) << *heard;
  EXPECT_NEAR(meter["peaks"][1].get<double>(), 20.0 * std::log10(amplitude), 0.5) << *heard;
}

}  // namespace
}  // namespace velmo::router
