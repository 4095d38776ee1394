#include "metrics/metrics_endpoint.hpp"

#include <pthread.h>

#include <array>
#include <csignal>
#include <exception>
#include <list>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "logger/log.hpp"
#include "logger/repeat_limiter.hpp"

namespace zov::metrics {
namespace {

constexpr const char* kTarget = "zov_geyser::metrics_endpoint";
constexpr std::string_view kEndOfHeaders = "\r\n\r\n";
// What is read and dropped after the response, so that the close does not
// reset the connection before the client has read the response.
constexpr std::size_t kMaxDrainedBytes = 64 * 1024;
// The pause after a failed accept (out of descriptors, say) before the next.
constexpr std::chrono::milliseconds kAcceptRetry{100};

constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Response {
  std::string_view status;
  std::string body;
  std::string_view type = kPlainText;
};

std::string scrape(const Metrics& metrics) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& collectable : metrics.collectables()) {
    auto collected = collectable->Collect();
    families.insert(families.end(), std::make_move_iterator(collected.begin()),
                    std::make_move_iterator(collected.end()));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

// `GET /metrics` (and below it, with any query) is served; nothing else is.
Response answer(std::string_view request, const Metrics& metrics) {
  const std::string_view line = request.substr(0, request.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space == std::string_view::npos ? line.size() : first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      line.substr(second_space + 1).substr(0, 5) != "HTTP/")
    return Response{"400 Bad Request", "Bad Request\n"};
  const std::string_view method = line.substr(0, first_space);
  std::string_view path = line.substr(first_space + 1, second_space - first_space - 1);
  path = path.substr(0, path.find('?'));
  constexpr std::string_view kPath = "/metrics";
  const bool metrics_path =
      path.substr(0, kPath.size()) == kPath && (path.size() == kPath.size() || path[kPath.size()] == '/');
  if (method != "GET" || !metrics_path) return Response{"404 Not Found", "Not Found\n"};
  return Response{"200 OK", scrape(metrics), kTextFormat};
}

struct Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  void close() {
    asio::error_code ignored;
    socket.close(ignored);
    deadline.cancel();
  }

  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool listed = true;  // in the server's list of open connections
};

}  // namespace

// Everything runs on the one thread of `io_`: no locks.
class MetricsEndpoint::Server {
 public:
  explicit Server(Metrics metrics) : metrics_(std::move(metrics)) {}

  ~Server() {
    if (thread_.joinable()) {
      asio::post(io_, [this] { stop(); });
      thread_.join();
    }
  }

  std::expected<uint16_t, std::string> listen(const asio::ip::tcp::endpoint& address) {
    asio::error_code ec;
    if (!ec) acceptor_.open(address.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(address, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    const uint16_t port = acceptor_.local_endpoint(ec).port();
    if (ec) return std::unexpected(ec.message());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      // Named like the plugin's other threads, so that an operator (and the
      // benchmarks) can tell them apart from the node's.
      pthread_setname_np(pthread_self(), "zov-geyser-met");
      run();
    });
    return port;
  }

