// The core's state folder with "permanent-password" and "identity.key" ("device-id" is the
// rendezvous client's). Loaders are lenient (a missing or damaged file reads as none); writers
// replace files atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velm/base/expected.hpp"
#include "velm/core/auth/password.hpp"
#include "velm/net/crypto/crypto_error.hpp"
#include "velm/net/crypto/identity.hpp"
#include "velm/net/crypto/private_file.hpp"

namespace velm::core {

inline constexpr std::string_view kPermanentPasswordFile = "permanent-password";
inline constexpr std::string_view kIdentityKeyFile = "identity.key";

// A failed system call on a state file: the call and its error.
using StateFileError = net::FileError;

// Creates the folder with every missing parent (new folders 0700); an existing folder is fine.
velm::expected<std::filesystem::path, StateFileError> ensure_state_dir(
    const std::filesystem::path& dir);

// The identity from "identity.key" in `dir`, created and saved when missing.
velm::expected<net::IdentityKey, net::CryptoError> load_identity(const std::filesystem::path& dir);

// Replaces a state file atomically, user-only (see net::write_file_atomically).
using net::write_file_atomically;

// Writes the record "v1 slot salt memory iterations parallelism hash" (hex in lower case),
// or deletes the file for none (a missing file is success). The formatted line, which holds
// the hash, is wiped after the write. Not serialised: see PermanentPasswordWriter.
velm::expected<void, StateFileError> save_permanent_password(
    const std::filesystem::path& dir, const std::optional<PasswordCredential>& credential);

// The stored record, or none for a missing, unreadable or malformed file. A well-formed
// record that no password could have made here (slot other than 1, salt other than 16
// bytes, costs outside the stretching bounds) is also none, with a warning that names the
// reason only. Never fails.
std::optional<PasswordCredential> load_permanent_password(const std::filesystem::path& dir);
// The same rule over the file's bytes.
std::optional<PasswordCredential> parse_permanent_password(std::string_view file_text);

// Runs saves of the permanent password one after the other, each together with the update
// of the in-memory credential that follows it, so that the file and memory always agree.
// Thread-safe.
class PermanentPasswordWriter {
 public:
  // Saves (or removes) the record; only when that succeeded runs `commit`, still before any
  // other save may start. Returns the save's error otherwise (and does not run `commit`).
  velm::expected<void, StateFileError> save(const std::filesystem::path& dir,
                                            const std::optional<PasswordCredential>& credential,
                                            const std::function<void()>& commit);

 private:
  std::mutex mutex_;  // held for one save and its commit
};

}  // namespace velm::core
