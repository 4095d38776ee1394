// The smallest useful subscriber: slots and account updates as JSON lines.
//   print_events 127.0.0.1:10800
#include <chrono>

#include <fmt/core.h>

#include "client/event_json.hpp"
#include "client/filter_options.hpp"
#include "client/subscriber.hpp"

int main(int argc, char** argv) {
  auto server = zov::client::parse_socket_address(argc > 1 ? argv[1] : "127.0.0.1:10800");
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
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
  for (;;) {
    auto event = (*sub)->next(std::chrono::seconds(1));
    if (!event) {
      if (event.error().kind == zov::client::SubscriberError::Kind::Closed) break;
      continue;  // a timeout, or one frame that could not be decoded
    }
    if (event->kind == zov::client::Event::Kind::Message)
      fmt::print("{}\n", zov::client::event_to_json_line(event->message));
  }
  return 0;
}
