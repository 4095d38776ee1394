// Micro-benchmarks of payload and message compression, each next to the raw
// library call on the same data, so that the overhead of the wrapper is
// visible: LZ4_compress_fast (acceleration 8) into a reused buffer, and
// ZSTD_compress_usingCDict with a reused context and the same digested
// dictionary (level 1).
//
//   build-compress/bench/bench_compression --benchmark_out=compression.json

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <vector>

#include <fmt/core.h>

#include "common/dictionary_trainer.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "sdk/codec.hpp"

namespace {

using namespace zov_geyser_common;

// ---- synthetic traffic ------------------------------------------------------

kelnor::Pubkey pool_key(std::mt19937_64& rng, const std::vector<kelnor::Pubkey>& pool) {
  // The pool must not be empty, since the index is taken modulo its size. Draws are with
  // replacement, so callers can get the same key twice.
  return pool[rng() % pool.size()];
}

// The generator is local and seeded by the argument, so a pool depends on `n` and `seed` alone and
// not on what else the corpus has drawn.
std::vector<kelnor::Pubkey> key_pool(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<kelnor::Pubkey> keys(n);
  for (auto& k : keys)
    for (auto& b : k.bytes) b = static_cast<uint8_t>(rng());
  return keys;
}

// A transaction as the chain produces them: a few signers, popular programs
// drawn from a small pool, random user accounts, two or three instructions
// with short data, and inner instructions.
Transaction synthetic_transaction(std::mt19937_64& rng, const std::vector<kelnor::Pubkey>& programs) {
  kelnor::legacy::Message m;
  m.header = {1, 0, 3};
  // Between 3 and 8 user keys, so with the three program keys added below a message carries 6 to
  // 11 keys.
  std::size_t users = 3 + rng() % 6;
  for (std::size_t i = 0; i < users; ++i) {
    kelnor::Pubkey k;
    for (auto& b : k.bytes) b = static_cast<uint8_t>(rng());
    m.account_keys.push_back(k);
  }
  // Programs go in after the users and so hold the last three indices; the choice of
  // `program_id_index` below relies on this order.
  for (int i = 0; i < 3; ++i) m.account_keys.push_back(pool_key(rng, programs));
  for (auto& b : m.recent_blockhash.bytes) b = static_cast<uint8_t>(rng());
  std::size_t instructions = 2 + rng() % 2;
  for (std::size_t i = 0; i < instructions; ++i) {
    kelnor::CompiledInstruction ix;
    // Picks one of the last three keys: with 5 users there are 8 keys, and the index falls on 5, 6
    // or 7.
    ix.program_id_index = static_cast<uint8_t>(m.account_keys.size() - 1 - rng() % 3);
    // The bound is drawn again at each test, so the count ranges from 4 to 7. Each test also
    // consumes a draw, and a change here shifts all the data generated after it.
    for (std::size_t a = 0; a < 4 + rng() % 4; ++a) ix.accounts.push_back(static_cast<uint8_t>(rng() % users));
    // 8 to 47 bytes, so the tag at index 0 always has room.
    ix.data.resize(8 + rng() % 40);
    ix.data[0] = static_cast<uint8_t>(rng() % 6);  // an instruction tag
    // About two bytes in three stay zero, which leaves the compressors something to find; purely
    // random data would hardly shrink.
    for (std::size_t d = 1; d < ix.data.size(); ++d) ix.data[d] = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
    m.instructions.push_back(std::move(ix));
  }
  Transaction t;
  t.slot_identifier = 250'000'000 + rng() % 1000;
  std::vector<uint8_t> sig(65);
  // Random bytes throughout, then the first one is overwritten with 0, which leaves 64 random
  // bytes behind it.
  for (auto& b : sig) b = static_cast<uint8_t>(rng());
  sig[0] = 0;
  t.signatures.emplace_back(sig);
  t.message = kelnor::VersionedMessage{std::move(m)};
  t.index = rng() % 3000;
  t.transaction_meta.fee = 5000;
  t.transaction_meta.compute_units_consumed = 20'000 + rng() % 180'000;
  // These inner instructions take no draws and are the same in every transaction, so they repeat
  // across the corpus.
  std::vector<kelnor::InnerInstructions> inner(1);
  for (int i = 0; i < 2; ++i) {
    kelnor::InnerInstruction ii;
    ii.instruction.program_id_index = 9;
    ii.instruction.accounts = {0, 1, 2};
    ii.instruction.data = {3, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0};
    ii.stack_height = 2;
    inner[0].instructions.push_back(ii);
  }
  t.transaction_meta.inner_instructions = std::move(inner);
  return t;
}

// An order-book account of `kind` (2 books, 4 user accounts, 5 event heap):
// a header, then slots of a fixed layout, many of them empty.
std::vector<uint8_t> order_book_account(std::mt19937_64& rng, uint8_t kind, std::size_t size,
                                        const std::vector<kelnor::Pubkey>& owners) {
  // Everything not written below stays zero, including the free slots. `size` must be at least 40
  // for the key copied to bytes 8 to 39.
  std::vector<uint8_t> d(size, 0);
  d[0] = kind;
  std::memcpy(&d[8], pool_key(rng, owners).data(), 32);
  // Slots are 48 bytes from offset 64, and the condition keeps the last one inside the buffer. A
  // 1024-byte account has (1024 - 64) / 48 = 20 slots, a 4096-byte one 84.
  for (std::size_t off = 64; off + 48 <= size; off += 48) {
    if (rng() % 3 == 0) continue;  // free slot
    // A narrow price range, 1000 to 1199, leaves the upper bytes alike from slot to slot.
    uint64_t price = 1000 + rng() % 200;
    uint64_t quantity = rng() % 100'000;
    std::memcpy(&d[off], &price, 8);
    std::memcpy(&d[off + 8], &quantity, 8);
    // The key fills bytes 16 to 47 and so completes the slot. The temporary returned by `pool_key`
    // lives until the end of this statement, long enough for the copy.
    std::memcpy(&d[off + 16], pool_key(rng, owners).data(), 32);
  }
  return d;
}

// Input shared by all benchmarks. `encoded_messages[i]` is the encoded message of
// `transactions[i]`, while `book_data` holds the data of every third account only, the books.
struct Corpus {
  std::vector<MessagePtr> transactions;
  std::vector<MessagePtr> accounts;  // order-book program accounts
  std::vector<std::vector<uint8_t>> encoded_messages;
  std::vector<std::vector<uint8_t>> book_data;
  PreparedDictionariesPtr trained;  // dictionaries for every category
  PreparedDictionariesPtr empty;
};

// Built once, on the first call, and constant afterwards. Benchmarks call it before their timed
// loop, so the building is not measured; when several threads arrive together, the initialisation
// of the static makes the others wait. The references handed out stay valid while benchmarks run.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    // A fixed seed makes every run work on the same bytes, so that results can be compared.
    std::mt19937_64 rng(42);
    auto programs = key_pool(12, 1);
    auto owners = key_pool(200, 2);
    for (int i = 0; i < 2000; ++i) {
      Transaction t = synthetic_transaction(rng, programs);
      // The message has to be encoded before the transaction is moved away on the next line.
      out.encoded_messages.push_back(*kelnor::codec::encode_to_vec(t.message));
      out.transactions.push_back(make_message(Box<Transaction>(std::move(t))));
    }
    // The order must match `account_types` below: position 0 is books, 1 user accounts, 2 event
    // heap. The samples of each kind are filed under the same position.
    const uint8_t kinds[] = {2, 4, 5};
    std::vector<std::vector<uint8_t>> account_samples[3];
    for (int i = 0; i < 1500; ++i) {
      std::size_t k = static_cast<std::size_t>(i) % 3;
      AccountData a;
      a.pubkey = pool_key(rng, owners);
      a.account.owner = ORDER_BOOK_PROGRAM_ID;
      a.account.lamports = 2'000'000;
      a.account.data = order_book_account(rng, kinds[k], k == 0 ? 4096 : 1024, owners);
      a.slot = 250'000'000;
      // Both copies of the data are taken before `a` is moved into the message.
      if (k == 0) out.book_data.push_back(a.account.data);
      account_samples[k].push_back(a.account.data);
      out.accounts.push_back(make_message(std::move(a)));
    }

