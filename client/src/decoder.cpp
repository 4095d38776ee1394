/*
 * Turns compressed wire messages into channel messages. Dictionary updates go through add_update
 * into a map of digested sets. decode_event then picks the branch for the message's alternative,
 * decompresses its payloads through DictionaryStore::decompress_into and, for transactions,
 * decodes the resulting bytes. Faults travel back as DecodeFault values, and a missing set keeps
 * its own kind and id all the way up. The zstd context and the scratch buffer belong to the
 * thread, so decoding threads don't share them; the store takes no lock of its own, so adding a
 * set must be kept apart from decoding with the same store.
 */
#include "client/decoder.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <lz4.h>
#include <zstd.h>

#include "sdk/codec.hpp"

namespace zov::client {
namespace {

using zov_geyser_common::CompressionType;
using zov_geyser_common::DictionaryType;
namespace kind = zov_geyser_common::compression_kind;

// One decompression context per thread, made on first use: making one costs
// more than decompressing a typical payload.
ZSTD_DCtx* thread_decompression_context() {
  // Ties the context to the thread's lifetime. The pointer is null when zstd could not allocate
  // it, which decompress_into checks before use.
  struct Owned {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~Owned() { ZSTD_freeDCtx(ctx); }
  };
  thread_local Owned owned;
  return owned.ctx;
}

}  // namespace

// Owns the digested dictionaries of one set, indexed by dictionary type. A null slot means there
// is no usable dictionary of that type, and freeing null does nothing. The pointers are raw, so a
// Set must not be copied; the store holds each one behind a unique_ptr.
struct DictionaryStore::Set {
  std::array<ZSTD_DDict_s*, zov_geyser_common::kDictionaryTypeCount> ddicts{};
  ~Set() {
    for (auto* d : ddicts) ZSTD_freeDDict(d);
  }
};

// At least one set is kept: with a limit of 0, add would erase the set it had just inserted.
DictionaryStore::DictionaryStore(std::size_t sets_kept) : sets_kept_(sets_kept == 0 ? 1 : sets_kept) {}
// Defined here because destroying the map needs the complete Set, which the header only declares.
DictionaryStore::~DictionaryStore() = default;

namespace {

// An LZ4 block with its 4-byte length prefix, into `out`.
std::expected<void, DecodeFault> lz4_decompress_into(std::span<const uint8_t> data, uint64_t expected_size,
                                                     std::vector<uint8_t>& out) {
  if (data.size() < 4) return std::unexpected(DecodeFault::corrupt("LZ4 payload shorter than its size prefix"));
  uint32_t size;
  // Copied out rather than read through a cast pointer, since the bytes may not be aligned for a
  // uint32_t.
  std::memcpy(&size, data.data(), 4);
  if (size != expected_size)
    return std::unexpected(DecodeFault::corrupt(
        fmt::format("LZ4 size prefix {} differs from the announced length {}", size, expected_size)));
  // Checked before the resize, so that a length prefix alone cannot cause a huge allocation. The
  // cap also keeps the size within the int that LZ4 takes.
  if (size > kMaxPayloadSize) return std::unexpected(DecodeFault::corrupt("LZ4 payload too large"));
  out.resize(size);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data() + 4), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(data.size() - 4), static_cast<int>(size));
  // LZ4 returns a negative number for a malformed block, but a valid block that ends early returns
  // its smaller byte count. With a prefix of 100 and a block that expands to 90 bytes, n is 90 and
  // the payload is refused.
  if (n < 0 || static_cast<uint32_t>(n) != size)
    return std::unexpected(DecodeFault::corrupt("LZ4 block does not decompress to its announced length"));
  return {};
}

