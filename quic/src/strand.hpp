#pragma once
// The strands of the QUIC layer: one per connection, one per socket reader,
// one for the endpoint's accept queue.
//
// They run on their io_context's own executor rather than on a type-erased
// one. `asio::any_io_executor` then holds such a strand in place, so that
// every executor derived from it (each post asks for `blocking.never`, each
// parked wait for `outstanding_work.tracked`, each coroutine step for its
// own) is made without a heap allocation: a strand over `any_io_executor`
// costs one per derived executor.
//
// Every executor the QUIC layer is given must belong to an `asio::io_context`
// (`belongs_to_io_context`); the public entry points refuse others.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace zov::quic::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

bool belongs_to_io_context(const asio::any_io_executor& executor);

// A new strand on the io_context `executor` belongs to.
Strand make_strand_on(const asio::any_io_executor& executor);

}  // namespace zov::quic::detail
