#pragma once
// Internal: the server endpoint's routes, from connection ID to connection.
//
// The table is split into one part per socket of the endpoint, by the
// socket a packet carrying the ID is steered to (cid_steering.hpp), each part
// behind its own mutex: a receiver looks up the IDs of its own socket's
// packets, and the connections that issue and retire those IDs run on the
// same thread, so the parts are not contended. An ID the kernel did not
// steer is still found, in the part its first byte names. Keys are held
// without a heap allocation.
//
// Thread-safe.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cid_steering.hpp"

namespace zov::quic::detail {

// `Route` is what an ID leads to (the endpoint's: its connection); a
// default-constructed one means none.
template <class Route>
class RouteTable {
 public:
  explicit RouteTable(uint32_t parts) : parts_(parts == 0 ? 1 : parts) {}

  // Where `cid` routes to; none when it is unknown (or longer than QUIC
  // allows, and so never added).
  Route find(std::span<const uint8_t> cid) const {
    if (cid.size() > kMaxLength) return Route{};
    const Part& part = parts_[part_of(cid)];
    std::lock_guard lock(part.mu);
    auto it = part.routes.find(Key(cid));
    return it == part.routes.end() ? Route{} : it->second;
  }
  void add(std::span<const uint8_t> cid, const Route& route) {
    if (cid.size() > kMaxLength) return;
    Part& part = parts_[part_of(cid)];
    std::lock_guard lock(part.mu);
    part.routes[Key(cid)] = route;
  }
  void remove(std::span<const uint8_t> cid) {
    if (cid.size() > kMaxLength) return;
    Part& part = parts_[part_of(cid)];
    std::lock_guard lock(part.mu);
    part.routes.erase(Key(cid));
  }
  void clear() {
    for (auto& part : parts_) {
      std::lock_guard lock(part.mu);
      part.routes.clear();
    }
  }

 private:
  static constexpr size_t kMaxLength = NGTCP2_MAX_CIDLEN;

  struct Key {
    explicit Key(std::span<const uint8_t> cid) : length(static_cast<uint8_t>(cid.size())) {
      if (!cid.empty()) std::memcpy(bytes.data(), cid.data(), cid.size());  // an empty span may be null
    }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
    bool operator==(const Key& other) const { return view() == other.view(); }
    std::array<uint8_t, kMaxLength> bytes{};
    uint8_t length;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return std::hash<std::string_view>{}(key.view()); }
  };
  struct Part {
    mutable std::mutex mu;
    std::unordered_map<Key, Route, KeyHash> routes;
  };

  // The part of `cid`: the socket its packets are steered to.
  size_t part_of(std::span<const uint8_t> cid) const {
    return cid.empty() ? 0 : CidSteering::socket_of(cid[0], static_cast<uint32_t>(parts_.size()));
  }

  std::vector<Part> parts_;
};

}  // namespace zov::quic::detail
