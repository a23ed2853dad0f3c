#include "velm/core/state/state_files.hpp"
#include "velm/base/log.hpp"
#include "velm/core/rendezvous/device_id_file.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace velm::core {
namespace {

using net::testing::TempDir;
using testing::bytes_of;
using testing::to_hex;

void write_raw(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

PasswordCredential sample_credential(uint8_t fill = 0xA0) {
  StretchedHash hash;
  for (size_t i = 0; i < hash.size(); ++i) hash.data()[i] = static_cast<uint8_t>(fill + i);
  std::vector<uint8_t> salt(16);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 17);
  return PasswordCredential(kPermanentSlot, salt, 19456, 2, 1, std::move(hash));
}

class StateFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(StateFiles, DeviceIdIsReadLeniently) {
  struct Case {
    const char* name;
    std::string_view content;
    uint64_t expected;
  };
  const std::string huge(5000, '7');
  const Case cases[] = {
      {"space before, CR LF after", " 123\r\n", 123},
      {"plus sign", "+123", 123},
      {"nine digits and line feed", "123456789\n", 123456789},
      {"largest u64", "18446744073709551615\n", 18446744073709551615u},
      {"u64 overflow", "18446744073709551616", 0},
      {"21 digits", "123456789012345678901", 0},
      {"minus sign", "-1", 0},
      {"letter after digits", "123a", 0},
      {"inner space", "12 3", 0},
      {"empty", "", 0},
      {"only white space", " \n\t", 0},
      {"lone plus", "+", 0},
      {"lone minus", "-", 0},
      {"two plus signs", "++5", 0},
      {"zero", "0\n", 0},
      {"Unicode white space",
       "\xc2\xa0"
       "42\xe3\x80\x80",
       42},
      {"Arabic-Indic digits", "\xd9\xa1\xd9\xa2", 0},
      {"not UTF-8",
       "\xff"
       "42",
       0},
      {"oversized file", huge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(dir.path() / "device-id", c.content);
    EXPECT_EQ(load_device_id(dir.path()), c.expected);
  }
  std::filesystem::remove(dir.path() / "device-id");
  EXPECT_EQ(load_device_id(dir.path()), 0u);
  EXPECT_EQ(load_device_id(dir.path() / "missing-folder"), 0u);
}

TEST_F(StateFiles, DeviceIdIsWrittenAsDecimalAndLineFeed) {
  ASSERT_TRUE(save_device_id(dir.path(), 123456789).has_value());
  EXPECT_EQ(read_raw(dir.path() / "device-id"), "123456789\n");
  EXPECT_EQ(load_device_id(dir.path()), 123456789u);
  ASSERT_TRUE(save_device_id(dir.path(), 0).has_value());
  EXPECT_EQ(read_raw(dir.path() / "device-id"), "0\n");
  EXPECT_EQ(load_device_id(dir.path()), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device-id.tmp"));
}

TEST_F(StateFiles, PermanentPasswordRoundTripUserOnly) {
  const PasswordCredential credential = sample_credential();
  ASSERT_TRUE(save_permanent_password(dir.path(), credential).has_value());
  const auto path = dir.path() / "permanent-password";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "permanent-password.tmp"));
  EXPECT_EQ(read_raw(path),
            "v1 1 " + to_hex(credential.salt()) + " 19456 2 1 " + to_hex(credential.hash()) + "\n");
  EXPECT_TRUE(
      std::regex_match(read_raw(path), std::regex("v1 1 [0-9a-f]{32} 19456 2 1 [0-9a-f]{64}\n")));

  const auto loaded = load_permanent_password(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->slot(), credential.slot());
  EXPECT_EQ(to_hex(loaded->salt()), to_hex(credential.salt()));
  EXPECT_EQ(loaded->memory_kib(), credential.memory_kib());
  EXPECT_EQ(loaded->iterations(), credential.iterations());
  EXPECT_EQ(loaded->parallelism(), credential.parallelism());
  EXPECT_EQ(to_hex(loaded->hash()), to_hex(credential.hash()));

