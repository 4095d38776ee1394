#pragma once
// The record encoding: the one binary encoding of every structured value that
// leaves the process (and of the one that comes in, a subscriber's filters).
//
// Every value is encoded by its type alone: fixed-width little-endian integers,
// one marker byte for optionals, a u64 count before lists, sets and strings, a
// u32 variant index before an enumeration's payload, the fields of a record back
// to back in declaration order, and the ShortU16 count before a short vector.
//
// A type takes part in the encoding through one of:
//   * a built-in rule below (integers, bool, byte arrays, optional, vector,
//     string, unordered_set, tuple, variant);
//   * `codec_fields(const T*)`, found by argument-dependent lookup, returning a
//     tuple of member pointers (or `short_vec(&T::member)` for short vectors);
//   * `codec_variant_count(const E*)` for an enum encoded as a u32 index;
//   * a specialisation of `kelnor::codec::Codec<T>` for anything else.
//
// Encoding fails only for a short vector of more than 65535 elements. Decoding
// never reserves memory on the strength of a count alone, and ignores the bytes
// that follow the decoded value. All functions are pure and thread-safe.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace kelnor::codec {

struct EncodeError {
  std::string message;
  bool operator==(const EncodeError&) const = default;
};

struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

inline constexpr std::size_t kMaxShortVecLen = 65535;
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;
inline constexpr const char* kShortVecTooLong = "length larger than u16";

// ---- sinks -----------------------------------------------------------------

// Counts the bytes an encoding would produce.
class SizeSink {
 public:
  void put(const void*, std::size_t n) { size_ += n; }
  void put_byte(uint8_t) { ++size_; }
  void fail(const char* message) {
    if (!error_) error_ = message;
  }
  bool failed() const { return error_ != nullptr; }
  const char* error() const { return error_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  const char* error_ = nullptr;
};

// Appends to a byte vector (whose capacity the caller normally reserved).
class VectorSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  void put(const void* p, std::size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void put_byte(uint8_t b) { out_.push_back(b); }
  void fail(const char* message) {
    if (!error_) error_ = message;
  }
  bool failed() const { return error_ != nullptr; }
  const char* error() const { return error_; }

 private:
  std::vector<uint8_t>& out_;
  const char* error_ = nullptr;
};

// Writes into a span that a `SizeSink` pass sized; writing past its end fails.
class SpanSink {
 public:
  explicit SpanSink(std::span<uint8_t> out) : p_(out.data()), end_(out.data() + out.size()) {}
  void put(const void* p, std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) return fail("span too short");
    if (n > 0) std::memcpy(p_, p, n);
    p_ += n;
  }
  void put_byte(uint8_t b) { put(&b, 1); }
  void fail(const char* message) {
    if (!error_) error_ = message;
  }
  bool failed() const { return error_ != nullptr; }
  const char* error() const { return error_; }
  // Bytes of the span not written.
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  uint8_t* p_;
  uint8_t* end_;
  const char* error_ = nullptr;
};

