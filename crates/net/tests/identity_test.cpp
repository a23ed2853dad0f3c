#include "velm/net/crypto/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/temp_dir.hpp"

namespace velm::net {
namespace {

namespace fs = std::filesystem;
using testing::from_hex;
using testing::to_hex;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

IdentityKey key_from_hex(std::string_view hex) {
  auto seed = from_hex(hex);
  return IdentityKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(IdentityKey, MatchesRfc8032) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "d"
       "c6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    IdentityKey key = key_from_hex(c.seed);
    EXPECT_EQ(to_hex(key.public_key()), c.public_key);
    const auto message = from_hex(c.message);
    const Signature signature = key.sign(message);
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(verify_signature(key.public_key(), message, signature).has_value());
    auto tampered = signature;
    tampered[10] ^= 1;
    auto refused = verify_signature(key.public_key(), message, tampered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "signature verification failed");
  }
}

TEST(IdentityKey, MoveWipesTheSource) {
  IdentityKey a = key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  IdentityKey b = std::move(a);
  EXPECT_EQ(to_hex(b.seed()), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(to_hex(a.seed()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
}

TEST(IdentityFile, FirstLoadCreatesFoldersAndPrivateFileThenReloadsSameKey) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "data" / "velm" / "identity.key";
  auto first = load_or_create_identity(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(read_file(path).size(), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  auto second = load_or_create_identity(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(to_hex(second->seed()), to_hex(read_file(path)));
}

TEST(IdentityFile, WrongLengthIsRefusedAndLeftUntouched) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "identity.key";
  for (std::size_t size : {0u, 1u, 31u, 33u, 64u, 1u << 20}) {
    const std::vector<std::uint8_t> content(size, 0x42);
    write_file(path, content);
    auto loaded = load_or_create_identity(path);
    ASSERT_FALSE(loaded.has_value()) << size;
    EXPECT_EQ(loaded.error().message(), "malformed identity key file") << size;
    EXPECT_EQ(loaded.error().debug(), "Malformed(\"identity key file\")");
    EXPECT_EQ(read_file(path), content) << size;
  }
}

TEST(IdentityFile, LeftoverTemporaryFileFromACrashIsReplaced) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "identity.key";
  const fs::path temp = dir.path() / "identity.key.tmp";
  write_file(temp, std::vector<std::uint8_t>(7, 1));  // a write cut short
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  auto created = load_or_create_identity(path);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path).size(), 32u);
}

TEST(IdentityFile, SaveReplacesAtomicallyAndReportsFolderErrors) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "identity.key";
  IdentityKey a = key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  IdentityKey b = key_from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ASSERT_TRUE(save_identity_key(path, a).has_value());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(save_identity_key(path, b).has_value());
  // A new file took the old one's place (rename); the old one was never truncated in place.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(to_hex(read_file(path)), to_hex(b.seed()));

  // The rename fails (a folder holds the name): nothing is left behind.
  const fs::path occupied = dir.path() / "occupied.key";
  fs::create_directory(occupied);
  auto refused = save_identity_key(occupied, a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            CryptoError(CryptoError::Io{std::error_code(EISDIR, std::system_category())}));
  EXPECT_FALSE(fs::exists(occupied.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(occupied));

  // A regular file where a folder should be.
  write_file(dir.path() / "blocker", {1});
  auto blocked = save_identity_key(dir.path() / "blocker" / "sub" / "identity.key", a);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(),
            CryptoError(CryptoError::Io{std::error_code(ENOTDIR, std::system_category())}));
  EXPECT_EQ(blocked.error().message(), "key file: Not a directory");
}

TEST(IdentityFile, UnreadablePathsGiveIoErrors) {
  testing::TempDir dir;
  struct Case {
    fs::path path;
    int errno_value;
  };
  write_file(dir.path() / "plain", {1});
  fs::create_directory(dir.path() / "folder");
  const Case cases[] = {
      {dir.path() / "folder", EISDIR},                   // opens, but read fails
      {dir.path() / "plain" / "identity.key", ENOTDIR},  // open fails with other than ENOENT
  };
  for (const Case& c : cases) {
    auto loaded = load_or_create_identity(c.path);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error(),
              CryptoError(CryptoError::Io{std::error_code(c.errno_value, std::system_category())}));
    EXPECT_EQ(loaded.error().message(),
              "key file: " + std::system_category().message(c.errno_value));
  }
}

TEST(Identity, GeneratedKeysDifferAndPkcs8CarriesTheSeed) {
  auto a = generate_identity();
  auto b = generate_identity();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  const SecretBytes<48> doc = identity_pkcs8(*a);
  EXPECT_EQ(to_hex(std::span(doc.data(), 16)), "302e020100300506032b657004220420");
  EXPECT_EQ(to_hex(std::span(doc.data() + 16, 32)), to_hex(a->seed()));
}

TEST(Registration, MessageLayoutAndSignature) {
  IdentityKey key =
      key_from_hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
  const auto challenge = testing::counting(0x10, 32);
  const auto exporter_bytes = testing::counting(0xa0, 32);
  const std::span<const std::uint8_t, 32> exporter(exporter_bytes.data(), 32);
  const auto message = registration_message(challenge, exporter, 0x0102030405060708);
  ASSERT_EQ(message.size(), kRegistrationLabel.size() + 32 + 32 + 8);
  EXPECT_EQ(message.capacity(), message.size());
  EXPECT_EQ(std::string(message.begin(), message.begin() + kRegistrationLabel.size()),
            kRegistrationLabel);
  const std::size_t l = kRegistrationLabel.size();
  EXPECT_EQ(std::vector(message.begin() + l, message.begin() + l + 32), challenge);
  EXPECT_EQ(std::vector(message.begin() + l + 32, message.begin() + l + 64), exporter_bytes);
  EXPECT_EQ(to_hex(std::span(message).last(8)), "0807060504030201");
  const auto no_id = registration_message({}, exporter, 0);
  EXPECT_EQ(to_hex(std::span(no_id).last(8)), "0000000000000000");

  const Signature signature = sign_registration(key, challenge, exporter, 0x0102030405060708);
  EXPECT_TRUE(verify_signature(key.public_key(), message, signature).has_value());
  // Bound to the device ID and the challenge.
  EXPECT_FALSE(verify_signature(key.public_key(),
                                registration_message(challenge, exporter, 0x0102030405060709),
                                signature)
                   .has_value());
  EXPECT_NE(sign_registration(key, testing::counting(0x11, 32), exporter, 0x0102030405060708),
            signature);
}

TEST(CryptoError, DisplayTexts) {
  struct Case {
    CryptoError error;
    const char* text;
  };
  const Case cases[] = {
      {CryptoError::Malformed{"hex key"}, "malformed hex key"},
      {CryptoError::BadSignature{}, "signature verification failed"},
      {CryptoError::Random{"unexpected situation"},
       "system randomness unavailable: unexpected situation"},
      {CryptoError::Certificate{"bad key"}, "certificate generation failed: bad key"},
      {CryptoError::Tls{"gnutls_priority_init2", -50},
       "TLS configuration failed: gnutls_priority_init2: The request is invalid. (-50)"},
      {CryptoError::Password{"out of memory"}, "password hashing failed: out of memory"},
      {CryptoError::Io{std::error_code(ENOENT, std::system_category())},
       "key file: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(format_crypto_error(c.error), c.text);
  }
  EXPECT_EQ(CryptoError(CryptoError::Random{"x"}).debug(), "Random(\"x\")");
  EXPECT_EQ(CryptoError(CryptoError::BadSignature{}).debug(), "BadSignature");
}

}  // namespace
}  // namespace velm::net