    // Dictionaries trained on the same traffic, as the trainer would.
    auto [sender, receiver] = make_sample_queue();
    std::optional<SampleSender> s(sender);
    // An empty set: the messages are compressed here only for their side effect, the samples that
    // arrive in the queue, and the results are dropped.
    const PreparedDictionaries none(Dictionaries::create(0));
    for (const auto& m : out.transactions) (void)compress_message(m, none, s);
    DictionaryCompressionConfig config;
    DictionaryTrainer trainer(config, 0);
    while (auto sample = receiver.try_recv()) trainer.add_sample(sample->first, std::move(sample->second));
    // Account samples go to the trainer directly, under the category they were generated for,
    // without passing through the queue.
    const DictionaryType account_types[] = {DictionaryType::Books, DictionaryType::UserAccounts,
                                            DictionaryType::EventHeap};
    for (std::size_t k = 0; k < 3; ++k)
      for (auto& d : account_samples[k]) trainer.add_sample(account_types[k], d);
    // Training comes after the last `add_sample`. A category may still end up without a
    // dictionary, which is why the zstd benchmarks check for one.
    out.trained = make_prepared_dictionaries(trainer.train_dictionaries());
    out.empty = make_prepared_dictionaries(Dictionaries::create(0));
    return out;
  }();
  return c;
}

