#include "common/dictionary.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

std::string os_error_text(int error) {
  char buffer[256];
  const char* description = ::strerror_r(error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, error);
}

uint64_t seconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Reads the whole regular file at `path`; nothing on any failure.
std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

CompressionDictionary CompressionDictionary::create(uint64_t id, DictionaryType dict_type,
                                                    std::vector<uint8_t> data) {
  return CompressionDictionary{id, dict_type, std::move(data), seconds_since_epoch()};
}

Dictionaries Dictionaries::create(uint64_t id) {
  Dictionaries set;
  set.id = id;
  set.dictionaries.resize(kDictionaryTypeCount);
  return set;
}

void Dictionaries::insert(DictionaryType dict_type, CompressionDictionary dict) {
  std::size_t slot = index_of(dict_type);
  if (dictionaries.size() <= slot) dictionaries.resize(slot + 1);
  dictionaries[slot] = std::move(dict);
}

const CompressionDictionary* Dictionaries::get(DictionaryType dict_type) const {
  std::size_t slot = index_of(dict_type);
  if (slot >= dictionaries.size() || !dictionaries[slot]) return nullptr;
  return &*dictionaries[slot];
}

std::vector<uint8_t> Dictionaries::encode() const {
  // A set holds no short vector, the only thing the encoding can refuse.
  return *kelnor::codec::encode_to_vec(*this);
}

std::optional<Dictionaries> Dictionaries::decode(std::span<const uint8_t> bytes) {
  auto set = kelnor::codec::decode<Dictionaries>(bytes);
  if (!set) return std::nullopt;
  return std::move(*set);
}

std::optional<Dictionaries> Dictionaries::load_from_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

std::expected<void, std::string> Dictionaries::save_to_file(const std::filesystem::path& path) const {
  if (path.empty()) return std::unexpected(std::string("dictionary save path is empty"));
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(os_error_text(ec.value()));
    }
  }
  return write_file(path, encode());
}

}  // namespace zov_geyser_common
