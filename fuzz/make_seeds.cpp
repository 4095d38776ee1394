// Writes the seed corpus of the fuzz targets into DIR/<target>/, from the
// system's own encoders: filter messages as a subscriber sends them, the
// frames a server sends (dictionary update, every event kind, LZ4 and zstd
// payloads), dictionary files and configuration files.
//
// Usage: fuzz_make_seeds DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/compression.hpp"
#include "common/dictionary.hpp"
#include "common/message.hpp"
#include "common/prepared_dictionaries.hpp"
#include "common/message_compression.hpp"
#include "samples.hpp"

namespace {

namespace common = zov_geyser_common;
namespace fs = std::filesystem;

// Uses the same fill as the key helper behind sample_messages(), so key(1), key(2) and key(4) here
// name the accounts, owner and signer of those samples and the seeded filters can match them.
kelnor::Pubkey key(uint8_t b) {
  kelnor::Pubkey k;
  k.bytes.fill(b);
  return k;
}

// Creates missing parent directories first; an existing file of the same name is replaced, so the
// generator can be run again over one corpus.
void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The encoder's result is dereferenced unchecked, so pass only messages that are known to encode.
std::vector<uint8_t> frame(common::CompressedMessage message) { return *message.to_binary_stream(); }

std::vector<uint8_t> filters_frame(std::vector<common::Filter> filters) {
  return frame({common::wire::Filters{std::move(filters)}});
}

// Each seed is one chunk-size byte followed by filter frames, the layout the filter stream target
// expects.
void filter_stream_seeds(const fs::path& dir) {
  using namespace common::filter_kind;
  common::AccountFilter token;
  // Matches the first sample account: its owner is key(2), its data is 165 bytes long, and that
  // data starts with 1, 1 (the first byte is set to 1, the second is 1 % 5).
  token.owner = key(2);
  token.filters = std::vector<common::AccountFilterType>{
      common::account_filter_type::Datasize{165},
      common::account_filter_type::Memcmp{
          common::MemcmpFilter{0, common::MemcmpFilterData{common::MemcmpFilterData::Bytes{{1, 1}}}}}};
  common::AccountFilter by_address;
  by_address.accounts = std::unordered_set<kelnor::Pubkey>{key(1)};
  common::TransactionFilter transactions;
  // key(4) is the first account key of the sample transactions, so this filter meets both the
  // legacy and the batched ones.
  transactions.filter_by_account = key(4);
  transactions.output_type = {true, true, true, true};
  transactions.merge_accounts = true;
  common::TransactionFilter by_signature;
  // Equal to the signature of the legacy samples, 65 bytes of 7; the batched sample is filled with
  // 8 and is not selected.
  const std::vector<uint8_t> signature(65, 7);
  by_signature.signature = kelnor::TypedSignature(signature);

  const std::vector<common::Filter> every = {
      {Slot{}}, {BlockMeta{}}, {AccountsAll{}}, {DeletedAccounts{}}, {Account{token}}, {Account{by_address}},
      {AccountsExcluding{token}}, {FilterTransaction{transactions}}, {FilterTransaction{by_signature}}};
  // The first byte picks the chunk size the stream arrives in.
  auto with_chunking = [](uint8_t chunking, std::vector<uint8_t> stream) {
    stream.insert(stream.begin(), chunking);
    return stream;
  };
  // The target takes this byte modulo its eight chunk sizes: 7 selects 131072 bytes, 1 selects 3
  // and 0 selects single bytes. Reordering that table changes what these seeds exercise.
  write(dir / "every_filter_whole", with_chunking(7, filters_frame(every)));
  std::vector<uint8_t> one_by_one;
  // One frame per filter, so the target's list grows frame by frame and is evaluated after each,
  // unlike the single frame above.
  for (const auto& f : every) {
    auto bytes = filters_frame({f});
    one_by_one.insert(one_by_one.end(), bytes.begin(), bytes.end());
  }
  write(dir / "one_filter_per_message_in_small_chunks", with_chunking(1, one_by_one));
  auto ping = frame({common::wire::Ping{}});
  auto slot_then_ping = filters_frame({{Slot{}}});
  // The ping follows directly in the same stream, so the reader must find the second frame's start
  // from what the first consumed.
  slot_then_ping.insert(slot_then_ping.end(), ping.begin(), ping.end());
  write(dir / "slot_then_ping_bytewise", with_chunking(0, slot_then_ping));
}

void client_decoder_seeds(const fs::path& dir) {
  const common::PreparedDictionaries none(common::Dictionaries::create(0));
  const common::PreparedDictionaries seeded(zov_fuzz::seed_dictionaries());
  // Compressed with LZ4 and the empty set, so reading the update does not depend on the
  // dictionaries it delivers.
  auto update = common::compress(zov_fuzz::seed_dictionaries().encode(), common::lz4_fast(8), none);
  std::vector<uint8_t> update_frame = frame({common::wire::DictionaryUpdate{std::move(*update)}});
  write(dir / "dictionary_update", update_frame);

  std::vector<uint8_t> lz4_stream;
  // The update goes ahead of the events, so a reader has set 1 before payloads that name it.
  std::vector<uint8_t> zstd_stream = update_frame;
  std::size_t n = 0;
  for (const common::MessagePtr& message : zov_fuzz::sample_messages()) {
    auto lz4 = frame(*common::compress_message(message, none));
    auto zstd = frame(*common::compress_message(message, seeded));
    // The nine samples give event_0 to event_8, one zstd frame each, while the two streams collect
    // them all in order.
    write(dir / ("event_" + std::to_string(n++)), zstd);
    lz4_stream.insert(lz4_stream.end(), lz4.begin(), lz4.end());
    zstd_stream.insert(zstd_stream.end(), zstd.begin(), zstd.end());
  }
  write(dir / "every_event_lz4", lz4_stream);
  write(dir / "update_then_every_event_zstd", zstd_stream);
}

// Three shapes of set: one without dictionaries, one with every type filled, and one where only
// Books is present.
void dictionary_file_seeds(const fs::path& dir) {
  write(dir / "empty_set", common::Dictionaries::create(7).encode());
  write(dir / "seed_set", zov_fuzz::seed_dictionaries().encode());
  common::Dictionaries books = common::Dictionaries::create(3);
  books.insert(common::DictionaryType::Books,
               common::CompressionDictionary{5, common::DictionaryType::Books, {0xAA, 0xBB, 0xCC, 0xDD}, 1700000000});
  write(dir / "books_only", books.encode());
}

void config_loader_seeds(const fs::path& dir) {
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  write(dir / "minimal.json", text(R"({"libpath": "lib.so", "quic_plugin": {"address": "[::]:10800"}})"));
  write(dir / "every_key.json", text(R"({
  "libpath": "/opt/lib.so",
  "quic_plugin": {
    "log_level": "zov_geyser_server=debug,warn",
    "address": "127.0.0.1:10800",
    "quic_parameters": {"max_number_of_streams_per_client": 4, "recieve_window_size": 1000,
      "connection_timeout": 3, "max_number_of_connections": 5, "max_ack_delay": 1, "ack_exponent": 2,
      "enable_pacing": false, "cc_algorithm": "bbr", "incremental_priority": false, "enable_gso": false,
      "discover_pmtu": false, "disconnect_laggy_client": false, "unknown": [1, {"a": null}]},
    "compression_parameters": {"compression_type": {"ZstdDictionary": [3, "Books"]}},
    "number_of_retries": 7,
    "allow_accounts": false,
    "allow_accounts_at_startup": true,
    "build_blocks_with_accounts": false,
    "dictionary_compression_config": {"disable_dictionary": false, "update_interval_secs": 0,
      "min_samples_for_training": 1, "max_dictionary_size": 100000, "training_window_size": 5},
    "dictionary_load_path": "d\u00e9/dictionaries.bin",
    "cpu_affinity": "0-3,8,10-11"
  }
})"));
  // The same settings given by position instead of by name, so the order of the values matters
  // here.
  write(dir / "array_form.json",
        text(R"(["lib.so", ["info", "[fe80::1%2]:1", [1, 0], [{"Lz4Fast": -1}], 1, true, false, true,
                  [true, 1, 2, 3, 4], "x"]])"));
  // Malformed on purpose: a trailing comma after the address and an outer object that is never
  // closed, to reach the error path.
  write(dir / "syntax_error.json", text(R"({"libpath": "x", "quic_plugin": {"address": "1.2.3.4:5",})"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  // Each target gets its own subdirectory, since the seeds differ in layout: a filter stream's
  // leading chunk-size byte, for instance, would spoil a dictionary file.
  filter_stream_seeds(dir / "filter_stream");
  client_decoder_seeds(dir / "client_decoder");
  dictionary_file_seeds(dir / "dictionary_file");
  config_loader_seeds(dir / "config_loader");
  return 0;
}
