#pragma once
// Owning handles for the libnats objects the relay uses, and the text of a
// libnats failure. Each handle destroys its object with the matching libnats
// call; none of them is thread-safe beyond what libnats itself allows.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nats/nats.h>

namespace zov::relay {

struct NatsDeleter {
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
  void operator()(jsConsumerInfo* p) const { jsConsumerInfo_Destroy(p); }
  void operator()(jsMsgMetaData* p) const { jsMsgMetaData_Destroy(p); }
};

using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsDeleter>;
using NatsConnectionPtr = std::unique_ptr<natsConnection, NatsDeleter>;
using JetStreamPtr = std::unique_ptr<jsCtx, NatsDeleter>;
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsDeleter>;
using NatsSubscriptionPtr = std::unique_ptr<natsSubscription, NatsDeleter>;
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, NatsDeleter>;
using ConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, NatsDeleter>;
using MsgMetaDataPtr = std::unique_ptr<jsMsgMetaData, NatsDeleter>;

// "<what>: <status text>[ (JetStream error <code>)][: <last error>]".
std::string nats_failure(std::string_view what, natsStatus status, jsErrCode js_error = static_cast<jsErrCode>(0));

// The comma-separated server URLs as they may be printed: a password or a
// token in a URL's user part shows as "***" ("nats://user:***@host:4222",
// "nats://***@host:4222").
std::string printable_urls(std::string_view urls);

// Options for a connection to the comma-separated server URLs that retries
// for ever after a lost server, `name` shown by the server.
std::expected<NatsOptionsPtr, std::string> connection_options(const std::string& urls, const std::string& name);

}  // namespace zov::relay