// `which` is the first benchmark argument: 0 selects transaction messages, anything else books.
// `type_for` and `name_for` must make the same choice, or payloads would meet the wrong dictionary
// or label.
const std::vector<std::vector<uint8_t>>& payloads_for(int which) {
  return which == 0 ? corpus().encoded_messages : corpus().book_data;
}
DictionaryType type_for(int which) { return which == 0 ? DictionaryType::TransactionMessage : DictionaryType::Books; }
const char* name_for(int which) { return which == 0 ? "transaction_message" : "books_account"; }

// Runs `fn(payload)` over the payloads round-robin; counts the input bytes.
template <class F>
void over_payloads(benchmark::State& state, const std::vector<std::vector<uint8_t>>& payloads, F fn) {
  // Each benchmark thread has its own position and starts at payload 0. The list must not be
  // empty, because the first payload is read before any bounds test.
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& p = payloads[i];
    fn(p);
    // Payload sizes differ, so the total is summed as the loop runs instead of multiplying one
    // size by the iterations.
    bytes += p.size();
    if (++i == payloads.size()) i = 0;
  }
  // Input bytes, so the reported throughput is that of uncompressed data.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(name_for(static_cast<int>(state.range(0))));
}

// ---- LZ4 --------------------------------------------------------------------

void BM_Lz4Raw(benchmark::State& state) {
  const auto& payloads = payloads_for(static_cast<int>(state.range(0)));
  // Sized for inputs of up to 1 MiB, far above the largest payload here, the 4096-byte books, so
  // running out of space plays no part in the timing.
  std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(1 << 20)));
  over_payloads(state, payloads, [&](const std::vector<uint8_t>& p) {
    int n = LZ4_compress_fast(reinterpret_cast<const char*>(p.data()), out.data(), static_cast<int>(p.size()),
                              static_cast<int>(out.size()), 8);
    // Keeps the optimiser from discarding a result nobody uses.
    benchmark::DoNotOptimize(n);
  });
}

void BM_Lz4Compress(benchmark::State& state) {
  const auto& payloads = payloads_for(static_cast<int>(state.range(0)));
  const auto& prepared = *corpus().empty;
  over_payloads(state, payloads, [&](const std::vector<uint8_t>& p) {
    // Acceleration 8, as in the raw benchmark; the two must stay equal for the difference to be
    // the wrapper's. The result is created and destroyed within the iteration, so that cost is
    // counted too.
    auto out = compress(p, lz4_fast(8), prepared);
    benchmark::DoNotOptimize(out);
  });
}

