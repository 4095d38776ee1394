#pragma once
// What the fuzz targets and their seed generator share.
//
// `sample_messages`: one channel message of each kind and shape that filters
// and compression treat differently: a token-like account, a deleted one, a
// vote account, an order-book account, a slot, a block, a legacy transaction
// with inner instructions and return data, a failed one, a batched one with
// steps. `seed_dictionaries`: set 1, five raw-content dictionaries that zstd
// accepts as they are, which the client decoder's store starts with.
// Both are built once and shared read-only.

#include <vector>

#include "common/channel_message.hpp"
#include "common/dictionary.hpp"

namespace zov_fuzz {

const std::vector<zov_geyser_common::MessagePtr>& sample_messages();

zov_geyser_common::Dictionaries seed_dictionaries();

}  // namespace zov_fuzz
