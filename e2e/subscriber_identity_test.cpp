// Who may subscribe, through the real handshake: the plugin's allow-list of
// subscriber keys, its identity kept in a key file, and subscribers pinning
// that identity.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugin_host.hpp"
#include "quic/key_file.hpp"
#include "sdk/pubkey.hpp"

namespace e2e {
namespace {

using zov::client::SubscriberOptions;
using zov::quic::Keypair;

// Keys take this text form in the configuration, the log and the error messages, so expected
// strings are built from raw keys with it.
std::string base58(const std::array<uint8_t, 32>& key) { return kelnor::base58_encode(key.data(), key.size()); }

// Leaves the server address unset: tests that call Subscriber::connect directly fill it in from
// host->address().
SubscriberOptions as(const Keypair& identity) {
  SubscriberOptions options;
  options.identity = identity;
  options.connect_timeout = 3s;
  return options;
}

// Each test gets its own directory, log capture and host. Members are destroyed in reverse order,
// so the host goes first, while its directory and the capture still exist.
class SubscriberIdentityTest : public ::testing::Test {
 protected:
  // Whether `options` can subscribe: a slot published now reaches it.
  bool receives_slots(zov::client::Subscriber& sub) {
    if (!sub.send_filters({{zov_geyser_common::filter_kind::Slot{}}})) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The slot is published again each round, because one sent before the server has applied the
    // filter would not arrive. A round without a slot message just tries again until the 10
    // seconds are up.
    while (std::chrono::steady_clock::now() < deadline) {
      (void)host->slot(7);
      auto e = sub.next(50ms);
      if (e && e->kind == zov::client::Event::Kind::Message && e->message.slot()) return true;
    }
    return false;
  }

  StderrCapture log;
  TempDir dir;
  std::unique_ptr<PluginHost> host = std::make_unique<PluginHost>(dir.path());
};

TEST_F(SubscriberIdentityTest, OnlyListedSubscriberKeysGetThroughTheHandshake) {
  const Keypair first = Keypair::generate(), second = Keypair::generate(), stranger = Keypair::generate();
  ServerOptions o;
  // Yields a JSON member of the form "allowed_subscribers": ["A", "B"]. Two keys, so that a match
  // on a later entry is checked as well as one on the first.
  o.extra = "\"allowed_subscribers\": [\"" + base58(first.public_key) + "\", \"" + base58(second.public_key) + "\"]";
  ASSERT_TRUE(host->load(o));

  for (const Keypair* listed : {&first, &second}) {
    auto sub = host->connect(as(*listed));
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_TRUE(receives_slots(**sub));
  }

  auto refused = zov::client::Subscriber::connect([&] {
    auto options = as(stranger);
    options.server = host->address();
    return options;
  }());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the server refused this subscriber's key " + base58(stranger.public_key)),
            std::string::npos)
      << refused.error();
  // Waits, since the server may write its log after the client has returned. The match stops
  // before the port, which differs between connections.
  EXPECT_TRUE(log.wait_for("refused subscriber 127.0.0.1:"));
  EXPECT_TRUE(log.contains("key " + base58(stranger.public_key) + " is not in allowed_subscribers")) << log.text();

  // A subscriber without a key of its own presents a fresh one: refused too.
  SubscriberOptions anonymous;
  anonymous.server = host->address();
  anonymous.connect_timeout = 3s;
  EXPECT_FALSE(zov::client::Subscriber::connect(anonymous));
}

TEST_F(SubscriberIdentityTest, TheServerKeepsItsKeyAcrossLoadsAndSubscribersPinIt) {
  ServerOptions o;
  // The relative path is expected to resolve inside the test's directory, where key_path looks for
  // it.
  o.extra = "\"identity_key_path\": \"server.pem\"";
  ASSERT_TRUE(host->load(o));
  const std::string key_path = dir.path() / "server.pem";
  ASSERT_TRUE(log.wait_for("created server identity key file " + key_path));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds; what remains must be owner read and
  // write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto identity = zov::quic::read_key_file(key_path);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_TRUE(log.contains("public key " + base58(identity->public_key)));
  const std::string secret_pem = zov::quic::key_file_text(*identity);
  // Takes 40 characters after the first line break, past the PEM header line, which is no secret
  // and would prove nothing.
  const std::string secret_base64 = secret_pem.substr(secret_pem.find('\n') + 1, 40);
  EXPECT_FALSE(log.contains(secret_base64)) << "the secret key is never logged";

  SubscriberOptions pinned = as(Keypair::generate());
  pinned.server_key = identity->public_key;
  {
    // The inner scope ends this subscription before the plugin is unloaded.
    auto sub = host->connect(pinned);
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_TRUE(receives_slots(**sub));
  }

  // Reloaded: the same key, so the pin holds.
  host->plugin().on_unload();
  // The key file now exists, so this load must read it instead of creating one; a new key would
  // break the pin.
  ASSERT_TRUE(host->load(o));
  EXPECT_TRUE(log.wait_for("loaded server identity key file " + key_path));
  auto again = host->connect(pinned);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(receives_slots(**again));

  // Pinned to another key: refused by the subscriber, saying so.
  SubscriberOptions wrong_pin = pinned;
  wrong_pin.server_key = Keypair::generate().public_key;
  wrong_pin.server = host->address();
  auto refused = zov::client::Subscriber::connect(wrong_pin);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the server's key " + base58(identity->public_key) + " is not the pinned server key " +
                                 base58(*wrong_pin.server_key)),
            std::string::npos)
      << refused.error();
}

TEST_F(SubscriberIdentityTest, AKeyFileOthersMayReadFailsTheLoad) {
  const std::string key_path = dir.path() / "server.pem";
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // the mode changes and the load reads it.
  std::ofstream(key_path) << zov::quic::key_file_text(Keypair::generate());
  ::chmod(key_path.c_str(), 0644);
  ServerOptions o;
  o.extra = "\"identity_key_path\": \"server.pem\"";
  auto loaded = host->load(o);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().detail.find("chmod 600"), std::string::npos) << loaded.error().detail;
}

}  // namespace
}  // namespace e2e
