#pragma once
// Reads the plugin's JSON configuration file into a `Config`.
//
// Each record (`Config`, `ConfigQuicPlugin`, `QuicParameters`,
// `CompressionParameters`, `DictionaryCompressionConfig`) is a JSON object keyed
// by member name, or a JSON array of its values in declaration order. Absent
// keys take the defaults of common/config.hpp; only `libpath`, `quic_plugin` and
// `compression_parameters.compression_type` are required. In the array form,
// trailing values that have defaults may be left out. Unknown keys are refused
// at the top level and in `quic_plugin`, skipped in the three nested parameter
// records; a known key given twice is refused everywhere. A skipped key is
// reported as a warning: "unknown key `{key}` in `{path}` is ignored: it sets
// nothing at line {line} column {column}".
//
// Errors are `GeyserPluginError`s; those of `load_from_file` name the file
// ("{path}: " before an open error's detail, " in {path}" after a read error's):
//   ConfigFileOpenError  the file cannot be opened or read, or is not valid
//                        UTF-8; detail like "No such file or directory (os error 2)"
//   ConfigFileReadError  the text is not accepted; detail is the reader's
//                        message followed by " at line {line} column {column}"
// The position is that of the last byte read when the fault was found: the end
// of the offending value or key, the closing bracket for a missing field or a
// wrong array length, the offending byte for a syntax error. Lines and columns
// are 1-based and count bytes; column 0 means right after a line break.
//
// Stateless and thread-safe.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.hpp"
#include "geyser_plugin_interface.hpp"

namespace zov_geyser_common {

// Parses one JSON document; whitespace may follow it, nothing else. The
// warnings about skipped keys are appended to `warnings` when it is given.
std::expected<Config, geyser::GeyserPluginError> load_from_str(std::string_view text,
                                                               std::vector<std::string>* warnings = nullptr);

// Reads the whole file at `path`, parses it with `load_from_str` and resolves
// `dictionary_load_path` and `identity_key_path` against the directory of `path`.
std::expected<Config, geyser::GeyserPluginError> load_from_file(std::string_view path,
                                                                std::vector<std::string>* warnings = nullptr);

// `dictionary_path` as seen from the configuration file at `config_path`: an
// absolute path is kept; a relative one is joined (as text, with '/') to the
// directory part of `config_path`, and kept as it is when `config_path` has no
// directory part.
std::string resolve_dictionary_path(std::string_view config_path, std::string_view dictionary_path);

}  // namespace zov_geyser_common
