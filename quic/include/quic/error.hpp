#pragma once
// The error value of the QUIC layer: what went wrong, the QUIC error code where
// one exists, and a readable text. A plain value, safe to copy across threads.

#include <cstdint>
#include <string>

namespace zov::quic {

class Error {
 public:
  enum class Kind {
    Setup,              // configuration, socket or TLS set-up was refused
    HandshakeFailed,    // the handshake did not complete (TLS failure, refused peer)
    TimedOut,           // idle timeout or handshake timeout
    LocallyClosed,      // this side closed the connection (code: our application code)
    ApplicationClosed,  // the peer closed the connection (code: its application code)
    TransportError,     // a transport error, ours or the peer's (code: transport error code)
    EndpointClosed,     // the endpoint was closed
    StreamStopped,      // the peer stopped reading this stream (code: its application code)
    StreamReset,        // this side reset the stream (code: our application code)
    StreamResetByPeer,  // the peer reset the stream it was sending (code: its application code)
    InvalidState,       // the operation does not fit the stream's state, e.g. a write after finish
    Cancelled,          // the awaiting operation was cancelled
  };

  Error(Kind kind, std::string text, uint64_t code = 0)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  static Error cancelled() { return Error(Kind::Cancelled, "operation cancelled"); }

  Kind kind() const { return kind_; }
  uint64_t code() const { return code_; }
  // The readable text, e.g. "peer closed the connection: application error 0x0".
  const std::string& message() const { return text_; }
  // The reason phrase of the peer's CONNECTION_CLOSE, when the peer closed the
  // connection and sent one (also part of `message`).
  const std::string& peer_reason() const { return peer_reason_; }
  Error with_peer_reason(std::string reason) && {
    peer_reason_ = std::move(reason);
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  uint64_t code_;
  std::string text_;
  std::string peer_reason_;
};

}  // namespace zov::quic
