// The smallest useful subscriber: slots and account updates as JSON lines,
// until the server closes the connection or Ctrl-C.
//   print_events [--address] 127.0.0.1:10800
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "client/event_json.hpp"
#include "client/filter_options.hpp"
#include "client/subscriber.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string_view address = "127.0.0.1:10800";
  int next_arg = 1;
  if (next_arg < argc && (std::string_view(argv[next_arg]) == "--address" || std::string_view(argv[next_arg]) == "-a"))
    ++next_arg;
  if (next_arg < argc) address = argv[next_arg++];
  if (next_arg != argc) {
    fmt::print(stderr, "usage: {} [--address] host:port\n", argv[0]);
    return 2;
  }
  auto server = zov::client::parse_socket_address(address);
  if (!server) {
    fmt::print(stderr, "invalid address {}: {}\n", address, server.error());
    return 2;
  }
  zov::client::SubscriberOptions options;
  options.server = *server;
  auto sub = zov::client::Subscriber::connect(options);
  if (!sub) {
    fmt::print(stderr, "{}\n", sub.error());
    return 1;
  }

  using namespace zov_geyser_common;
  if (auto sent = (*sub)->send_filters({{filter_kind::Slot{}}, {filter_kind::AccountsAll{}}}); !sent) {
    fmt::print(stderr, "{}\n", sent.error());
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop) {
    auto event = (*sub)->next(std::chrono::milliseconds(200));
    if (!event) {
      if (event.error().kind == zov::client::SubscriberError::Kind::Closed) {
        fmt::print(stderr, "{}\n", event.error().message);
        return 1;
      }
      continue;  // a timeout, or one frame that could not be decoded
    }
    if (event->kind == zov::client::Event::Kind::Message) {
      fmt::print("{}\n", zov::client::event_to_json_line(event->message));
      std::fflush(stdout);
    }
  }
  return 0;  // the subscriber's destructor closes the connection
}
