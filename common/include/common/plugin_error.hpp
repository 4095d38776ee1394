#pragma once
// The system's own error kinds, carried inside the node's Custom error.

#include <cstdint>
#include <string_view>

namespace zov_geyser_common {

enum class QuicGeyserError : uint8_t {
  ErrorLoadingConfigFile = 0,
  ErrorConfiguringServer = 1,
  MessageChannelClosed = 2,
  UnsupportedVersion = 3,
};

// The debug form: the variant's name.
constexpr std::string_view debug_name(QuicGeyserError e) {
  switch (e) {
    case QuicGeyserError::ErrorLoadingConfigFile: return "ErrorLoadingConfigFile";
    case QuicGeyserError::ErrorConfiguringServer: return "ErrorConfiguringServer";
    case QuicGeyserError::MessageChannelClosed: return "MessageChannelClosed";
    case QuicGeyserError::UnsupportedVersion: return "UnsupportedVersion";
  }
  return "?";
}

// The display form, used in log lines and in the node's error text.
constexpr std::string_view to_string(QuicGeyserError e) {
  switch (e) {
    case QuicGeyserError::ErrorLoadingConfigFile: return "error loading the configuration file";
    case QuicGeyserError::ErrorConfiguringServer: return "error configuring the QUIC server";
    case QuicGeyserError::MessageChannelClosed: return "the event channel is closed";
    case QuicGeyserError::UnsupportedVersion: return "unsupported version";
  }
  return "?";
}

}  // namespace zov_geyser_common
