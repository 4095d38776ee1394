#include "strand.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

namespace zov::quic::detail {
namespace {

// An io_context's executor carries its properties in its type (blocking.never,
// relationship.continuation, outstanding_work.tracked: three bits).
template <unsigned Bits>
using ContextExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  if (const auto* strand = executor.target<Strand>()) return &strand->get_inner_executor().context();
  asio::io_context* found = nullptr;
  [&]<unsigned... Bits>(std::integer_sequence<unsigned, Bits...>) {
    ((found = found ? found
                    : executor.target<ContextExecutor<Bits>>() ? &executor.target<ContextExecutor<Bits>>()->context()
                                                               : nullptr),
     ...);
  }(std::make_integer_sequence<unsigned, 8>{});
  return found;
}

}  // namespace

bool belongs_to_io_context(const asio::any_io_executor& executor) { return io_context_of(executor) != nullptr; }

Strand make_strand_on(const asio::any_io_executor& executor) {
  asio::io_context* context = io_context_of(executor);
  if (!context) throw std::invalid_argument("the QUIC layer's executors must belong to an asio::io_context");
  return asio::make_strand(context->get_executor());
}

}  // namespace zov::quic::detail