// Reads from a byte range; the first error sticks.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t consumed_from(const uint8_t* start) const { return static_cast<std::size_t>(p_ - start); }
  const uint8_t* position() const { return p_; }

  bool take(void* dst, std::size_t n) {
    if (remaining() < n) return fail_end();
    std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }
  // Borrows n bytes in place; nullptr (and an error) when fewer remain.
  const uint8_t* borrow(std::size_t n) {
    if (remaining() < n) {
      fail_end();
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }
  bool fail(std::string message) {
    if (!error_) error_ = DecodeError{std::move(message)};
    return false;
  }
  bool fail_end() { return fail("unexpected end of input"); }
  const std::optional<DecodeError>& error() const { return error_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  std::optional<DecodeError> error_;
};

// The decoder's two standard message forms.
std::string invalid_length(std::size_t n, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_variant_index(uint64_t index, std::size_t count);
std::string integer_text(uint64_t v);  // "integer `v`"

// ---- the trait -------------------------------------------------------------

template <class T, class = void>
struct Codec;  // encode(Sink&, const T&); bool decode(Reader&, T&)

template <class T, class S>
void encode_value(S& sink, const T& v) {
  Codec<T>::encode(sink, v);
}
template <class T>
bool decode_value(Reader& r, T& out) {
  return Codec<T>::decode(r, out);
}

// ---- integers and bool -----------------------------------------------------

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  template <class S>
  static void encode(S& s, T v) {
    static_assert(std::endian::native == std::endian::little);
    s.put(&v, sizeof v);
  }
  static bool decode(Reader& r, T& out) { return r.take(&out, sizeof out); }
};

template <>
struct Codec<bool> {
  template <class S>
  static void encode(S& s, bool v) {
    s.put_byte(v ? 1 : 0);
  }
  static bool decode(Reader& r, bool& out) {
    uint8_t b = 0;
    if (!r.take(&b, 1)) return false;
    if (b > 1) return r.fail(invalid_value(integer_text(b), "a boolean"));
    out = b == 1;
    return true;
  }
};

// ---- enums encoded as a u32 variant index ----------------------------------

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  template <class S>
  static void encode(S& s, E v) {
    Codec<uint32_t>::encode(s, static_cast<uint32_t>(v));
  }
  static bool decode(Reader& r, E& out) {
    uint32_t i = 0;
    if (!Codec<uint32_t>::decode(r, i)) return false;
    constexpr std::size_t count = codec_variant_count(static_cast<const E*>(nullptr));
    if (i >= count) return r.fail(invalid_variant_index(i, count));
    out = static_cast<E>(i);
    return true;
  }
};

// ---- fixed byte arrays -----------------------------------------------------

template <std::size_t N>
struct Codec<std::array<uint8_t, N>> {
  template <class S>
  static void encode(S& s, const std::array<uint8_t, N>& v) {
    s.put(v.data(), N);
  }
  static bool decode(Reader& r, std::array<uint8_t, N>& out) { return r.take(out.data(), N); }
};

// ---- optional --------------------------------------------------------------

bool decode_option_marker(Reader& r, bool& present);

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static void encode(S& s, const std::optional<T>& v) {
    s.put_byte(v ? 1 : 0);
    if (v) encode_value(s, *v);
  }
  static bool decode(Reader& r, std::optional<T>& out) {
    bool present;
    if (!decode_option_marker(r, present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return decode_value(r, *out);
  }
};

// ---- sequences -------------------------------------------------------------

// How many elements to reserve ahead of what has actually decoded.
template <class T>
std::size_t bounded_reserve(uint64_t count) {
  constexpr std::size_t per = sizeof(T) == 0 ? 1 : sizeof(T);
  constexpr std::size_t cap = kMaxReserveBytes / per;
  return static_cast<std::size_t>(count < cap ? count : cap);
}

template <class Container, class S>
void encode_elements(S& s, const Container& c) {
  using E = typename Container::value_type;
  if constexpr (std::is_same_v<E, uint8_t>) {
    s.put(c.data(), c.size());
  } else {
    for (const auto& e : c) encode_value(s, e);
  }
}

// Whether a container decoded into holds so much more room than its `size`
// elements need that it should let the room go: a value decoded into one
// that held a larger one keeps at most a quarter more (and a little).
inline bool holds_excess_room(std::size_t capacity, std::size_t size, std::size_t element_bytes) {
  return capacity > size + size / 4 + 64 / element_bytes;
}

template <class E>
bool decode_elements(Reader& r, uint64_t count, std::vector<E>& out) {
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (count > r.remaining()) return r.fail_end();
    const uint8_t* p = r.borrow(static_cast<std::size_t>(count));
    if (holds_excess_room(out.capacity(), static_cast<std::size_t>(count), 1)) {
      std::vector<uint8_t> fitted(p, p + count);
      out.swap(fitted);
    } else {
      out.assign(p, p + count);
    }
    return true;
  } else {
    // The elements `out` already holds are decoded into, keeping the heap
    // they hold (see `decode_into`).
    const std::size_t reused = count < out.size() ? static_cast<std::size_t>(count) : out.size();
    out.resize(reused);
    for (std::size_t i = 0; i < reused; ++i)
      if (!decode_value(r, out[i])) return false;
    if (count > reused) out.reserve(bounded_reserve<E>(count));
    for (uint64_t i = reused; i < count; ++i) {
      E e{};
      if (!decode_value(r, e)) return false;
      out.push_back(std::move(e));
    }
    if (holds_excess_room(out.capacity(), out.size(), sizeof(E))) out.shrink_to_fit();
    return true;
  }
}

