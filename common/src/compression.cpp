/*
 * Renders a CompressionError as debug text: std::visit picks the form for the error kind held, and
 * free-text messages pass through the quoting helper, so line breaks in them appear as escapes.
 */
#include "common/compression.hpp"

#include <fmt/core.h>

namespace zov_geyser_common {
namespace {

// A text field of the debug form: in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

struct DebugForm {
  std::string operator()(const compression_error::CompressionFailed& e) const {
    return "CompressionFailed(" + quoted(e.message) + ")";
  }
  std::string operator()(const compression_error::TrainingFailed& e) const {
    return "TrainingFailed(" + quoted(e.message) + ")";
  }
  std::string operator()(const compression_error::SerializationError& e) const {
    return "SerializationError(" + quoted(e.message) + ")";
  }
  std::string operator()(const compression_error::DictionaryNotFound& e) const {
    return fmt::format("DictionaryNotFound({}, {})", to_string(e.dict_type), e.set_id);
  }
};

}  // namespace

// DebugForm needs an overload for each alternative; without one this call does not compile.
std::string debug_string(const CompressionError& e) { return std::visit(DebugForm{}, e); }

}  // namespace zov_geyser_common
