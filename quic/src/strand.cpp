#include "strand.hpp"

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace zov::quic::detail {
namespace {

// An io_context's executor carries its properties in its type (blocking.never,
// relationship.continuation, outstanding_work.tracked: three bits).
template <unsigned Bits>
using ContextExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;

// The executor held by `executor` if it is a `T`. (This Asio's `target<T>()`
// casts without looking.)
template <class T>
const T* held_as(const asio::any_io_executor& executor) {
  return executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

// The io_context of the context executor `T` held by `executor`, if it is one.
template <class T>
asio::io_context* context_if_held(const asio::any_io_executor& executor) {
  const T* held = held_as<T>(executor);
  return held ? &held->context() : nullptr;
}

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  if (const auto* strand = held_as<Strand>(executor)) return &strand->get_inner_executor().context();
  if (const auto* strand = held_as<asio::strand<asio::any_io_executor>>(executor))
    return io_context_of(strand->get_inner_executor());
  return [&]<unsigned... Bits>(std::integer_sequence<unsigned, Bits...>) {
    asio::io_context* found = nullptr;
    (void)((found = context_if_held<ContextExecutor<Bits>>(executor)) || ...);
    return found;
  }(std::make_integer_sequence<unsigned, 8>{});
}

}  // namespace

bool belongs_to_io_context(const asio::any_io_executor& executor) { return io_context_of(executor) != nullptr; }

Strand make_strand_on(const asio::any_io_executor& executor) {
  asio::io_context* context = io_context_of(executor);
  if (!context) throw std::invalid_argument("the QUIC layer's executors must belong to an asio::io_context");
  return asio::make_strand(context->get_executor());
}

}  // namespace zov::quic::detail
