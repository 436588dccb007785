/*
 * Serves the control page, its JSON API and a WebSocket that pushes messages to connected pages,
 * all from one event loop on a thread of its own. An HTTPSession reads a request and passes it to
 * Impl::handle, which checks host, origin and token before it answers with a page file, hands the
 * call to the main thread, or turns the connection into a LiveSession. API replies and broadcasts
 * are posted back to the loop, so sessions, counters and the live list are touched there alone and
 * need no lock. Sessions stay alive through their pending handlers, or through `waiting` while the
 * main thread works on an answer.
 */
#include "ControlServer.hpp"

#include <sys/random.h>

#include <Dispatch/Dispatch.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace velmo::router {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Replaced by the real token wherever it occurs in a page file when that file is served.
constexpr const char* tokenPlaceholder = "__VELMO_TOKEN__";
// In bytes. A longer message makes the pending read fail, which ends the session's reading.
constexpr std::size_t liveMessageLimit = 1024;  // the page sends nothing on the live channel

struct PageFile {
  std::string contentType;
  std::string body;
};

/// The value of `name` in the query of `target` ("/x?a=1&token=..."), if present.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

/// Compares in time that depends on the lengths only, not on where the texts differ.
bool sameSecret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  // Gathers the differing bits of all bytes instead of returning at the first difference, so the
  // time taken does not tell how much of a guess was right.
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

bool isIPv4Literal(const std::string& text) {
  beast::error_code error;
  (void)net::ip::make_address_v4(text, error);
  return !error;
}

bool isIPv6Literal(const std::string& text) {
  beast::error_code error;
  (void)net::ip::make_address_v6(text, error);
  return !error;
}

std::string lowercase(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Returns 16 random bytes as 32 hexadecimal digits, high half first: the byte 0xAF becomes "af".
// The digits need no escaping in a URL or in the page.
std::string randomToken() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // May deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes on
    // from `filled` until the array is full.
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ControlServerError("cannot make the control page's token: no random source");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr const char* digits = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += digits[byte >> 4U];
    token += digits[byte & 15U];
  }
  return token;
}

// Accepts "localhost" and IP literals with this server's port. Other names are refused because a
// web site can point its own domain at this machine, and the browser would then treat that site
// and this server as one origin.
bool acceptableHost(const std::string& host, std::uint16_t port) {
  std::string name;
  std::string portText;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // An IPv6 host is in brackets and must be followed by a port. In "[::1]:8080" the bracket
    // closes at index 4, the name is "::1" and the port text starts at index 6.
    if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':') return false;
    name = host.substr(1, close - 1);
    portText = host.substr(close + 2);
    if (!isIPv6Literal(name)) return false;
  } else {
    const auto colon = host.rfind(':');
    if (colon == std::string::npos) return false;  // browsers always name the port, which is never 80 here
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    if (lowercase(name) != "localhost" && !isIPv4Literal(name)) return false;
  }
  // Compared as text, so a port with a leading zero or an empty one does not match.
  return portText == std::to_string(port);
}

// Everything the server's thread owns. Sessions reach it through a plain reference: they live in
// the event loop's handlers, which end with the loop, before the Impl.
struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl> {
  class HTTPSession;
  class LiveSession;

  ControlServerSettings settings;
  Handler handler;  // main thread only
  // Filled by the constructor before the thread starts and only read afterwards, keyed by request
  // path such as "/app.js".
  std::map<std::string, PageFile, std::less<>> files;

  // The event loop's thread only, from here on to `acceptor`.
  std::size_t connections = 0;
  // Weak, so that the list does not keep a session alive once its last handler is gone. Expired
  // entries stay until the next send removes them.
  std::vector<std::weak_ptr<LiveSession>> live;
  // The latest message broadcast as retained, given to each new live session as its first; null
  // until there is one.
  std::shared_ptr<const std::string> retained;

  // Declared after `connections` and therefore destroyed before it: handlers dropped with the loop
  // release the last sessions, whose destructors still count down.
  net::io_context loop{1};
  tcp::acceptor acceptor{loop};
  std::uint16_t port = 0;
  // Sessions whose API request the main thread answers, by number: held here, not by the main
  // queue, so that none outlives the loop. Destroyed before the loop.
  std::map<std::uint64_t, std::shared_ptr<HTTPSession>> waiting;
  // Numbers the API requests, so the main thread can refer to a session without holding it.
  std::uint64_t requests = 0;
  std::thread thread;

  void accept();
  void handle(const std::shared_ptr<HTTPSession>& session, http::request<http::string_body>&& request);
  void send(const std::shared_ptr<const std::string>& message, bool droppable);
  [[nodiscard]] http::response<http::string_body> response(http::status status, unsigned version, bool keepAlive,
                                                           const std::string& contentType, std::string body) const;
};

