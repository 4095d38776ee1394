#include "relay/nats_handles.hpp"

#include <fmt/format.h>

namespace zov::relay {

std::string nats_failure(std::string_view what, natsStatus status, jsErrCode js_error) {
  std::string text = fmt::format("{}: {}", what, natsStatus_GetText(status));
  if (js_error != 0) text += fmt::format(" (JetStream error {})", static_cast<int>(js_error));
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail && *detail && last == status) text += fmt::format(": {}", detail);
  return text;
}

std::expected<NatsOptionsPtr, std::string> connection_options(const std::string& urls, const std::string& name) {
  natsOptions* raw = nullptr;
  if (auto s = natsOptions_Create(&raw); s != NATS_OK) return std::unexpected(nats_failure("nats options", s));
  NatsOptionsPtr opts(raw);
  // natsOptions_SetURL takes a comma-separated list of URLs.
  natsStatus s = natsOptions_SetURL(opts.get(), urls.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), name.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), 250);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts.get(), 64 << 20);
  if (s != NATS_OK) return std::unexpected(nats_failure(fmt::format("nats options for {}", urls), s));
  return opts;
}

}  // namespace zov::relay
