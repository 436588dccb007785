#pragma once

// The control page's HTTP server: the page's own files, a JSON API answered on the main thread,
// and a live channel (a WebSocket) that carries the meters and every change of the state to the
// page.
//
// Its own thread runs every connection on one asio event loop (Boost.Beast parses and writes
// HTTP and WebSocket). That thread never waits for the main thread: an API request is handed to
// the main queue, and the main thread hands the response back to the event loop. Whatever the
// router does on the main queue, the server keeps accepting and answering; whatever a client
// does, the main queue is never blocked by it.
//
// Every request is checked before anything else looks at it, in this order: the Host header must
// name this server's port on an IP address or "localhost" (so that a name that resolves to this
// machine, DNS rebinding, finds nothing), an Origin header must be this server's own (no
// cross-site request; the server sends no CORS header at all), and the token must be given
// (query "token=", or "Authorization: Bearer"). Sizes and counts are bounded: the header, the
// body, the messages a live client may send, the connections open at once and the live ones, the
// time a request may take to arrive, and the messages waiting for a slow live client. Only the
// page's own files are served, read once when the server starts.
//
// Threads: construction, destruction and `reply` on the main thread; `broadcast` from any
// thread; the handler runs on the main thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/Error.hpp"

namespace velmo::router {

/// An API request as the main thread sees it: "/api/..." without the query, and the body.
struct APIRequest {
  std::string method;
  std::string path;
  std::string body;
};

/// A JSON response: the status and the document.
struct APIResponse {
  unsigned status = 200;
  std::string body;
};

/// The server could not start: it cannot listen, or the page's files are missing.
class ControlServerError : public Error {
 public:
  using Error::Error;
};

struct ControlServerSettings {
  std::string address = "127.0.0.1";  ///< an IP address literal
  std::uint16_t port = 0;             ///< 0: any free port
  std::filesystem::path pageFolder;   ///< index.html, style.css, app.js
  std::string token;                  ///< required on every request
  std::size_t headerLimit = 8 * 1024;
  std::size_t bodyLimit = 64 * 1024;
  std::size_t connectionLimit = 32;
  std::size_t liveLimit = 8;
  std::size_t liveQueueLimit = 16;  ///< messages waiting for one live client
  std::chrono::seconds requestTimeout{10};
};

class ControlServer {
 public:
  /// Called on the main thread with each API request; `reply` (main thread) answers it, at
  /// once or later. A request whose server is gone by then is simply dropped.
  using Reply = std::function<void(APIResponse)>;
  using Handler = std::function<void(APIRequest, Reply)>;

  /// Reads the page's files, listens and starts the server's thread. Throws ControlServerError.
  ControlServer(ControlServerSettings settings, Handler handler);
  /// Closes every connection and ends the server's thread; no handler runs afterwards.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  /// The port listened on (the one chosen when the settings said 0).
  [[nodiscard]] std::uint16_t port() const;
  /// The page's address with the token: "http://127.0.0.1:8080/?token=...".
  [[nodiscard]] std::string url() const;

  /// Sends `message` to every live client. A droppable one (the meters) is left out for a
  /// client that has too many messages waiting; a client that falls that far behind on one that
  /// is not is disconnected (its page reconnects and starts afresh). `retained`: kept and sent
  /// first to every client that connects later (the latest state). Any thread.
  void broadcast(std::string message, bool droppable, bool retained = false);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// A random token of 32 hexadecimal digits (128 bits) from the kernel's random source.
std::string randomToken();

/// Whether `host` (a Host header) names `port` on an IP address literal or "localhost".
bool acceptableHost(const std::string& host, std::uint16_t port);

}  // namespace velmo::router