  // A real credential survives the round trip and still verifies its password.
  auto made = make_password_credential("round trip", kPermanentSlot);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(save_permanent_password(dir.path(), *made).has_value());
  const auto reloaded = load_permanent_password(dir.path());
  ASSERT_TRUE(reloaded.has_value());
  auto again = stretch_password("round trip", reloaded->parameters());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_hex(again->span()), to_hex(made->hash()));
}

// Captures what the state-file module logs.
class LogCapture {
 public:
  LogCapture() : logger_(module_logger("velm_core::lib")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { logger_->sinks().pop_back(); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(StateFiles, DamagedOrForeignPermanentPasswordRecordsLoadAsNone) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::string hash = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  auto record = [&](std::string slot, std::string s, std::string mem, std::string it,
                    std::string par, std::string h) {
    return "v1 " + slot + " " + s + " " + mem + " " + it + " " + par + " " + h + "\n";
  };
  struct Case {
    const char* name;
    std::string content;
    bool loads;
    bool warns;  // well-formed, but not a record this device makes
  };
  const Case cases[] = {
      {"good", record("1", salt, "19456", "2", "1", hash), true, false},
      {"upper-case hex",
       record("1", "00112233445566778899AABBCCDDEEFF", "19456", "2", "1",
              "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"),
       true, false},
      {"plus sign, tabs and CR LF", "\tv1  +1\t" + salt + " 19456 2 1 " + hash + "\r\n", true,
       false},
      {"costs at the bounds", record("1", salt, "262144", "10", "8", hash), true, false},
      {"eight fields", record("1", salt, "19456", "2", "1", hash + " extra"), false, false},
      {"six fields", "v1 1 " + salt + " 19456 2 " + hash + "\n", false, false},
      {"upper-case tag", "V1" + record("1", salt, "19456", "2", "1", hash).substr(2), false, false},
      {"31-byte hash", record("1", salt, "19456", "2", "1", hash.substr(2)), false, false},
      {"odd salt digits", record("1", salt.substr(1), "19456", "2", "1", hash), false, false},
      {"hash not hex", record("1", salt, "19456", "2", "1", "zz" + hash.substr(2)), false, false},
      {"slot not a number", record("x", salt, "19456", "2", "1", hash), false, false},
      {"memory above u32", record("1", salt, "4294967296", "2", "1", hash), false, false},
      {"negative iterations", record("1", salt, "19456", "-2", "1", hash), false, false},
      {"empty", "", false, false},
      {"slot 0", record("0", salt, "19456", "2", "1", hash), false, true},
      {"slot 7", record("7", salt, "19456", "2", "1", hash), false, true},
      {"15-byte salt", record("1", salt.substr(2), "19456", "2", "1", hash), false, true},
      {"empty salt field can't be expressed; 17-byte salt",
       record("1", salt + "00", "19456", "2", "1", hash), false, true},
      {"memory 8191", record("1", salt, "8191", "2", "1", hash), false, true},
      {"memory u32 max", record("1", salt, "4294967295", "2", "1", hash), false, true},
      {"iterations 0", record("1", salt, "19456", "0", "1", hash), false, true},
      {"iterations 11", record("1", salt, "19456", "11", "1", hash), false, true},
      {"parallelism 9", record("1", salt, "19456", "2", "9", hash), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(dir.path() / "permanent-password", c.content);
    LogCapture log;
    const auto loaded = load_permanent_password(dir.path());
    EXPECT_EQ(loaded.has_value(), c.loads);
    const std::string logged = log.text();
    EXPECT_EQ(!logged.empty(), c.warns) << logged;
    // A warning names the reason only: nothing of the record's content.
    EXPECT_EQ(logged.find(hash.substr(0, 16)), std::string::npos) << logged;
    EXPECT_EQ(logged.find(salt.substr(4, 16)), std::string::npos) << logged;
    EXPECT_EQ(logged.find("19456"), std::string::npos) << logged;
    // The file is left as it was.
    EXPECT_EQ(read_raw(dir.path() / "permanent-password"), c.content);
  }
}

TEST_F(StateFiles, RemovingThePermanentPassword) {
  const auto path = dir.path() / "permanent-password";
  ASSERT_TRUE(save_permanent_password(dir.path(), std::nullopt).has_value());  // none there
  ASSERT_TRUE(save_permanent_password(dir.path(), sample_credential()).has_value());
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(save_permanent_password(dir.path(), std::nullopt).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(load_permanent_password(dir.path()).has_value());
  // A failure other than a missing file is reported.
  std::filesystem::create_directory(path);
  write_raw(path / "inside", "x");
  auto removed = save_permanent_password(dir.path(), std::nullopt);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().call, "unlink");
}

TEST_F(StateFiles, StateFolderIsCreatedWithItsParentsUserOnly) {
  const auto nested = dir.path() / "a" / "b" / "core";
  auto made = ensure_state_dir(nested);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_TRUE(ensure_state_dir(nested).has_value());  // existing: no error

  write_raw(dir.path() / "file", "x");
  auto blocked = ensure_state_dir(dir.path() / "file" / "core");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, std::error_code(ENOTDIR, std::generic_category()));
}

TEST_F(StateFiles, AtomicWriteReplacesStaleTemporaryAndReportsFailures) {
  const auto path = dir.path() / "permanent-password";
  const auto temp = dir.path() / "permanent-password.tmp";
  // A leftover temporary file readable by everyone is not reused with its mode.
  write_raw(temp, "stale content that is longer than the new one");
  ::chmod(temp.c_str(), 0644);
  const std::string content = "new\n";
  ASSERT_TRUE(write_file_atomically(path, bytes_of(content)).has_value());
  EXPECT_EQ(read_raw(path), content);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The rename fails (the target is a folder): the error names the call and the temporary
  // file is gone.
  const auto folder = dir.path() / "taken";
  std::filesystem::create_directory(folder);
  write_raw(folder / "x", "x");
  auto failed = write_file_atomically(folder, bytes_of(content));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().call, "rename");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "taken.tmp"));

  // A missing folder fails at the open.
  failed = write_file_atomically(dir.path() / "missing" / "device-id", bytes_of(content));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().call, "open");
  EXPECT_EQ(failed.error().message(), "open: No such file or directory");
}