// ---- zstd with a dictionary -------------------------------------------------

void BM_ZstdRaw(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& payloads = payloads_for(which);
  // Borrowed from the corpus, which outlives the benchmark.
  const CompressionDictionary* dict = corpus().trained->dictionaries().get(type_for(which));
  if (dict == nullptr) {
    state.SkipWithError("no dictionary trained");
    return;
  }
  // Digesting the dictionary is costly and happens once, outside the timed loop. The compression
  // level, 1, is fixed here and not at the compress call.
  ZSTD_CDict* cdict = ZSTD_createCDict(dict->data.data(), dict->data.size(), 1);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<uint8_t> out(ZSTD_compressBound(1 << 20));
  over_payloads(state, payloads, [&](const std::vector<uint8_t>& p) {
    std::size_t n = ZSTD_compress_usingCDict(cctx, out.data(), out.size(), p.data(), p.size(), cdict);
    benchmark::DoNotOptimize(n);
  });
  ZSTD_freeCCtx(cctx);
  ZSTD_freeCDict(cdict);
}

void BM_ZstdCompress(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& payloads = payloads_for(which);
  const auto& prepared = *corpus().trained;
  // The same condition as in the raw benchmark, so the pair is either measured or skipped
  // together.
  if (!prepared.has_dict(type_for(which))) {
    state.SkipWithError("no dictionary trained");
    return;
  }
  const CompressionType kind = compression_kind::ZstdDictionary{prepared.get_id(), type_for(which)};
  over_payloads(state, payloads, [&](const std::vector<uint8_t>& p) {
    auto out = compress(p, kind, prepared);
    benchmark::DoNotOptimize(out);
  });
}

// ---- whole messages -----------------------------------------------------------

// range(0): 0 transactions, 1 accounts; range(1): 1 with the trained set,
// 0 with the empty one (LZ4 only); range(2): 1 with a sample handle (the
// queue is drained as it goes, as the sample loop would).
void BM_CompressMessage(benchmark::State& state) {
  const auto& messages = state.range(0) == 0 ? corpus().transactions : corpus().accounts;
  const auto& prepared = state.range(1) == 1 ? *corpus().trained : *corpus().empty;
  // Each run has a queue of its own; `receiver` is kept even without sampling, when it simply
  // stays unused.
  auto [sender, receiver] = make_sample_queue();
  std::optional<SampleSender> samples;
  if (state.range(2) == 1) samples = sender;
  std::size_t i = 0;
  for (auto _ : state) {
    auto out = compress_message(messages[i], prepared, samples);
    benchmark::DoNotOptimize(out);
    // Draining takes place inside the timed loop, so its cost is part of the sampled figure.
    if (samples)
      while (receiver.try_recv()) {
      }
    if (++i == messages.size()) i = 0;
  }
  // One message per iteration, so items per second reads as messages per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(fmt::format("{} {} {}", state.range(0) == 0 ? "transactions" : "accounts",
                             state.range(1) == 1 ? "zstd" : "lz4", state.range(2) == 1 ? "sampled" : "unsampled"));
}

// Registers both payload kinds, 0 for transaction messages and 1 for books.
void PayloadArgs(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1); }

BENCHMARK(BM_Lz4Raw)->Apply(PayloadArgs);
BENCHMARK(BM_Lz4Compress)->Apply(PayloadArgs);
BENCHMARK(BM_ZstdRaw)->Apply(PayloadArgs);
BENCHMARK(BM_ZstdCompress)->Apply(PayloadArgs);
// All 2 x 2 x 2 = 8 combinations of message kind, dictionary set and sampling.
BENCHMARK(BM_CompressMessage)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}});
// The per-thread zstd context under concurrent senders.
BENCHMARK(BM_ZstdCompress)->Arg(0)->Threads(4)->UseRealTime();

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
