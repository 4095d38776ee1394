#pragma once
// One trained zstd dictionary, and a numbered set of them: the set that
// payloads are compressed with, that subscribers receive in a
// `DictionaryUpdate`, and that is kept in the dictionary file across restarts.
//
// A set is a plain value that owns its dictionaries; copying it copies every
// dictionary's bytes. It is written in the record encoding:
//   u64 id, u64 slot count, then per slot a presence byte (0x00 empty,
//   0x01 followed by the dictionary: u64 id, u32 type, u64 length, the bytes,
//   u64 created_at).
// Every set this system makes has exactly five slots, slot N holding the
// dictionary of the category numbered N. A decoded set may have any number of
// slots: missing slots count as empty, slots past the fifth are never read.
//
// The dictionary file holds one encoded set. It is replaced whole: a save
// writes a temporary file in the same folder, syncs it and renames it over the
// old one, so a crash leaves either the old set or the new one. A load reads
// only a regular file, and no more than the largest file a set of this system
// can be (`kMaxDictionaryFileSize`), so a device or a FIFO named by mistake
// neither blocks nor fills the memory.
//
// Threading: no shared state; the file functions do blocking I/O.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/dictionary_type.hpp"

namespace zov_geyser_common {

// The largest dictionary the trainer makes, and the smallest one zstd's
// trainer can write (ZDICT_DICTSIZE_MIN).
inline constexpr std::size_t kMaxDictionarySize = 65536;
inline constexpr std::size_t kMinDictionarySize = 256;
// The encoding of a five-slot set whose every dictionary has the largest size:
// id and slot count, then per slot the presence byte, id, type, length, bytes
// and created_at.
inline constexpr std::size_t kMaxDictionaryFileSize = 8 + 8 + 5 * (1 + 8 + 4 + 8 + kMaxDictionarySize + 8);

// The largest set id a dictionary file may hold: the trainer numbers its sets
// after the loaded one, and above this it could run out of ids and reuse them.
inline constexpr uint64_t kMaxLoadedDictionarySetId = (uint64_t{1} << 63) - 1;

// Why no set came from the dictionary file.
struct DictionaryFileError {
  enum class Kind : uint8_t {
    Missing,  // no file at the path
    Damaged,  // a file that cannot be used; `reason` says why
  };
  Kind kind = Kind::Missing;
  std::string reason;  // for Damaged, e.g. "not a regular file (a FIFO)"
  bool operator==(const DictionaryFileError&) const = default;
};

struct CompressionDictionary {
  uint64_t id = 0;
  DictionaryType dict_type = DictionaryType::TransactionMessage;
  std::vector<uint8_t> data;  // as zstd's trainer produced it
  uint64_t created_at = 0;    // seconds since the Unix epoch; 0 if the clock is before it

  // Takes `data` over and stamps `created_at` with the current time.
  static CompressionDictionary create(uint64_t id, DictionaryType dict_type, std::vector<uint8_t> data);

  bool operator==(const CompressionDictionary&) const = default;
};

struct Dictionaries {
  uint64_t id = 0;  // the number a `ZstdDictionary` payload names
  std::vector<std::optional<CompressionDictionary>> dictionaries;

  // A set with this id and five empty slots.
  static Dictionaries create(uint64_t id);

  uint64_t get_id() const { return id; }

  // Puts `dict` into the slot of `dict_type`, replacing what was there. For
  // sets made by `create`; a shorter decoded set is grown to reach the slot.
  void insert(DictionaryType dict_type, CompressionDictionary dict);

  // The dictionary in the slot of `dict_type`; nullptr when the slot is empty
  // or does not exist. Valid until the set is changed or destroyed.
  const CompressionDictionary* get(DictionaryType dict_type) const;

  // The record encoding of the set.
  std::vector<uint8_t> encode() const;

  // Decodes one set from the front of `bytes`; the bytes after it are
  // ignored. Nothing when the bytes end early, a presence byte is not 0 or 1,
  // or a dictionary type is above 4.
  static std::optional<Dictionaries> decode(std::span<const uint8_t> bytes);

  // The set stored at `path`. Missing when nothing is there; Damaged with the
  // reason when the path is not a regular file, cannot be read, is larger
  // than kMaxDictionaryFileSize, does not decode, or holds a set id above
  // kMaxLoadedDictionarySetId.
  static std::expected<Dictionaries, DictionaryFileError> load_from_file(const std::filesystem::path& path);

  // Replaces the file at `path` with the encoding (mode 0644), creating
  // missing parent folders first: a temporary file beside it, written,
  // fsync'ed and renamed over `path`, then the folder synced. On failure the
  // old file is untouched and the temporary file removed. Errors: "dictionary
  // save path is empty", or the operating system's message ("... (os error N)").
  std::expected<void, std::string> save_to_file(const std::filesystem::path& path) const;

  bool operator==(const Dictionaries&) const = default;
};

constexpr auto codec_fields(const CompressionDictionary*) {
  using D = CompressionDictionary;
  return std::tuple{&D::id, &D::dict_type, &D::data, &D::created_at};
}
constexpr auto codec_fields(const Dictionaries*) {
  return std::tuple{&Dictionaries::id, &Dictionaries::dictionaries};
}

}  // namespace zov_geyser_common