TEST_F(StateFiles, OverlappingPermanentPasswordSavesRunOneAfterTheOther) {
  PermanentPasswordWriter writer;
  std::optional<std::string> memory;  // the in-memory credential's hash, as hex
  const PasswordCredential first = sample_credential(0x10);
  const PasswordCredential second = sample_credential(0x80);
  const auto path = dir.path() / "permanent-password";

  std::thread other;
  bool second_committed = false;
  auto saved = writer.save(dir.path(), first, [&] {
    memory = to_hex(first.hash());
    // A second save starts while the first one's commit is still running ...
    other = std::thread([&] {
      auto ok = writer.save(dir.path(), second, [&] {
        memory = to_hex(second.hash());
        second_committed = true;
      });
      EXPECT_TRUE(ok.has_value());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // ... and must not have touched the file yet.
    EXPECT_NE(read_raw(path).find(to_hex(first.hash())), std::string::npos);
    EXPECT_FALSE(second_committed);
  });
  ASSERT_TRUE(saved.has_value());
  other.join();
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(*memory, to_hex(second.hash()));
  const auto loaded = load_permanent_password(dir.path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(to_hex(loaded->hash()), *memory);

  // A failed save leaves memory alone.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  write_raw(path / "x", "x");
  bool committed = false;
  auto failed = writer.save(dir.path(), first, [&] { committed = true; });
  EXPECT_FALSE(failed.has_value());
  EXPECT_FALSE(committed);
}

TEST_F(StateFiles, IdentityKeyIsCreatedUserOnlyAndReloaded) {
  auto created = load_identity(dir.path());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(mode_of(dir.path() / "identity.key"), 0600u);
  auto again = load_identity(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), created->public_key());
}

}  // namespace
}  // namespace velm::core
