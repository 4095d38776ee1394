// The dictionary file: bounded loading of a regular file, and replacement by
// rename (see common/dictionary.hpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "common/dictionary.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_common {
namespace {

// Relies on the GNU strerror_r, which returns the text and may leave the buffer unused, so the
// returned pointer is what gets formatted.
std::string os_error_text(int error) {
  char buffer[256];
  const char* description = ::strerror_r(error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, error);
}

// Closes the descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; the error of close(2), if any.
  int close() {
    // Clearing fd keeps the destructor from closing the same number again, which by then could
    // belong to another open file.
    int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : errno;
  }
};

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

DictionaryFileError damaged(std::string reason) {
  return DictionaryFileError{DictionaryFileError::Kind::Damaged, std::move(reason)};
}

// At most kMaxDictionaryFileSize + 1 bytes of the regular file at `path`.
std::expected<std::vector<uint8_t>, DictionaryFileError> read_bounded(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    // Absence is reported with the default-constructed error and no reason text, not through
    // damaged().
    if (errno == ENOENT) return std::unexpected(DictionaryFileError{});
    return std::unexpected(damaged("cannot be opened: " + os_error_text(errno)));
  }
  struct stat info {};
  // Examines the open descriptor rather than the path, so the file checked is the one read even if
  // the path is replaced meanwhile.
  if (::fstat(file.fd, &info) != 0) return std::unexpected(damaged("cannot be examined: " + os_error_text(errno)));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(damaged(fmt::format("not a regular file ({})", file_kind(info.st_mode))));

  // One byte over the maximum is enough to tell an oversized file from one of exactly the maximum
  // size, without reading the rest.
  constexpr std::size_t kLimit = kMaxDictionaryFileSize + 1;
  std::vector<uint8_t> bytes(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), kLimit));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would pass for the end of the file. A file of 1000 bytes fills its buffer, gets up to 64 KiB
    // more room, and ends at the following read, which returns 0.
    if (filled == bytes.size()) {
      if (bytes.size() >= kLimit) break;
      bytes.resize(std::min(kLimit, bytes.size() + 64 * 1024));  // the file grew since fstat
    }
    ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(damaged("cannot be read: " + os_error_text(errno)));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the part of the buffer that no read filled, for example when the file shrank after
  // fstat.
  bytes.resize(filled);
  if (filled > kMaxDictionaryFileSize)
    return std::unexpected(damaged(fmt::format("larger than {} bytes, the most a dictionary file holds",
                                               kMaxDictionaryFileSize)));
  return bytes;
}

// Loops because write(2) may accept only part of the bytes; each round continues after those
// already written.
std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes `bytes` into a fresh temporary file in `folder`, synced and closed;
// its path. Nothing is left behind on failure.
std::expected<std::string, std::string> write_temporary(const std::filesystem::path& folder,
                                                        const std::filesystem::path& name,
                                                        std::span<const uint8_t> bytes) {
  // The temporary file sits in the target's folder, so the later rename stays within one file
  // system. mkostemp replaces the six X characters in place, after which the string holds the real
  // name.
  std::string temporary = (folder / ("." + name.string() + ".XXXXXX")).string();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(os_error_text(errno));
  // Takes the error by value, so the caller's errno is captured before unlink can overwrite it.
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error_text(error));
  };
  if (auto written = write_all(file.fd, bytes); !written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  // mkostemp creates the file with mode 0600; this lets other users read it, whatever the umask.
  if (::fchmod(file.fd, 0644) != 0) return fail(errno);
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(file.fd) != 0) return fail(errno);
  // Closes explicitly because the destructor would discard an error from close.
  if (int error = file.close(); error != 0) return fail(error);
  return temporary;
}

}  // namespace

std::expected<Dictionaries, DictionaryFileError> Dictionaries::load_from_file(const std::filesystem::path& path) {
  auto bytes = read_bounded(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto set = kelnor::codec::decode<Dictionaries>(*bytes);
  if (!set) return std::unexpected(damaged("does not decode: " + set.error().message));
  // Later ids count upward from a starting id, so a set id near the top of the range is refused
  // even though it decoded.
  if (set->id > kMaxLoadedDictionarySetId)
    return std::unexpected(damaged(fmt::format("set id {} leaves no room for the ids of later sets", set->id)));
  return std::move(*set);
}

// Replaces the file in one step: a reader of the path finds either the previous set or the
// complete new one, and a failure before the rename leaves the previous file untouched.
std::expected<void, std::string> Dictionaries::save_to_file(const std::filesystem::path& path) const {
  if (path.empty()) return std::unexpected(std::string("dictionary save path is empty"));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(os_error_text(ec.value()));
    }
  }
  // A bare file name such as "set.bin" has an empty parent path, which open(2) cannot take, so the
  // current directory stands in.
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
  auto temporary = write_temporary(folder, path.filename(), encode());
  if (!temporary) return std::unexpected(temporary.error());
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    int error = errno;
    ::unlink(temporary->c_str());
    return std::unexpected(os_error_text(error));
  }
  // The rename itself reaches the disk with the folder's entry.
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place here, so a failure to open or sync the folder does not fail
  // the save.
  if (directory.fd >= 0) ::fsync(directory.fd);
  return {};
}

}  // namespace zov_geyser_common
