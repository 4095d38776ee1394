/*
 * Provides the non-template parts of the codec: error texts, option markers, strings and the short
 * vector length. The decode functions take bytes from a shared Reader, return false at the first
 * failure and leave the reason in the Reader. A short vector length goes through decode_short_u16,
 * which feeds one byte at a time to visit_byte, carries the partial value along and turns a
 * VisitError into text.
 */
#include "sdk/codec.hpp"

#include <fmt/format.h>

namespace kelnor::codec {

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string integer_text(uint64_t v) { return fmt::format("integer `{}`", v); }

std::string invalid_variant_index(uint64_t index, std::size_t count) {
  return invalid_value(integer_text(index), fmt::format("variant index 0 <= i < {}", count));
}

bool decode_option_marker(Reader& r, bool& present) {
  uint8_t b = 0;
  if (!r.take(&b, 1)) return false;
  if (b > 1) return r.fail(invalid_value(integer_text(b), "an option marker 0 or 1"));
  present = b == 1;
  return true;
}

// Builds the code point of each sequence and then checks its value, since the bit patterns of the
// bytes alone admit overlong forms, surrogates and values past U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      uint8_t cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point by sequence length; entries 0 and 1 are never looked up. C0 80 has
    // length 2 and value 0, below 0x80, so it is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool Codec<std::string>::decode(Reader& r, std::string& out) {
  uint64_t n = 0;
  if (!Codec<uint64_t>::decode(r, n)) return false;
  // Checked before the borrow and the copy, so a forged count allocates nothing for the text.
  if (n > r.remaining()) return r.fail_end();
  const uint8_t* p = r.borrow(static_cast<std::size_t>(n));
  std::span<const uint8_t> bytes(p, static_cast<std::size_t>(n));
  if (!is_valid_utf8(bytes)) return r.fail("invalid value: invalid utf-8 sequence, expected a string");
  out.assign(reinterpret_cast<const char*>(p), bytes.size());
  // assign keeps the buffer of a reused string, so one long text could otherwise hold on to its
  // memory.
  if (holds_excess_room(out.capacity(), out.size(), 1)) out.shrink_to_fit();
  return true;
}

std::string VisitError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return invalid_length(detail, "three or fewer bytes");
    case Kind::TooShort:
      return invalid_length(detail, "more bytes");
    case Kind::Overflow:
      return invalid_value(integer_text(detail), "a value in the range [0, 65535]");
    case Kind::Alias:
      return invalid_value("alias encoding", "strict form encoding");
    case Kind::ByteThreeContinues:
      return invalid_value("continue signal on byte-three", "a terminal signal on or before byte-three");
  }
  return "invalid short vector length";
}

std::expected<VisitStatus, VisitError> visit_byte(uint8_t byte, uint16_t value_so_far, std::size_t nth_byte) {
  // A zero byte after the first adds nothing: 80 00 would be a second spelling of 0, which is 00.
  if (byte == 0 && nth_byte != 0) return std::unexpected(VisitError{VisitError::Kind::Alias});
  if (nth_byte >= 3) return std::unexpected(VisitError{VisitError::Kind::TooLong, nth_byte + 1});
  if (nth_byte == 2 && (byte & 0x80)) return std::unexpected(VisitError{VisitError::Kind::ByteThreeContinues});
  // Each byte adds seven bits, low ones first: FF FF 03 is 127 + 16256 + 49152 = 65535, while 80
  // 80 04 reaches 65536. The sum is kept in 32 bits so that the excess is seen.
  uint32_t v = value_so_far | (static_cast<uint32_t>(byte & 0x7f) << (7 * nth_byte));
  if (v > 0xffff) return std::unexpected(VisitError{VisitError::Kind::Overflow, v});
  auto kind = (byte & 0x80) ? VisitStatus::Kind::More : VisitStatus::Kind::Done;
  return VisitStatus{kind, static_cast<uint16_t>(v)};
}

bool decode_short_u16(Reader& r, uint16_t& out) {
  uint16_t value = 0;
  for (std::size_t nth = 0; nth < 3; ++nth) {
    uint8_t b = 0;
    if (!r.take(&b, 1)) return false;
    auto st = visit_byte(b, value, nth);
    if (!st) return r.fail(st.error().message());
    value = st->value;
    if (st->kind == VisitStatus::Kind::Done) {
      out = value;
      return true;
    }
  }
  // Unreachable: the third byte is always terminal or an error.
  return r.fail(VisitError{VisitError::Kind::TooShort, 3}.message());
}

}  // namespace kelnor::codec
