// The dictionary file: any bytes decoded as a set, through the file loader and
// into the digested dictionaries the server compresses with. A set that
// decodes must encode and decode back to itself.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/dictionary.hpp"
#include "common/prepared_dictionaries.hpp"

namespace {

namespace common = zov_geyser_common;

const std::filesystem::path& file_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zov_fuzz_dictionaries_" + std::to_string(::getpid()) + ".bin");
  return path;
}

void write_file(std::span<const uint8_t> bytes) {
  int fd = ::open(file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) __builtin_trap();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto decoded = common::Dictionaries::decode(bytes);

  write_file(bytes);
  auto loaded = common::Dictionaries::load_from_file(file_path());
  const bool loadable = decoded.has_value() && decoded->get_id() <= common::kMaxLoadedDictionarySetId;
  if (size <= common::kMaxDictionaryFileSize && loaded.has_value() != loadable) __builtin_trap();
  if (!loaded && loaded.error().kind != common::DictionaryFileError::Kind::Damaged) __builtin_trap();
  if (!decoded) return 0;

  auto again = common::Dictionaries::decode(decoded->encode());
  if (!again || !(*again == *decoded)) __builtin_trap();
  // What a damaged but decodable file holds goes to zstd as dictionaries.
  const common::PreparedDictionaries prepared(std::move(*decoded));
  (void)prepared.get_id();
  return 0;
}
