#include "relay/nats_handles.hpp"

#include <algorithm>
#include <vector>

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

std::string printable_urls(std::string_view urls) {
  std::string out;
  for (std::size_t from = 0; from <= urls.size();) {
    const auto comma = std::min(urls.find(',', from), urls.size());
    std::string_view url = urls.substr(from, comma - from);
    const auto scheme = url.find("://");
    const auto authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto at = url.substr(0, url.find_first_of("/?#", authority)).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      const auto userinfo = url.substr(authority, at - authority);
      const auto colon = userinfo.find(':');
      out += url.substr(0, authority);
      if (colon != std::string_view::npos) out += userinfo.substr(0, colon + 1);
      out += "***";
      out += url.substr(at);
    } else {
      out += url;
    }
    if (comma < urls.size()) out += ',';
    from = comma + 1;
  }
  return out;
}

std::expected<NatsOptionsPtr, std::string> connection_options(const std::string& urls, const std::string& name) {
  natsOptions* raw = nullptr;
  if (auto s = natsOptions_Create(&raw); s != NATS_OK) return std::unexpected(nats_failure("nats options", s));
  NatsOptionsPtr opts(raw);
  std::vector<std::string> list;
  for (std::size_t from = 0; from <= urls.size();) {
    const auto comma = std::min(urls.find(',', from), urls.size());
    if (comma > from) list.push_back(urls.substr(from, comma - from));
    from = comma + 1;
  }
  if (list.empty()) return std::unexpected(std::string("no NATS server URL given"));
  std::vector<const char*> servers;
  for (const auto& u : list) servers.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(opts.get(), servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), name.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), 250);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts.get(), 64 << 20);
  if (s != NATS_OK) return std::unexpected(nats_failure(fmt::format("nats options for {}", printable_urls(urls)), s));
  return opts;
}

}  // namespace zov::relay