template <class T, class A>
struct Codec<std::vector<T, A>> {
  template <class S>
  static void encode(S& s, const std::vector<T, A>& v) {
    Codec<uint64_t>::encode(s, static_cast<uint64_t>(v.size()));
    encode_elements(s, v);
  }
  static bool decode(Reader& r, std::vector<T, A>& out) {
    uint64_t n = 0;
    return Codec<uint64_t>::decode(r, n) && decode_elements(r, n, out);
  }
};

bool is_valid_utf8(std::span<const uint8_t> bytes);

template <>
struct Codec<std::string> {
  template <class S>
  static void encode(S& s, const std::string& v) {
    Codec<uint64_t>::encode(s, static_cast<uint64_t>(v.size()));
    s.put(v.data(), v.size());
  }
  static bool decode(Reader& r, std::string& out);
};

template <class T, class H, class Eq, class A>
struct Codec<std::unordered_set<T, H, Eq, A>> {
  template <class S>
  static void encode(S& s, const std::unordered_set<T, H, Eq, A>& v) {
    Codec<uint64_t>::encode(s, static_cast<uint64_t>(v.size()));
    for (const auto& e : v) encode_value(s, e);
  }
  static bool decode(Reader& r, std::unordered_set<T, H, Eq, A>& out) {
    uint64_t n = 0;
    if (!Codec<uint64_t>::decode(r, n)) return false;
    out.clear();
    out.reserve(bounded_reserve<T>(n));
    for (uint64_t i = 0; i < n; ++i) {
      T e{};
      if (!decode_value(r, e)) return false;
      out.insert(std::move(e));
    }
    return true;
  }
};

// ---- ShortU16 and short vectors --------------------------------------------

struct VisitStatus {
  enum class Kind : uint8_t { Done, More };
  Kind kind;
  uint16_t value;
  bool operator==(const VisitStatus&) const = default;
};

struct VisitError {
  enum class Kind : uint8_t { TooLong, TooShort, Overflow, Alias, ByteThreeContinues };
  Kind kind;
  uint64_t detail = 0;  // TooLong/TooShort: a byte count; Overflow: the value
  bool operator==(const VisitError&) const = default;
  std::string message() const;
};

// Reads one byte of a ShortU16 (`nth_byte` counts from 0).
std::expected<VisitStatus, VisitError> visit_byte(uint8_t byte, uint16_t value_so_far, std::size_t nth_byte);

