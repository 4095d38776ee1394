/*
 * Adds up the heap memory a message holds, walking its value recursively through the overloads of
 * `owned`. `heap_bytes` starts with the message's shared block and adds what the value owns. An
 * overload counts only memory outside the object it is given, because the object's own bytes are
 * counted by whatever holds it. Vectors and strings count by capacity, so spare room is included.
 */
#include "common/heap_bytes.hpp"

#include <string>
#include <type_traits>
#include <vector>

namespace zov_geyser_common {
namespace {

// The heap a value owns beyond its own bytes. Records with codec fields are
// walked field by field; plain values own nothing.
// Every overload is declared before any is defined: the templates among them
// find the others by ordinary lookup, whatever namespace the type is in.
template <class T>
uint64_t owned(const T& v);
template <class E>
uint64_t owned(const std::vector<E>& v);
template <class T>
uint64_t owned(const std::optional<T>& o);
template <class... Ts>
uint64_t owned(const std::variant<Ts...>& v);
template <class T>
uint64_t owned(const Box<T>& b);
uint64_t owned(const std::string& s);
uint64_t owned(const kelnor::TypedSignature& s);
uint64_t owned(const kelnor::TransactionError& e);
uint64_t owned(const kelnor::VersionedMessage& m);
uint64_t owned(const kelnor_account::Account& a);
uint64_t owned(const AccountData& a);
uint64_t owned(const BlockMeta& b);
uint64_t owned(const TransactionMeta& m);
uint64_t owned(const BatchedStepMeta& s);
uint64_t owned(const Transaction& t);

template <class E>
uint64_t owned(const std::vector<E>& v) {
  // Covers the whole buffer, unused slots too; the elements then add only what they own beyond it.
  // Trivially copyable elements own nothing, so they need no loop.
  uint64_t bytes = allocated_bytes(v.capacity() * sizeof(E));
  if constexpr (!std::is_trivially_copyable_v<E>)
    for (const E& e : v) bytes += owned(e);
  return bytes;
}

// A capacity of 15 costs nothing, while 31 counts as a block of 32 bytes, the extra one being the
// terminator.
uint64_t owned(const std::string& s) {
  // libstdc++ keeps up to 15 characters inline.
  return s.capacity() > 15 ? allocated_bytes(s.capacity() + 1) : 0;
}

template <class T>
uint64_t owned(const std::optional<T>& o) {
  return o ? owned(*o) : 0;
}

template <class... Ts>
uint64_t owned(const std::variant<Ts...>& v) {
  return std::visit([](const auto& alt) { return owned(alt); }, v);
}

template <class T>
uint64_t owned(const Box<T>& b) {
  // The boxed object is itself on the heap, so its own size counts here, unlike that of a value
  // held in place.
  return allocated_bytes(sizeof(T)) + owned(*b);
}

uint64_t owned(const kelnor::TypedSignature& s) {
  return s.size() > kelnor::TypedSignature::kInlineCapacity ? allocated_bytes(s.size()) : 0;
}

uint64_t owned(const kelnor::TransactionError& e) { return owned(e.instruction_error.borsh_io_error); }

uint64_t owned(const kelnor::VersionedMessage& m) { return owned(m.value); }

uint64_t owned(const kelnor_account::Account& a) { return owned(a.data); }

uint64_t owned(const AccountData& a) { return owned(a.account); }

uint64_t owned(const BlockMeta& b) { return owned(b.parent_blockhash) + owned(b.blockhash); }

uint64_t owned(const TransactionMeta& m) {
  return owned(m.error) + owned(m.inner_instructions) + owned(m.return_data);
}

uint64_t owned(const BatchedStepMeta& s) { return owned(s.signatures) + owned(s.meta); }

uint64_t owned(const Transaction& t) {
  return owned(t.signatures) + owned(t.message) + owned(t.transaction_meta) + owned(t.batched_steps_meta);
}

template <class T, class M>
uint64_t owned_field(const T& v, M T::*member) {
  return owned(v.*member);
}

// Some fields come as a member pointer wrapped in a `ShortVecField`; unwrapping it lets the fold
// below treat both forms alike.
template <class T, class M>
uint64_t owned_field(const T& v, kelnor::codec::ShortVecField<M> field) {
  return owned(v.*field.member);
}

template <class T>
uint64_t owned(const T& v) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    return 0;
  } else {
    // A new type that is neither trivially copyable nor a codec record stops the build here
    // instead of being counted as zero.
    static_assert(kelnor::codec::Record<T>, "no rule for the heap this type owns");
    // The null pointer only carries the type. Starting the fold at 0 gives a record without fields
    // a total of 0.
    return std::apply([&](auto... field) { return (uint64_t{0} + ... + owned_field(v, field)); },
                      codec_fields(static_cast<const T*>(nullptr)));
  }
}

}  // namespace

uint64_t heap_bytes(const Message& message) {
  return shared_block_bytes<Message>() + owned(message.value);
}

}  // namespace zov_geyser_common
