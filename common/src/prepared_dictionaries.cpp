#include "common/prepared_dictionaries.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include "common/compressor_output.hpp"
#include "logger/log.hpp"

namespace zov_geyser_common {
namespace {

constexpr const char* kLogTarget = "zov_geyser_common::prepared_dictionaries";
constexpr int kDictionaryCompressionLevel = 1;

// This thread's zstd compression context, made on first use and freed when the
// thread ends. The default TLS model is kept on purpose: the plugin is loaded
// with dlopen and must not need static TLS.
class ThreadCompressionContext {
 public:
  ThreadCompressionContext() = default;
  ThreadCompressionContext(const ThreadCompressionContext&) = delete;
  ThreadCompressionContext& operator=(const ThreadCompressionContext&) = delete;
  ~ThreadCompressionContext() { ZSTD_freeCCtx(ctx_); }

  // The context, or nullptr when zstd cannot allocate one.
  ZSTD_CCtx* get() {
    if (ctx_ == nullptr) ctx_ = ZSTD_createCCtx();
    return ctx_;
  }

 private:
  ZSTD_CCtx* ctx_ = nullptr;
};

thread_local ThreadCompressionContext t_compression_context;

compression_error::CompressionFailed zstd_failure(std::size_t code) {
  return {ZSTD_getErrorName(code)};
}

}  // namespace

void PreparedDictionaries::CDictDeleter::operator()(ZSTD_CDict_s* dict) const { ZSTD_freeCDict(dict); }

PreparedDictionaries::PreparedDictionaries(Dictionaries dictionaries) : dictionaries_(std::move(dictionaries)) {
  for (std::size_t slot = 0; slot < kDictionaryTypeCount; ++slot) {
    const CompressionDictionary* dict = dictionaries_.get(dictionary_type_from_index(slot));
    if (dict == nullptr) continue;
    // ZSTD_createCDict copies the bytes it needs.
    ZSTD_CDict* digested = ZSTD_createCDict(dict->data.data(), dict->data.size(), kDictionaryCompressionLevel);
    if (digested == nullptr) {
      ZOV_LOG_ERROR(kLogTarget, "zstd refused the {} dictionary id={} of set {}; its payloads use LZ4",
                    to_string(dictionary_type_from_index(slot)), dict->id, dictionaries_.get_id());
      continue;
    }
    encoder_dicts_[slot].reset(digested);
  }
}

std::expected<std::vector<uint8_t>, CompressionError> PreparedDictionaries::zstd_compress(
    std::span<const uint8_t> data, DictionaryType dict_type) const {
  const ZSTD_CDict* digested = encoder_dicts_[index_of(dict_type)].get();
  if (digested == nullptr) {
    return std::unexpected(compression_error::DictionaryNotFound{dict_type, get_id()});
  }
  ZSTD_CCtx* ctx = t_compression_context.get();
  if (ctx == nullptr) {
    return std::unexpected(compression_error::CompressionFailed{ZSTD_getErrorString(ZSTD_error_memory_allocation)});
  }

  // Back to the state of a fresh context, then only the dictionary: the level
  // and frame parameters are the digested dictionary's.
  std::size_t rc = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return std::unexpected(zstd_failure(rc));
  rc = ZSTD_CCtx_refCDict(ctx, digested);
  if (ZSTD_isError(rc)) return std::unexpected(zstd_failure(rc));

  CompressorOutput out(ZSTD_compressBound(data.size()));
  rc = ZSTD_compress2(ctx, out.data(), out.capacity(), data.data(), data.size());
  // The context keeps a pointer to `digested` but never follows it before the
  // next reset, so the set may be released meanwhile.
  if (ZSTD_isError(rc)) return std::unexpected(zstd_failure(rc));
  return out.bytes(rc);
}

}  // namespace zov_geyser_common