class ControlServer::Impl::HTTPSession : public std::enable_shared_from_this<HTTPSession> {
 public:
  // The count follows the object's lifetime, so whichever way a session ends, its place under the
  // connection limit is given back.
  HTTPSession(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) { ++server_.connections; }
  ~HTTPSession() { --server_.connections; }
  HTTPSession(const HTTPSession&) = delete;
  HTTPSession& operator=(const HTTPSession&) = delete;

  void read() {
    // A parser handles one message, so every request gets a new one. `buffer_` is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.settings.headerLimit));
    parser_->body_limit(server_.settings.bodyLimit);
    // Set anew before each read and write; otherwise the deadline of the previous operation would
    // still apply. While the main thread prepares an answer no operation is pending, so this limit
    // does not cover that time.
    stream_.expires_after(server_.settings.requestTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HTTPSession::onRead, shared_from_this()));
  }

  void write(http::response<http::string_body>&& response) {
    // The write refers to the message until it completes, so the response is held in a member
    // rather than on the stack.
    response_ = std::make_shared<http::response<http::string_body>>(std::move(response));
    response_->prepare_payload();
    stream_.expires_after(server_.settings.requestTimeout);
    http::async_write(stream_, *response_, beast::bind_front_handler(&HTTPSession::onWrite, shared_from_this()));
  }

  // Leaves this session without a connection: after this it must not read or write any more.
  tcp::socket releaseSocket() { return stream_.release_socket(); }

 private:
  void onRead(beast::error_code error, std::size_t /*bytes*/) {
    // The two limit errors are answered before the general case below, which would turn them into
    // a plain 400. There is no finished request to take the version from, so 11 (HTTP/1.1) is
    // used, and the connection does not stay open because the rest of the request was not read.
    if (error == http::error::body_limit) {
      write(server_.response(http::status::payload_too_large, 11, false, "application/json",
                             R"({"error":"The request is too large."})"));
      return;
    }
    if (error == http::error::header_limit) {
      write(server_.response(http::status::request_header_fields_too_large, 11, false, "application/json",
                             R"({"error":"The request's header is too large."})"));
      return;
    }
    // The client has finished, gone silent or left, so there is nobody to answer.
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == net::error::eof) {
      close();
      return;
    }
    if (error) {
      // What reached the server is not HTTP it can read.
      if (error.category() == http::make_error_code(http::error::bad_target).category()) {
        write(server_.response(http::status::bad_request, 11, false, "application/json",
                               R"({"error":"The request cannot be read."})"));
      } else {
        close();
      }
      return;
    }
    server_.handle(shared_from_this(), parser_->release());
  }

  void onWrite(beast::error_code error, std::size_t /*bytes*/) {
    // Read before the response is released. Refusals are sent with keep-alive off and so end the
    // connection here; otherwise the next request is read.
    const bool keepAlive = response_ && response_->keep_alive();
    response_.reset();
    if (error || !keepAlive) {
      close();
      return;
    }
    read();
  }

  void close() {
    // Shutting down a connection the peer has already dropped reports an error, which changes
    // nothing here. No new operation is started afterwards, so the session ends with the running
    // handler.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> response_;
};

class ControlServer::Impl::LiveSession : public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) { ++server_.connections; }
  ~LiveSession() { --server_.connections; }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  /// Answers the upgrade `request`, kept until the answer is written.
  void accept(http::request<http::string_body> request) {
    // The handshake reads the request until onAccept is called, so it is kept in a member.
    request_ = std::move(request);
    // The WebSocket's own timeouts cover the handshake and idle peers, taking the place of the
    // per-request deadlines of HTTPSession.
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    socket_.read_message_max(liveMessageLimit);
    socket_.async_accept(request_, beast::bind_front_handler(&LiveSession::onAccept, shared_from_this()));
  }

  /// Queues `message`; false when the client is too far behind to take it.
  bool send(const std::shared_ptr<const std::string>& message, bool droppable) {
    // A closing session counts as served: its remaining handlers are about to end it.
    if (closing_) return true;
    // The queue includes the message being written. When it is full, a droppable message is
    // skipped and the client stays connected; any other message cannot be skipped without a gap,
    // so the client is disconnected instead. Closing makes the pending read and write fail, which
    // releases the session.
    if (queue_.size() >= server_.settings.liveQueueLimit) {
      if (droppable) return true;
      closing_ = true;
      beast::get_lowest_layer(socket_).close();
      return false;
    }
    queue_.push_back(message);
    // A size of 1 means that nothing was being written. Otherwise the running write's handler
    // picks this message up, since a WebSocket stream allows one write at a time.
    if (queue_.size() == 1 && open_) writeNext();
    return true;
  }

 private:
  void onAccept(beast::error_code error) {
    if (error) return;
    open_ = true;
    // Joining the list and queueing the retained message happen in one handler on the loop's
    // thread. No broadcast can come between them, so the client neither misses a message nor gets
    // one twice.
    server_.live.push_back(weak_from_this());
    if (server_.retained) queue_.push_front(server_.retained);
    if (!queue_.empty()) writeNext();
    readNext();
  }

  // What the client sends is read and dropped; reading is how a close or a dead peer is seen.
  void readNext() {
    // The captured pointer keeps the session alive for as long as the client stays connected, even
    // when nothing is being sent.
    socket_.async_read(incoming_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->incoming_.clear();
      if (error) {
        self->closing_ = true;
        return;
      }
      self->readNext();
    });
  }

  void writeNext() {
    socket_.text(true);
    // The buffer points into the front message, which therefore stays in the queue until the write
    // is done and is removed in the handler.
    socket_.async_write(net::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->queue_.pop_front();
                          if (error) {
                            self->closing_ = true;
                            return;
                          }
                          if (!self->queue_.empty()) self->writeNext();
                        });
  }

  Impl& server_;
  websocket::stream<beast::tcp_stream> socket_;
  http::request<http::string_body> request_;
  beast::flat_buffer incoming_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool open_ = false;
  bool closing_ = false;
};

void ControlServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    // The acceptor was closed or cancelled, so accepting ends. After any other error the next
    // connection is still awaited.
    if (error == net::error::operation_aborted) return;
    if (!error) {
      // Live sessions count as well, since both session types raise `connections`.
      if (connections >= settings.connectionLimit) {
        beast::error_code ignored;
        socket.close(ignored);  // over the limit: refused at once
      } else {
        std::make_shared<HTTPSession>(*this, std::move(socket))->read();
      }
    }
    accept();
  });
}

// The headers are the same for refusals, API answers and pages. "no-store" and "no-referrer" keep
// the token out of caches and out of the address passed to other sites, as it stands in both the
// page and its URL. The content policy limits the page to scripts, styles and connections from
// this server, so inline scripts do not run.
http::response<http::string_body> ControlServer::Impl::response(http::status status, unsigned version, bool keepAlive,
                                                                const std::string& contentType,
                                                                std::string body) const {
  http::response<http::string_body> response{status, version};
  response.set(http::field::server, "velmo-router");
  response.set(http::field::content_type, contentType);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.keep_alive(keepAlive);
  response.body() = std::move(body);
  return response;
}

// Checks run from the outside in: host, origin, token, then path. Without the token a caller gets
// 401 for any path and so cannot learn which ones exist.
void ControlServer::Impl::handle(const std::shared_ptr<HTTPSession>& session,
                                 http::request<http::string_body>&& request) {
  const unsigned version = request.version();
  const bool keepAlive = request.keep_alive();
  const auto refuse = [&](http::status status, const char* message) {
    session->write(
        response(status, version, false, "application/json", std::string(R"({"error":")") + message + "\"}"));
  };

  const std::string host(request[http::field::host]);
  if (!acceptableHost(host, port)) {
    refuse(http::status::forbidden, "This server answers only to its own address.");
    return;
  }
  // Browsers name the calling page's origin here; tools and ordinary navigation may send none,
  // which passes. The host was checked above, so comparing with it is enough.
  if (request.count(http::field::origin) > 0 && request[http::field::origin] != "http://" + host) {
    refuse(http::status::forbidden, "Requests from other sites are refused.");
    return;
  }
  const std::string_view target(request.target().data(), request.target().size());
  // A token in the query takes precedence: if there is one, even a wrong one, the Authorization
  // header is not looked at.
  std::optional<std::string> token = queryValue(target, "token");
  if (!token) {
    const std::string_view authorization(request[http::field::authorization].data(),
                                         request[http::field::authorization].size());
    if (authorization.substr(0, 7) == "Bearer ") token = std::string(authorization.substr(7));
  }
  if (!token || !sameSecret(*token, settings.token)) {
    refuse(http::status::unauthorized, "The token is missing or wrong.");
    return;
  }

  // A copy, because `target` points into the request, which is moved from further down. The query
  // is cut off, so the API handler does not see the token.
  const std::string path(target.substr(0, target.find('?')));
  if (path == "/api/live") {
    if (!websocket::is_upgrade(request)) {
      refuse(http::status::bad_request, "The live channel is a WebSocket.");
      return;
    }
    // Expired entries may still be in the list, so its size would count clients that have already
    // gone.
    const auto alive = std::count_if(live.begin(), live.end(), [](const auto& weak) { return !weak.expired(); });
    if (static_cast<std::size_t>(alive) >= settings.liveLimit) {
      refuse(http::status::service_unavailable, "Too many live connections.");
      return;
    }
    // The socket moves to the new session, and this HTTPSession ends when its handler returns.
    std::make_shared<LiveSession>(*this, session->releaseSocket())->accept(std::move(request));
    return;
  }
  if (path.rfind("/api/", 0) == 0) {
    const std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t number = ++requests;
    // Stored before the call is dispatched, so the reply finds the session. No read is started
    // meanwhile, which means a connection has at most one API request open.
    waiting.emplace(number, session);
    APIRequest call{std::string(request.method_string()), path, std::move(request.body())};
    // The main thread answers; its reply comes back to the event loop. Nothing here waits.
    platform::DispatchQueue::main().async([weak, call = std::move(call), number, version, keepAlive]() mutable {
      // The server may be destroyed while the call waits in the main queue or the handler prepares
      // its reply; the weak pointer then yields nothing and the answer is dropped.
      const auto server = weak.lock();
      if (!server) return;
      server->handler(std::move(call), [weak, number, version, keepAlive](APIResponse answer) {
        const auto server = weak.lock();
        if (!server) return;
        net::post(server->loop, [server = server.get(), number, version, keepAlive, answer = std::move(answer)]() {
          // The entry is removed with the first reply, so a second reply to the same request finds
          // nothing and is ignored.
          const auto found = server->waiting.find(number);
          if (found == server->waiting.end()) return;
          const auto session = found->second;
          server->waiting.erase(found);
          session->write(server->response(static_cast<http::status>(answer.status), version, keepAlive,
                                          "application/json", answer.body));
        });
      });
    });
    return;
  }
  // Looks the path up among the files loaded at start and does not touch the disk, so a path such
  // as "/../x" is simply not found.
  const auto file = files.find(path == "/" ? std::string("/index.html") : path);
  if (file == files.end()) {
    refuse(http::status::not_found, "Not found.");
    return;
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    refuse(http::status::method_not_allowed, "Only GET is answered here.");
    return;
  }
  // Works on a copy, so the stored file keeps its placeholder for the next request.
  std::string body = file->second.body;
  for (auto at = body.find(tokenPlaceholder); at != std::string::npos; at = body.find(tokenPlaceholder, at)) {
    body.replace(at, std::string_view(tokenPlaceholder).size(), settings.token);
  }
  auto answer = response(http::status::ok, version, keepAlive, file->second.contentType, std::move(body));
  if (request.method() == http::verb::head) {
    answer.prepare_payload();
    answer.body().clear();
  }
  session->write(std::move(answer));
}