// What `into(out)` decompresses into a vector of its own.
template <class Into>
std::expected<std::vector<uint8_t>, DecodeFault> into_new_vector(Into into) {
  std::vector<uint8_t> out;
  auto done = into(out);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, DecodeFault> lz4_decompress(std::span<const uint8_t> data,
                                                                uint64_t expected_size) {
  return into_new_vector([&](std::vector<uint8_t>& out) { return lz4_decompress_into(data, expected_size, out); });
}

// Digests each dictionary present in the set. zstd copies the bytes while digesting, so the set
// may go away on return. A set whose id is already held replaces the old one; beyond the limit the
// lowest ids are dropped first, whatever order they arrived in.
void DictionaryStore::add(zov_geyser_common::Dictionaries set) {
  auto digested = std::make_unique<Set>();
  for (std::size_t i = 0; i < zov_geyser_common::kDictionaryTypeCount && i < set.dictionaries.size(); ++i) {
    if (const auto& d = set.dictionaries[i]) digested->ddicts[i] = ZSTD_createDDict(d->data.data(), d->data.size());
  }
  sets_[set.get_id()] = std::move(digested);
  while (sets_.size() > sets_kept_) sets_.erase(sets_.begin());
}

std::expected<uint64_t, DecodeFault> DictionaryStore::add_update(std::span<const uint8_t> update_bytes) {
  if (update_bytes.size() < 4) return std::unexpected(DecodeFault::corrupt("dictionary update too short"));
  uint32_t size;
  std::memcpy(&size, update_bytes.data(), 4);
  // The expected size comes from the same prefix that lz4_decompress compares it with, so that
  // comparison cannot fail here; the size cap and the check of the decompressed length still
  // apply.
  auto raw = lz4_decompress(update_bytes, size);
  if (!raw) return std::unexpected(raw.error());
  auto set = zov_geyser_common::Dictionaries::decode(*raw);
  if (!set) return std::unexpected(DecodeFault::corrupt("dictionary update does not hold a dictionary set"));
  // Read before the move below, which may leave the set without its contents.
  uint64_t id = set->get_id();
  add(std::move(*set));
  return id;
}

std::optional<uint64_t> DictionaryStore::newest_id() const {
  if (sets_.empty()) return std::nullopt;
  // The map is ordered by id, so this is the highest id held, not the one added last.
  return sets_.rbegin()->first;
}

std::expected<std::vector<uint8_t>, DecodeFault> DictionaryStore::decompress(std::span<const uint8_t> data,
                                                                             const CompressionType& type,
                                                                             uint64_t uncompressed_size) const {
  return into_new_vector(
      [&](std::vector<uint8_t>& out) { return decompress_into(data, type, uncompressed_size, out); });
}

std::expected<void, DecodeFault> DictionaryStore::decompress_into(std::span<const uint8_t> data,
                                                                  const CompressionType& type,
                                                                  uint64_t uncompressed_size,
                                                                  std::vector<uint8_t>& out) const {
  // Comes before the choice of compression, so that no branch sizes a buffer for more than the
  // cap.
  if (uncompressed_size > kMaxPayloadSize) return std::unexpected(DecodeFault::corrupt("payload too large"));
  if (std::holds_alternative<kind::None>(type)) {
    if (data.size() != uncompressed_size)
      return std::unexpected(DecodeFault::corrupt("uncompressed payload differs from its announced length"));
    out.assign(data.begin(), data.end());
    return {};
  }
  if (std::holds_alternative<kind::Lz4Fast>(type)) return lz4_decompress_into(data, uncompressed_size, out);

  // std::get throws if the type is any other alternative, so a further compression kind needs its
  // own branch above this line.
  const auto& zstd = std::get<kind::ZstdDictionary>(type);
  auto it = sets_.find(zstd.set_id);
  // Kept apart from Corrupt so that a caller can hold the payload and try again once the set with
  // this id arrives. A set that is present but lacks the dictionary type is Corrupt instead, as
  // waiting would not help.
  if (it == sets_.end()) return std::unexpected(DecodeFault{DecodeFault::Kind::MissingDictionary, zstd.set_id, ""});
  ZSTD_DDict_s* ddict = it->second->ddicts[zov_geyser_common::index_of(zstd.dict_type)];
  if (!ddict)
    return std::unexpected(DecodeFault::corrupt(fmt::format("dictionary set {} has no {} dictionary", zstd.set_id,
                                                            zov_geyser_common::to_string(zstd.dict_type))));
  ZSTD_DCtx* ctx = thread_decompression_context();
  if (ctx == nullptr) return std::unexpected(DecodeFault::corrupt("out of memory for a zstd context"));
  out.resize(uncompressed_size);
  size_t n = ZSTD_decompress_usingDDict(ctx, out.data(), out.size(), data.data(), data.size(), ddict);
  if (ZSTD_isError(n)) return std::unexpected(DecodeFault::corrupt(ZSTD_getErrorName(n)));
  // A frame longer than the buffer is already an error from zstd; this catches one that ends
  // early.
  if (n != uncompressed_size)
    return std::unexpected(DecodeFault::corrupt("zstd payload differs from its announced length"));
  return {};
}

namespace {

// What a payload decodes from is needed only until it is decoded: each
// thread decompresses into one buffer, kept while it stays this small.
constexpr std::size_t kScratchKept = 1u << 20;

// The next payload on the same thread overwrites this buffer, so nothing decoded from it may keep
// pointing into it.
std::vector<uint8_t>& payload_scratch() {
  thread_local std::vector<uint8_t> scratch;
  return scratch;
}

// Decompresses a payload into the thread's scratch buffer and decodes a T from it. An absent
// payload is a fault, unlike a payload that decodes to an empty optional. Its sizes are recorded
// before decoding.
template <class T>
std::expected<T, DecodeFault> decode_payload(const std::optional<zov_geyser_common::CompressedPayload>& payload,
                                             const DictionaryStore& store, std::vector<PayloadInfo>& infos,
                                             const char* what) {
  if (!payload) return std::unexpected(DecodeFault::corrupt(fmt::format("{} payload missing", what)));
  std::vector<uint8_t>& scratch = payload_scratch();
  auto raw = store.decompress_into(payload->data, payload->compression_type, payload->uncompressed_size, scratch);
  if (!raw) {
    // Sized for the announced length, which the payload did not live up to.
    if (scratch.capacity() > kScratchKept) std::vector<uint8_t>().swap(scratch);
    // Passed on unchanged, without the payload's name, so that a missing dictionary keeps its kind
    // and set id.
    return std::unexpected(raw.error());
  }
  infos.push_back({payload->compression_type, payload->data.size(), scratch.size()});
  auto value = kelnor::codec::decode<T>(scratch);
  // Released before the result is looked at, so both outcomes give the memory back. After a 5 MiB
  // payload the buffer is freed; one of 300 KiB leaves it for the next call.
  if (scratch.capacity() > kScratchKept) std::vector<uint8_t>().swap(scratch);
  if (!value) return std::unexpected(DecodeFault::corrupt(fmt::format("{}: {}", what, value.error().message)));
  return std::move(*value);
}

// `From` is `const T` to copy from the wire message's fields, `T` to move them.
template <class From, class Field>
decltype(auto) take(Field& field) {
  if constexpr (std::is_const_v<From>) {
    return std::as_const(field);
  } else {
    return std::move(field);
  }
}

// Meta is deduced as const when the message is const, which makes take copy; otherwise the error
// and return data are moved out.
template <class Meta>
std::expected<zov_geyser_common::TransactionMeta, DecodeFault> decode_meta(Meta& m, const DictionaryStore& store,
                                                                           std::vector<PayloadInfo>& infos) {
  zov_geyser_common::TransactionMeta meta;
  meta.error = take<Meta>(m.error);
  meta.fee = m.fee;
  auto inner = decode_payload<std::optional<std::vector<kelnor::InnerInstructions>>>(m.inner_instructions, store,
                                                                                     infos, "inner instructions");
  if (!inner) return std::unexpected(inner.error());
  meta.inner_instructions = std::move(*inner);
  meta.return_data = take<Meta>(m.return_data);
  meta.compute_units_consumed = m.compute_units_consumed;
  return meta;
}

}  // namespace

std::optional<uint64_t> missing_set(const zov_geyser_common::CompressedMessage& message,
                                    const DictionaryStore& store) {
  namespace wire = zov_geyser_common::wire;
  std::optional<uint64_t> missing;
  auto check = [&](const CompressionType& type) {
    const auto* zstd = std::get_if<kind::ZstdDictionary>(&type);
    // Keeps the first missing id only. Once that set arrives another may still be missing, so the
    // caller has to ask again.
    if (!missing && zstd && !store.has_set(zstd->set_id)) missing = zstd->set_id;
  };
  // An absent payload needs no dictionary; decode_event reports it as a fault.
  auto check_payload = [&](const std::optional<zov_geyser_common::CompressedPayload>& p) {
    if (p) check(p->compression_type);
  };
  if (const auto* acc = std::get_if<wire::AccountMsg>(&message.value)) check(acc->account.compression_type);
  if (const auto* txm = std::get_if<wire::TransactionMsg>(&message.value)) {
    const auto& t = txm->transaction;
    check_payload(t.message);
    check_payload(t.transaction_meta.inner_instructions);
    if (t.batched_steps_meta)
      for (const auto& step : *t.batched_steps_meta) check_payload(step.meta.inner_instructions);
  }
  return missing;
}

namespace {

// Decodes `message`, a `const CompressedMessage` or one whose fields may be
// moved into the event.
template <class Wire>
std::expected<DecodedEvent, DecodeFault> decode_event_from(Wire& message, const DictionaryStore& store) {
  namespace wire = zov_geyser_common::wire;
  DecodedEvent out;
  if (auto* slot = std::get_if<wire::SlotMsg>(&message.value)) {
    out.message.value = slot->slot;
    return out;
  }
  if (auto* block = std::get_if<wire::BlockMetaMsg>(&message.value)) {
    out.message.value = take<Wire>(block->block_meta);
    return out;
  }
  if (auto* acc = std::get_if<wire::AccountMsg>(&message.value)) {
    auto& a = acc->account;
    zov_geyser_common::AccountData account;
    // Taken before the data may be moved away, as the statistics below still need it.
    const std::size_t wire_size = a.data.size();
    // Takes over the buffer without copying when nothing needs decompressing and the message may
    // be moved from. A length mismatch goes to decompress_into, which turns it into a fault.
    if (!std::is_const_v<Wire> && std::holds_alternative<kind::None>(a.compression_type) &&
        a.data_length == wire_size) {
      account.account.data = take<Wire>(a.data);  // carried as it is
    } else {
      auto data = store.decompress_into(a.data, a.compression_type, a.data_length, account.account.data);
      if (!data) return std::unexpected(data.error());
    }
    out.payloads.push_back({a.compression_type, wire_size, account.account.data.size()});
    account.pubkey = a.pubkey;
    account.account.lamports = a.lamports;
    account.account.owner = a.owner;
    account.account.executable = a.executable;
    account.write_version = a.write_version;
    account.slot = a.slot_identifier;
    out.message.value = std::move(account);
    return out;
  }
  if (auto* txm = std::get_if<wire::TransactionMsg>(&message.value)) {
    auto& t = txm->transaction;
    // One entry for the message, one for the transaction's inner instructions and one for each
    // step: three steps make five.
    out.payloads.reserve(2 + (t.batched_steps_meta ? t.batched_steps_meta->size() : 0));
    zov_geyser_common::Transaction tx;
    tx.slot_identifier = t.slot_identifier;
    tx.signatures = take<Wire>(t.signatures);
    auto msg = decode_payload<std::optional<kelnor::VersionedMessage>>(t.message, store, out.payloads,
                                                                      "transaction message");
    if (!msg) return std::unexpected(msg.error());
    tx.message = std::move(*msg);
    tx.is_vote = t.is_vote;
    auto meta = decode_meta(t.transaction_meta, store, out.payloads);
    if (!meta) return std::unexpected(meta.error());
    tx.transaction_meta = std::move(*meta);
    tx.index = t.index;
    tx.is_batched_transaction = t.is_batched_transaction;
    // An absent list stays absent, while a present but empty one becomes an empty vector.
    if (t.batched_steps_meta) {
      std::vector<zov_geyser_common::BatchedStepMeta> steps;
      steps.reserve(t.batched_steps_meta->size());
      for (auto& s : *t.batched_steps_meta) {
        auto step_meta = decode_meta(s.meta, store, out.payloads);
        // One bad step fails the whole transaction; no partial event is returned.
        if (!step_meta) return std::unexpected(step_meta.error());
        steps.push_back({take<Wire>(s.signatures), std::move(*step_meta)});
      }
      tx.batched_steps_meta = std::move(steps);
    }
    out.message.value = std::move(tx);
    return out;
  }
  return std::unexpected(DecodeFault::corrupt("not an event message"));
}

}  // namespace

std::expected<DecodedEvent, DecodeFault> decode_event(const zov_geyser_common::CompressedMessage& message,
                                                      const DictionaryStore& store) {
  return decode_event_from(message, store);
}

// The named parameter is an lvalue of non-const type, so Wire is deduced without const and take
// moves. Signatures are moved before the payloads are decoded, so after a fault the message may be
// partly emptied and is not fit for a second try; ask missing_set beforehand.
std::expected<DecodedEvent, DecodeFault> decode_event(zov_geyser_common::CompressedMessage&& message,
                                                      const DictionaryStore& store) {
  return decode_event_from(message, store);
}

}  // namespace zov::client
