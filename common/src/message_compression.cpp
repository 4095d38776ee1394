/*
 * Compresses messages into their wire form, payload by payload. `compress_message` branches on the
 * message kind: account data and the encoded parts of a transaction are compressed, while slot and
 * block metadata pass through as they are. For each payload `kind_for` picks a zstd dictionary or
 * LZ4, and the chosen kind travels with the bytes. When a sender is given, the uncompressed bytes
 * of categorised payloads are also queued as samples. The first error ends the work, but samples
 * queued before it stay queued.
 */
#include "common/message_compression.hpp"

#include <lz4.h>

#include <cstring>
#include <memory>

#include "common/compressor_output.hpp"
#include "common/sample_buffers.hpp"
#include "sdk/codec.hpp"

namespace zov_geyser_common {

// `account_category` gives a category only to accounts this key owns.
const kelnor::Pubkey ORDER_BOOK_PROGRAM_ID =
    *kelnor::Pubkey::from_base58("zovK8mPq3XtRwd6FhJ2nYcLs9VbGaE4uTrN7eZkMoBx");

namespace {

// Values of an account's first data byte, as `account_category` reads them. Other values leave the
// account uncategorised, so it goes to LZ4.
constexpr uint8_t kUserAccountsKind = 4;
constexpr uint8_t kBooksKind = 2;
constexpr uint8_t kEventHeapKind = 5;

// This thread's LZ4 state, reset for one independent block. Resetting it
// fast keeps its hash table, whose entries from earlier blocks LZ4 ignores,
// instead of clearing 16 KiB for every payload as `LZ4_compress_fast` does.
// Null when there is no memory for one.
LZ4_stream_t* lz4_state() {
  thread_local std::unique_ptr<LZ4_stream_t, decltype(&LZ4_freeStream)> state(LZ4_createStream(), &LZ4_freeStream);
  if (state) LZ4_resetStream_fast(state.get());
  return state.get();
}

std::expected<std::vector<uint8_t>, CompressionError> lz4_compress(std::span<const uint8_t> data,
                                                                   int32_t acceleration) {
  // LZ4 takes its sizes as `int`, so the limit is checked before the cast.
  if (data.size() > kLz4MaxInputSize) {
    return std::unexpected(compression_error::CompressionFailed{"Compression input too long."});
  }
  const int input_size = static_cast<int>(data.size());
  const int bound = LZ4_compressBound(input_size);
  // The output is 4 bytes of uncompressed length, then the LZ4 block, which doesn't record that
  // length itself. Room for the bound means the block fits even if the data grows. Only the part
  // written is returned: 100 bytes that compress to 40 give 44.
  CompressorOutput out(4 + static_cast<std::size_t>(bound));
  const uint32_t length = static_cast<uint32_t>(data.size());
  std::memcpy(out.data(), &length, 4);  // little-endian host
  const auto* in = reinterpret_cast<const char*>(data.data());
  auto* to = reinterpret_cast<char*>(out.data() + 4);
  LZ4_stream_t* state = lz4_state();
  // Without a state the plain one-shot call takes over, so failing to allocate the state is no
  // error by itself.
  const int written = state ? LZ4_compress_fast_continue(state, in, to, input_size, bound, acceleration)
                            : LZ4_compress_fast(in, to, input_size, bound, acceleration);
  if (written <= 0) return std::unexpected(compression_error::CompressionFailed{"Compression failed"});
  return out.bytes(4 + static_cast<std::size_t>(written));
}

// The kind of a payload of `category` (none: uncategorised) under `prepared`.
CompressionType kind_for(std::optional<DictionaryType> category, const PreparedDictionaries& prepared) {
  // A category alone isn't enough: without a dictionary for it the payload falls back to LZ4. The
  // id is kept beside the category, so the payload names the dictionaries it was made with.
  if (category && prepared.has_dict(*category)) {
    return compression_kind::ZstdDictionary{prepared.get_id(), *category};
  }
  return lz4_fast(kLz4Acceleration);
}

void offer_sample(const std::optional<SampleSender>& sample_sender, DictionaryType category,
                  std::vector<uint8_t> bytes) {
  // A queue whose receiver is gone refuses the sample; that is not an error.
  if (sample_sender) (void)sample_sender->send(Sample{category, std::move(bytes)});
}

// Encodes `value` into a buffer with room for its bytes (when it is to be
// sampled, one the trainer let go), samples it and compresses it as a
// payload of `category`.
template <class T>
std::expected<CompressedPayload, CompressionError> compress_encoded(const T& value, DictionaryType category,
                                                                    const PreparedDictionaries& prepared,
                                                                    const std::optional<SampleSender>& sample_sender) {
  auto size = kelnor::codec::encoded_size(value);
  if (!size) return std::unexpected(compression_error::SerializationError{size.error().message});
  std::vector<uint8_t> encoded;
  if (sample_sender)
    encoded = sample_buffers::take(*size);
  else
    encoded.reserve(*size);
  (void)kelnor::codec::encode(value, encoded);  // cannot fail once its size is known
  CompressionType kind = kind_for(category, prepared);
  auto compressed = compress(encoded, kind, prepared);
  // Read now, because the move into the sample below empties `encoded`.
  const auto uncompressed_size = static_cast<uint32_t>(encoded.size());
  // The sample is queued whether or not compression succeeded, and before any
  // later payload of the message. Nothing else needs the encoded bytes, so
  // they move into the sample instead of being copied.
  offer_sample(sample_sender, category, std::move(encoded));
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return CompressedPayload{std::move(kind), std::move(*compressed), uncompressed_size};
}

std::expected<CompressedMessage, CompressionError> compress_account(const AccountData& account_data,
                                                                    const PreparedDictionaries& prepared,
                                                                    const std::optional<SampleSender>& sample_sender) {
  const kelnor_account::Account& account = account_data.account;
  std::optional<DictionaryType> category = account_category(account.owner, account.data);
  // An account with no category is still compressed, with LZ4, but gives no sample.
  CompressionType kind = kind_for(category, prepared);
  if (category && sample_sender) {
    // The data belongs to the message, so the sample is a copy, unlike in `compress_encoded`,
    // where the buffer can be moved. It is queued before compression, so a failure there doesn't
    // lose it.
    std::vector<uint8_t> sample = sample_buffers::take(account.data.size());
    sample.assign(account.data.begin(), account.data.end());
    offer_sample(sample_sender, *category, std::move(sample));
  }
  auto compressed = compress(account.data, kind, prepared);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  // `data` holds the compressed bytes and `data_length` the size before compression. The kind is
  // moved only here, after `compress` has used it.
  Account wire_account{
      .slot_identifier = account_data.slot,
      .pubkey = account_data.pubkey,
      .owner = account.owner,
      .lamports = account.lamports,
      .executable = account.executable,
      .write_version = account_data.write_version,
      .data = std::move(*compressed),
      .compression_type = std::move(kind),
      .data_length = account.data.size(),
  };
  return CompressedMessage{wire::AccountMsg{std::move(wire_account)}};
}

std::expected<CompressedMessage, CompressionError> compress_transaction(
    const Transaction& transaction, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender) {
  // The optional message is encoded whole, so an absent one still makes a payload. Samples are
  // queued in the order of the calls: message, inner instructions, then the batched steps.
  auto message = compress_encoded(transaction.message, DictionaryType::TransactionMessage, prepared, sample_sender);
  if (!message) return std::unexpected(std::move(message.error()));
  auto meta = compress_transaction_meta(transaction.transaction_meta, prepared, sample_sender);
  if (!meta) return std::unexpected(std::move(meta.error()));
  std::optional<std::vector<CompressedBatchedStepMeta>> steps;
  // No list of steps and an empty list stay distinct: only a missing one leaves `steps` unset.
  if (transaction.batched_steps_meta) {
    auto compressed_steps = compress_batched_steps_meta(*transaction.batched_steps_meta, prepared, sample_sender);
    if (!compressed_steps) return std::unexpected(std::move(compressed_steps.error()));
    steps = std::move(*compressed_steps);
  }
  CompressedTransaction wire_transaction{
      .slot_identifier = transaction.slot_identifier,
      .signatures = transaction.signatures,
      .message = std::move(*message),
      .is_vote = transaction.is_vote,
      .transaction_meta = std::move(*meta),
      .index = transaction.index,
      .is_batched_transaction = transaction.is_batched_transaction,
      .batched_steps_meta = std::move(steps),
  };
  return CompressedMessage{wire::TransactionMsg{std::move(wire_transaction)}};
}

}  // namespace

std::expected<std::vector<uint8_t>, CompressionError> compress(std::span<const uint8_t> data,
                                                               const CompressionType& compression_type,
                                                               const PreparedDictionaries& prepared) {
  // The cases follow the order of the alternatives in `CompressionType`, so reordering those would
  // make `std::get` throw or pick the wrong method. Index 0 copies the bytes as they are;
  // `kind_for` doesn't choose it.
  switch (compression_type.index()) {
    case 0:
      return std::vector<uint8_t>(data.begin(), data.end());
    case 1:
      return lz4_compress(data, std::get<compression_kind::Lz4Fast>(compression_type).acceleration);
    default:
      return prepared.zstd_compress(data, std::get<compression_kind::ZstdDictionary>(compression_type).dict_type);
  }
}

std::optional<DictionaryType> account_category(const kelnor::Pubkey& owner, std::span<const uint8_t> data) {
  // The emptiness check guards the read of `data[0]` below. The owner is checked because the first
  // byte is given a meaning only for this program's accounts.
  if (data.empty() || owner != ORDER_BOOK_PROGRAM_ID) return std::nullopt;
  switch (data[0]) {
    case kUserAccountsKind: return DictionaryType::UserAccounts;
    case kBooksKind: return DictionaryType::Books;
    case kEventHeapKind: return DictionaryType::EventHeap;
    default: return std::nullopt;
  }
}

std::expected<CompressedMessage, CompressionError> compress_message(const Message& message,
                                                                    const PreparedDictionaries& prepared,
                                                                    const std::optional<SampleSender>& sample_sender) {
  if (const AccountData* account = message.account()) return compress_account(*account, prepared, sample_sender);
  if (const Transaction* transaction = message.transaction()) {
    return compress_transaction(*transaction, prepared, sample_sender);
  }
  if (const SlotMeta* slot = message.slot()) return CompressedMessage{wire::SlotMsg{*slot}};
  // The last kind is reached by elimination. A new kind of message needs its own branch above, or
  // `block_meta()` would be null here.
  return CompressedMessage{wire::BlockMetaMsg{*message.block_meta()}};
}

std::expected<CompressedMessage, CompressionError> compress_message(const MessagePtr& message,
                                                                    const PreparedDictionaries& prepared,
                                                                    const std::optional<SampleSender>& sample_sender) {
  // Dereferences without a check, so `message` must not be null.
  return compress_message(*message, prepared, sample_sender);
}

std::expected<CompressedTransactionMeta, CompressionError> compress_transaction_meta(
    const TransactionMeta& transaction_meta, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender) {
  // Only the inner instructions are compressed; the other fields are copied as they are. This
  // serves both the whole transaction and each batched step, so their samples share one category.
  auto inner = compress_encoded(transaction_meta.inner_instructions, DictionaryType::TransactionInnerInstructions,
                                prepared, sample_sender);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return CompressedTransactionMeta{
      .error = transaction_meta.error,
      .fee = transaction_meta.fee,
      .inner_instructions = std::move(*inner),
      .return_data = transaction_meta.return_data,
      .compute_units_consumed = transaction_meta.compute_units_consumed,
  };
}

std::expected<std::vector<CompressedBatchedStepMeta>, CompressionError> compress_batched_steps_meta(
    std::span<const BatchedStepMeta> batched_steps_meta, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender) {
  std::vector<CompressedBatchedStepMeta> steps;
  steps.reserve(batched_steps_meta.size());
  for (const BatchedStepMeta& step : batched_steps_meta) {
    auto meta = compress_transaction_meta(step.meta, prepared, sample_sender);
    // One failing step fails them all. The steps finished before it are dropped, though their
    // samples are already queued.
    if (!meta) return std::unexpected(std::move(meta.error()));
    steps.push_back(CompressedBatchedStepMeta{step.signatures, std::move(*meta)});
  }
  return steps;
}

}  // namespace zov_geyser_common