template <class S>
void encode_short_u16(S& s, uint16_t n) {
  uint32_t v = n;
  while (v >= 0x80) {
    s.put_byte(static_cast<uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.put_byte(static_cast<uint8_t>(v));
}

bool decode_short_u16(Reader& r, uint16_t& out);

// A field encoded as a short vector: `short_vec(&Record::member)`.
template <class M>
struct ShortVecField {
  M member;
};
template <class M>
constexpr ShortVecField<M> short_vec(M member) {
  return {member};
}

template <class V, class S>
void encode_short_vec(S& s, const V& v) {
  if (v.size() > kMaxShortVecLen) {
    s.fail(kShortVecTooLong);
    return;
  }
  encode_short_u16(s, static_cast<uint16_t>(v.size()));
  encode_elements(s, v);
}

template <class E>
bool decode_short_vec(Reader& r, std::vector<E>& out) {
  uint16_t n = 0;
  return decode_short_u16(r, n) && decode_elements(r, n, out);
}

// ---- records, tuples and variants ------------------------------------------

template <class T>
concept Record = requires { codec_fields(static_cast<const T*>(nullptr)); };

template <class T, class F, class S>
void encode_field(S& s, const T& v, F field) {
  if constexpr (requires { field.member; }) {
    encode_short_vec(s, v.*(field.member));
  } else {
    encode_value(s, v.*field);
  }
}

template <class T, class F>
bool decode_field(Reader& r, T& v, F field) {
  if constexpr (requires { field.member; }) {
    return decode_short_vec(r, v.*(field.member));
  } else {
    return decode_value(r, v.*field);
  }
}

template <Record T>
struct Codec<T> {
  template <class S>
  static void encode(S& s, const T& v) {
    std::apply([&](auto... f) { (encode_field(s, v, f), ...); },
               codec_fields(static_cast<const T*>(nullptr)));
  }
  static bool decode(Reader& r, T& v) {
    return std::apply([&](auto... f) { return (decode_field(r, v, f) && ...); },
                      codec_fields(static_cast<const T*>(nullptr)));
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  template <class S>
  static void encode(S& s, const std::tuple<Ts...>& v) {
    std::apply([&](const auto&... e) { (encode_value(s, e), ...); }, v);
  }
  static bool decode(Reader& r, std::tuple<Ts...>& v) {
    return std::apply([&](auto&... e) { return (decode_value(r, e) && ...); }, v);
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  template <class S>
  static void encode(S& s, const V& v) {
    Codec<uint32_t>::encode(s, static_cast<uint32_t>(v.index()));
    std::visit([&](const auto& alt) { encode_value(s, alt); }, v);
  }
  static bool decode(Reader& r, V& out) {
    uint32_t i = 0;
    if (!Codec<uint32_t>::decode(r, i)) return false;
    if (i >= sizeof...(Ts)) return r.fail(invalid_variant_index(i, sizeof...(Ts)));
    return decode_alternative(r, out, i, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static bool decode_alternative(Reader& r, V& out, uint32_t i, std::index_sequence<I...>) {
    bool ok = false;
    (void)((I == i ? (ok = decode_as<I>(r, out), true) : false) || ...);
    return ok;
  }
  template <std::size_t I>
  static bool decode_as(Reader& r, V& out) {
    if (out.index() != I) out.template emplace<I>();
    return decode_value(r, *std::get_if<I>(&out));
  }
};

// ---- entry points ----------------------------------------------------------

// Appends the encoding of `v` to `out`.
template <class T>
std::expected<void, EncodeError> encode(const T& v, std::vector<uint8_t>& out) {
  VectorSink sink(out);
  encode_value(sink, v);
  if (sink.failed()) return std::unexpected(EncodeError{sink.error()});
  return {};
}

// The exact number of bytes `encode` produces, computed without writing.
template <class T>
std::expected<std::size_t, EncodeError> encoded_size(const T& v) {
  SizeSink sink;
  encode_value(sink, v);
  if (sink.failed()) return std::unexpected(EncodeError{sink.error()});
  return sink.size();
}

// Encodes into a new buffer, allocated once with the exact size plus `headroom`
// bytes reserved in front (filled with zeros), e.g. for a frame header.
template <class T>
std::expected<std::vector<uint8_t>, EncodeError> encode_to_vec(const T& v, std::size_t headroom = 0) {
  auto size = encoded_size(v);
  if (!size) return std::unexpected(size.error());
  std::vector<uint8_t> out;
  out.reserve(headroom + *size);
  out.resize(headroom);
  VectorSink sink(out);
  encode_value(sink, v);
  return out;
}

// Decodes one value from the front of `in` into `out`, which then holds
// exactly what `decode` would return; the heap `out` already holds (the
// capacity of its vectors and strings, its optionals and alternatives) is
// written into rather than freed and allocated again, but for room well
// beyond what the new value needs (`holds_excess_room`). On failure `out`
// holds a part of the value.
template <class T>
std::expected<void, DecodeError> decode_into(std::span<const uint8_t> in, T& out, std::size_t* consumed = nullptr) {
  Reader r(in);
  if (!decode_value(r, out)) return std::unexpected(*r.error());
  if (consumed) *consumed = r.consumed_from(in.data());
  return {};
}

// Decodes one value from the front of `in`; the bytes after it are ignored.
template <class T>
std::expected<T, DecodeError> decode(std::span<const uint8_t> in, std::size_t* consumed = nullptr) {
  T v{};
  if (auto decoded = decode_into(in, v, consumed); !decoded) return std::unexpected(std::move(decoded.error()));
  return v;
}

}  // namespace kelnor::codec