void ControlServer::Impl::send(const std::shared_ptr<const std::string>& message, bool droppable) {
  // Removes ended sessions first, so the list does not grow with every client that has come and
  // gone.
  live.erase(std::remove_if(live.begin(), live.end(), [](const auto& weak) { return weak.expired(); }), live.end());
  for (const auto& weak : live) {
    if (const auto session = weak.lock()) (void)session->send(message, droppable);
  }
}

// Reads the page files and binds the port before the thread starts, so a missing file or a port in
// use is thrown to the caller instead of failing later on the thread. Changes to the files on disk
// take effect with the next server.
ControlServer::ControlServer(ControlServerSettings settings, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
  const std::pair<const char*, const char*> pages[] = {{"index.html", "text/html; charset=utf-8"},
                                                       {"style.css", "text/css; charset=utf-8"},
                                                       {"app.js", "text/javascript; charset=utf-8"}};
  for (const auto& [name, type] : pages) {
    std::ifstream in(impl_->settings.pageFolder / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      throw ControlServerError("the control page's file " + (impl_->settings.pageFolder / name).string() +
                               " cannot be read");
    }
    impl_->files["/" + std::string(name)] = PageFile{type, text.str()};
  }

  beast::error_code error;
  const auto address = net::ip::make_address(impl_->settings.address, error);
  const std::string where = impl_->settings.address + ":" + std::to_string(impl_->settings.port);
  if (error) throw ControlServerError("cannot listen on " + where + ": not an IP address");
  const tcp::endpoint endpoint{address, impl_->settings.port};
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // Lets a restarted server bind while old connections on the same port are still winding down.
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) throw ControlServerError("cannot listen on " + where + ": " + error.message());
  // Asked of the socket, because a configured port of 0 lets the system choose one; url() and the
  // host check need the actual number.
  impl_->port = acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the loop has no work, and the
  // pending accept is that work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop.run(); });
}

// Handlers that have not run yet are not called any more; they are destroyed with the loop, and
// their sessions with them. The join guarantees that no handler is using Impl when it goes. A
// thread cannot join itself, so this must not run on the loop's thread.
ControlServer::~ControlServer() {
  impl_->loop.stop();
  impl_->thread.join();
}

std::uint16_t ControlServer::port() const { return impl_->port; }

std::string ControlServer::url() const {
  const bool v6 = impl_->settings.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->settings.address + "]" : impl_->settings.address;
  return "http://" + host + ":" + std::to_string(impl_->port) + "/?token=" + impl_->settings.token;
}

// The text is stored once and shared by all sessions' queues. Posting lets any thread call this
// without waiting for clients, and the loop's single thread handles the messages of one caller in
// the order they were posted.
void ControlServer::broadcast(std::string message, bool droppable, bool retained) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  net::post(impl_->loop, [impl = impl_.get(), shared, droppable, retained] {
    if (retained) impl->retained = shared;
    impl->send(shared, droppable);
  });
}

}  // namespace velmo::router
