/*
 * Converts between bytes and base58 text by long multiplication over a growing list of digits.
 * Leading zeros add nothing to the number, so both directions set them aside first and restore
 * them one for one, a zero byte as '1' and back.
 */
#include <string>
#include <vector>

#include "sdk/pubkey.hpp"

namespace kelnor {
namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digit_of(char c) {
  for (int i = 0; i < 58; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}
}  // namespace

std::string base58_encode(const uint8_t* data, std::size_t n) {
  std::size_t zeros = 0;
  while (zeros < n && data[zeros] == 0) ++zeros;
  // Big-number conversion from base 256 to base 58, least significant digit first.
  std::vector<uint8_t> digits;
  // A byte needs about 1.37 base58 digits, so this is always enough: 45 for 32 bytes.
  digits.reserve(n * 138 / 100 + 1);
  for (std::size_t i = zeros; i < n; ++i) {
    uint32_t carry = data[i];
    // Multiplies the number so far by 256 and adds the byte: 01 00 ends as the digits 4 and 24,
    // the text 5R.
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

// Empty text decodes to an empty string; a character outside the alphabet gives nullopt. The
// length is not limited here.
std::optional<std::string> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    int d = digit_of(text[i]);
    if (d < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(d);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

}  // namespace kelnor
