// Key files as an operator meets them: created once and kept, refused when
// others may read them or when they hold something else.
#include "quic/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "testkit/temp_dir.hpp"

namespace zov::quic {
namespace {

// RFC 8032, test 1: the secret key and its public key.
constexpr const char* kRfcKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::array<uint8_t, 32> kRfcPublicKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                                   0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                                   0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

class KeyFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = temp_.write(name, text);
    ::chmod(path.c_str(), mode);
    return path;
  }

  zov::testkit::TempDir temp_{"zov-key"};
  const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(KeyFileTest, CreatedOnFirstUseWithMode0600AndKeptAfterwards) {
  const std::string path = dir_ / "identity.pem";
  auto first = load_or_create_key_file(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = load_or_create_key_file(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->keypair, first->keypair);
  EXPECT_EQ(read_key_file(path).value(), first->keypair);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary file is left behind";
}

TEST_F(KeyFileTest, ReadsTheFormOpensslWrites) {
  auto keypair = read_key_file(write("rfc.pem", kRfcKeyPem, 0600));
  ASSERT_TRUE(keypair) << keypair.error().message();
  EXPECT_EQ(keypair->public_key, kRfcPublicKey);
  EXPECT_EQ(key_file_text(*keypair), kRfcKeyPem);
}

TEST_F(KeyFileTest, RefusesFilesOthersMayReadAndFilesOfAnotherKind) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string error_part;
  };
  const Case cases[] = {
      {"group readable", kRfcKeyPem, 0640, "mode 0640 lets the group or others at the key"},
      {"world readable", kRfcKeyPem, 0604, "chmod 600"},
      {"not PEM", "just text\n", 0600, "not a PEM \"PRIVATE KEY\""},
      {"an Ed448 key",
       "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VxBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
       "-----END PRIVATE KEY-----\n",
       0600, "not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("key.pem", c.text, c.mode);
    auto read = read_key_file(path);
    auto loaded = load_or_create_key_file(path);
    ASSERT_FALSE(read);
    ASSERT_FALSE(loaded);
    for (const Error& error : {read.error(), loaded.error()}) {
      EXPECT_NE(error.message().find(c.error_part), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(path), std::string::npos) << "the error names the file";
      EXPECT_EQ(error.message().find("MC4CAQ"), std::string::npos) << "the key is never shown";
    }
  }
  auto directory = load_or_create_key_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message().find("not a regular file"), std::string::npos) << directory.error().message();
}

// A FIFO or a device where the key file should be is refused at once: the
// node's thread that loads the plugin never waits for a writer.
TEST_F(KeyFileTest, AFifoInPlaceOfTheKeyIsRefusedWithoutWaiting) {
  const std::string path = dir_ / "identity.pem";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<std::expected<Keypair, Error>()> read;
  };
  const Case cases[] = {
      {"read_key_file", [&] { return read_key_file(path); }},
      {"load_or_create_key_file",
       [&]() -> std::expected<Keypair, Error> {
         auto loaded = load_or_create_key_file(path);
         if (!loaded) return std::unexpected(loaded.error());
         return loaded->keypair;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = std::async(std::launch::async, c.read);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the reader that waits for a writer, so that the test ends.
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "opening the key file waited for a writer to the FIFO";
    }
    auto read = result.get();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("not a regular file"), std::string::npos) << read.error().message();
  }
}

TEST(CertificateKeyTest, TheEd25519KeyOfACertificate) {
  const Keypair keypair = Keypair::generate();
  auto certificate = make_self_signed_certificate(keypair);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(ed25519_key_of_certificate(certificate->certificate_der), keypair.public_key);
  const std::vector<uint8_t> garbage(100, 0x30);
  EXPECT_EQ(ed25519_key_of_certificate(garbage), std::nullopt);
  EXPECT_EQ(ed25519_key_of_certificate({}), std::nullopt);
}

}  // namespace
}  // namespace zov::quic
