#pragma once
// Payload compression, and the compression of a whole channel message into
// the wire message a stream sender writes, with sampling for the trainer.
//
// Categories: an encoded transaction message is TransactionMessage; the
// encoded inner instructions of a transaction or of one batch step are
// TransactionInnerInstructions; the data of an account owned by the
// order-book program is UserAccounts, Books or EventHeap when its first byte
// is 4, 2 or 5; any other payload has no category.
//
// Kind: a categorised payload is compressed as ZstdDictionary(prepared id, T)
// when `prepared` holds a dictionary of its category T, every other payload as
// Lz4Fast(8). Every categorised payload is copied, as it was before
// compression, into the sample queue when a sample sender is given (a closed
// queue is ignored). Uncategorised payloads are never sampled.
//
// Ownership: the message and the prepared set are only read; results own
// their bytes. The sample sender is borrowed for the call.
//
// Threading: every function may run on any number of threads at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/channel_message.hpp"
#include "common/compression.hpp"
#include "common/dictionary_type.hpp"
#include "common/message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/types.hpp"
#include "runtime/unbounded_queue.hpp"
#include "sdk/pubkey.hpp"

namespace zov_geyser_common {

// One training sample: a payload's category and its bytes before compression.
using Sample = std::pair<DictionaryType, std::vector<uint8_t>>;
using SampleSender = zov::runtime::QueueSender<Sample>;
using SampleReceiver = zov::runtime::QueueReceiver<Sample>;

// The sample queue: unbounded, many producers, the trainer's sample loop as
// its one consumer.
inline std::pair<SampleSender, SampleReceiver> make_sample_queue() { return zov::runtime::make_unbounded<Sample>(); }

// The chain program whose accounts are categorised by their first data byte.
// Not to be read during static initialisation.
extern const kelnor::Pubkey ORDER_BOOK_PROGRAM_ID;

inline constexpr int32_t kLz4Acceleration = 8;
// LZ4's largest input; larger payloads are refused.
inline constexpr std::size_t kLz4MaxInputSize = 2'113'929'216;

// `data` compressed as `compression_type` says:
//   None: a copy; Lz4Fast(A): the length as 4 little-endian bytes, then one LZ4
//   block; ZstdDictionary(_, T): `prepared.zstd_compress(data, T)` (the set id
//   in the type is not consulted).
// Errors: CompressionFailed("Compression input too long.") above
// kLz4MaxInputSize, CompressionFailed("Compression failed") when LZ4 yields
// nothing, and those of zstd_compress.
std::expected<std::vector<uint8_t>, CompressionError> compress(std::span<const uint8_t> data,
                                                               const CompressionType& compression_type,
                                                               const PreparedDictionaries& prepared);

// The category of an account's data, if it has one.
std::optional<DictionaryType> account_category(const kelnor::Pubkey& owner, std::span<const uint8_t> data);

// Slot and block records are passed through; account data, transaction
// messages and inner instructions are compressed (see above). All payloads of
// the message use `prepared`. Errors: SerializationError(encoder's message)
// for a value the record encoding refuses, and those of `compress`; no
// partial message is produced, samples already queued stay queued.
std::expected<CompressedMessage, CompressionError> compress_message(
    const Message& message, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender = std::nullopt);
std::expected<CompressedMessage, CompressionError> compress_message(
    const MessagePtr& message, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender = std::nullopt);

// The inner instructions (an absent list encodes to the byte 0x00) become the
// always present `inner_instructions` payload; the other fields are copied.
std::expected<CompressedTransactionMeta, CompressionError> compress_transaction_meta(
    const TransactionMeta& transaction_meta, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender = std::nullopt);

// One CompressedBatchedStepMeta per step, in order; the first failure is
// returned instead of a partial list.
std::expected<std::vector<CompressedBatchedStepMeta>, CompressionError> compress_batched_steps_meta(
    std::span<const BatchedStepMeta> batched_steps_meta, const PreparedDictionaries& prepared,
    const std::optional<SampleSender>& sample_sender = std::nullopt);

}  // namespace zov_geyser_common