 private:
  // A failure inside one response (out of memory, say) costs that response,
  // not the endpoint nor the process.
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        static logger::RepeatLimiter limiter;
        ZOV_LOG_ERROR_LIMITED(limiter, kTarget, "metrics endpoint failed: {}", e.what());
      }
    }
  }

  void stop() {
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (auto& connection : open_) {
      connection->listed = false;
      connection->close();
    }
    open_.clear();
  }

  asio::awaitable<void> accept_loop() {
    while (!stopping_) {
      asio::error_code ec;
      auto accepting = asio::redirect_error(asio::use_awaitable, ec);
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(accepting);
      if (stopping_) break;
      if (ec) {
        // Out of descriptors, say: try again a little later rather than at once.
        static logger::RepeatLimiter limiter;
        ZOV_LOG_WARN_LIMITED(limiter, kTarget, "metrics endpoint cannot accept a connection: {}", ec.message());
        retry_.expires_after(kAcceptRetry);
        asio::error_code waited;
        auto waiting = asio::redirect_error(asio::use_awaitable, waited);
        co_await retry_.async_wait(waiting);
        continue;
      }
      if (open_.size() >= kMaxConnections) {
        static logger::RepeatLimiter limiter;
        ZOV_LOG_WARN_LIMITED(limiter, kTarget, "metrics endpoint closed its oldest connection: {} open, as many as allowed",
                             open_.size());
        open_.front()->listed = false;
        open_.front()->close();
        open_.pop_front();
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      open_.push_back(connection);
      auto place = std::prev(open_.end());
      asio::co_spawn(io_, serve(connection, place), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection,
                              std::list<std::shared_ptr<Connection>>::iterator place) {
    connection->deadline.expires_after(kRequestTimeout);
    connection->deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](const asio::error_code& ec) {
      if (ec) return;
      if (auto expired = weak.lock()) {
        asio::error_code ignored;
        expired->socket.close(ignored);
      }
    });
    try {
      co_await respond(*connection);
    } catch (const std::exception& e) {
      static logger::RepeatLimiter limiter;
      ZOV_LOG_ERROR_LIMITED(limiter, kTarget, "metrics endpoint failed to answer a request: {}", e.what());
    }
    if (connection->listed) {
      connection->listed = false;
      open_.erase(place);
    }
    connection->close();
  }

  asio::awaitable<void> respond(Connection& connection) {
    std::string request;
    auto headers = asio::dynamic_buffer(request, kMaxRequestBytes);
    asio::error_code read_error;
    auto reading = asio::redirect_error(asio::use_awaitable, read_error);
    const std::size_t header_bytes = co_await asio::async_read_until(connection.socket, headers, kEndOfHeaders, reading);
    Response response;
    if (read_error == asio::error::not_found) {
      response = Response{"431 Request Header Fields Too Large", "Request Header Fields Too Large\n"};
    } else if (read_error) {
      co_return;
    } else {
      response = answer(std::string_view(request).substr(0, header_bytes), metrics_);
    }
    const std::string head = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", response.status,
        response.type, response.body.size());
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(response.body)};
    asio::error_code write_error;
    auto writing = asio::redirect_error(asio::use_awaitable, write_error);
    co_await asio::async_write(connection.socket, out, writing);
    if (write_error) co_return;
    // What the client sent beyond the headers (a body, say) is not read as a
    // request; it is drained, up to a bound and within the deadline, so that
    // the close ends the connection cleanly instead of resetting it.
    asio::error_code ignored;
    connection.socket.shutdown(asio::socket_base::shutdown_send, ignored);
    std::array<char, 4096> sink;
    const asio::mutable_buffer into = asio::buffer(sink);
    asio::error_code drain_error;
    auto draining = asio::redirect_error(asio::use_awaitable, drain_error);
    for (std::size_t drained = 0; !drain_error && drained < kMaxDrainedBytes;)
      drained += co_await connection.socket.async_read_some(into, draining);
  }

  Metrics metrics_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  std::list<std::shared_ptr<Connection>> open_;  // oldest first
  bool stopping_ = false;
  std::thread thread_;
};

std::string to_string(const asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::expected<std::unique_ptr<MetricsEndpoint>, std::string> MetricsEndpoint::start(
    const asio::ip::tcp::endpoint& address, Metrics metrics) {
  const std::string where = to_string(address);
  if (!metrics.enabled()) return std::unexpected(fmt::format("no metrics to serve on {}", where));
  if (address.address().is_v6())
    return std::unexpected(fmt::format("cannot serve metrics on {}: IPv4 addresses only", where));
  auto server = std::make_unique<Server>(std::move(metrics));
  auto port = server->listen(address);
  if (!port) return std::unexpected(fmt::format("cannot serve metrics on {}: {}", where, port.error()));
  // Once the endpoint runs, the process ignores SIGPIPE, as network servers
  // (and most nodes) do and as operators were told: a write to a closed pipe
  // or socket anywhere in the process fails with EPIPE instead of ending it.
  std::signal(SIGPIPE, SIG_IGN);
  auto endpoint = std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(server)));
  endpoint->port_ = *port;
  return endpoint;
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Server> server) : server_(std::move(server)), port_(0) {}

// The server's destructor closes the acceptor and every connection on the
// endpoint's thread, whose run then ends, and joins it.
MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace zov::metrics
