#pragma once
// The node's Geyser plugin interface: the contract a node compiles against.
//
// The node loads the plugin library, calls `_create_plugin` once, owns the
// returned object (deletes it through the virtual destructor) and then calls the
// operations below. `on_load` and `on_unload` are called with exclusive access;
// the event operations may be called from several node threads at once. Every
// record passed in is only valid for the duration of the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace geyser {

// The error of every fallible plugin operation.
struct GeyserPluginError {
  enum class Kind : uint8_t {
    ConfigFileOpenError,  // detail: the I/O error
    ConfigFileReadError,  // detail: the reader's message
    Custom,               // detail: the plugin's own error text
  };
  Kind kind = Kind::Custom;
  std::string detail;

  static GeyserPluginError config_file_open(std::string io_error) {
    return {Kind::ConfigFileOpenError, std::move(io_error)};
  }
  static GeyserPluginError config_file_read(std::string msg) {
    return {Kind::ConfigFileReadError, std::move(msg)};
  }
  static GeyserPluginError custom(std::string text) { return {Kind::Custom, std::move(text)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::ConfigFileOpenError:
        return "Error opening config file. Error detail: (" + detail + ").";
      case Kind::ConfigFileReadError:
        return "Error reading config file. Error message: (" + detail + ")";
      case Kind::Custom:
        return "Plugin-defined custom error. Error message: (" + detail + ")";
    }
    return detail;
  }
  bool operator==(const GeyserPluginError&) const = default;
};

using Result = std::expected<void, GeyserPluginError>;

}  // namespace geyser
