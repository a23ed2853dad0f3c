#include "velm/core/state/state_files.hpp"
#include "velm/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/wiped_buffer.hpp"
#include "velm/base/decimal.hpp"
#include "velm/net/crypto/hex.hpp"
#include "velm/proto/unicode_space.hpp"
#include "velm/proto/utf8.hpp"

namespace velm::core {

namespace {

// Both text files are a line of at most about 150 bytes; anything far larger is damaged and
// is not read into memory.
constexpr size_t kMaxStateFileBytes = 4096;

velm::unexpected<StateFileError> fail(std::string_view call, int err) {
  return velm::unexpected(StateFileError{call, std::error_code(err, std::generic_category())});
}

std::string_view as_text(const detail::WipedBuffer<char>& buffer) {
  return {buffer.data(), buffer.used()};
}

// The whole file, or nothing when it is missing, unreadable or larger than the limit.
std::optional<detail::WipedBuffer<char>> read_small_file(const std::filesystem::path& path) {
  // One byte more than allowed tells a file at the limit from a larger one.
  detail::WipedBuffer<char> buffer(kMaxStateFileBytes + 1);
  const auto used = net::read_file_into(
      path, std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.capacity()));
  if (!used || *used > kMaxStateFileBytes) return std::nullopt;
  buffer.set_used(*used);
  return buffer;
}

// The digits of `bytes` at `out`, inside the wiped line that ends at `end`.
void append_hex(std::span<const uint8_t> bytes, char*& out, char* end) {
  out += net::to_hex_into(bytes, std::span(out, end)).size();
}

void append_text(std::string_view text, char*& out) {
  std::memcpy(out, text.data(), text.size());
  out += text.size();
}

void append_u32(uint32_t value, char*& out) { out = std::to_chars(out, out + 10, value).ptr; }

}  // namespace

velm::expected<std::filesystem::path, StateFileError> ensure_state_dir(
    const std::filesystem::path& dir) {
  if (auto made = net::create_private_folders(dir); !made) return velm::unexpected(made.error());
  return dir;
}

velm::expected<net::IdentityKey, net::CryptoError> load_identity(const std::filesystem::path& dir) {
  return net::load_or_create_identity(dir / kIdentityKeyFile);
}

velm::expected<void, StateFileError> save_permanent_password(
    const std::filesystem::path& dir, const std::optional<PasswordCredential>& credential) {
  const std::filesystem::path path = dir / kPermanentPasswordFile;
  if (!credential) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink", errno);
    return {};
  }
  // "v1" and six fields, each number at most 10 digits, hex two characters per byte (and room
  // for the terminator the hex writer adds).
  const size_t size = 3 + 5 * 11 + 2 * credential->salt().size() + 64 + 1 + 16;
  detail::WipedBuffer<char> line(size);
  char* out = line.data();
  append_text("v1 ", out);
  append_u32(credential->slot(), out);
  append_text(" ", out);
  append_hex(credential->salt(), out, line.data() + size);
  append_text(" ", out);
  append_u32(credential->memory_kib(), out);
  append_text(" ", out);
  append_u32(credential->iterations(), out);
  append_text(" ", out);
  append_u32(credential->parallelism(), out);
  append_text(" ", out);
  append_hex(credential->hash(), out, line.data() + size);
  append_text("\n", out);
  const auto used = static_cast<size_t>(out - line.data());
  return write_file_atomically(path,
                               std::span(reinterpret_cast<const uint8_t*>(line.data()), used));
}

std::optional<PasswordCredential> parse_permanent_password(std::string_view text) {
  if (!proto::is_valid_utf8(text)) return std::nullopt;
  const std::vector<std::string_view> fields = proto::split_unicode_space(text);
  if (fields.size() != 7 || fields[0] != "v1") return std::nullopt;

  StretchedHash hash;
  if (!net::from_hex_into(fields[6], hash.span())) return std::nullopt;
  const auto slot = parse_decimal<uint32_t>(fields[1]);
  if (!slot) return std::nullopt;
  std::vector<uint8_t> salt(fields[2].size() / 2);
  if (!net::from_hex_into(fields[2], salt)) return std::nullopt;
  const auto memory_kib = parse_decimal<uint32_t>(fields[3]);
  const auto iterations = parse_decimal<uint32_t>(fields[4]);
  const auto parallelism = parse_decimal<uint32_t>(fields[5]);
  if (!memory_kib || !iterations || !parallelism) return std::nullopt;

  // A record no password set on this device could have produced would be advertised to
  // controllers that must refuse it (or stretch with absurd costs): it counts as no record.
  const char* reason = nullptr;
  if (*slot != kPermanentSlot) {
    reason = "slot is not the permanent slot";
  } else if (!stretch_parameters_acceptable(
                 StretchParameters{salt, *memory_kib, *iterations, *parallelism})) {
    reason = "salt or costs outside the stretching bounds";
  }
  if (reason != nullptr) {
    constexpr ModuleLog<"velm_core::lib"> log;
    log->warn("permanent-password record ignored reason=\"{}\"", reason);
    return std::nullopt;
  }
  return PasswordCredential(*slot, std::move(salt), *memory_kib, *iterations, *parallelism,
                            std::move(hash));
}

std::optional<PasswordCredential> load_permanent_password(const std::filesystem::path& dir) {
  const auto file = read_small_file(dir / kPermanentPasswordFile);
  return file ? parse_permanent_password(as_text(*file)) : std::nullopt;
}

velm::expected<void, StateFileError> PermanentPasswordWriter::save(
    const std::filesystem::path& dir, const std::optional<PasswordCredential>& credential,
    const std::function<void()>& commit) {
  std::lock_guard lock(mutex_);
  auto saved = save_permanent_password(dir, credential);
  if (!saved) return saved;
  if (commit) commit();
  return {};
}

}  // namespace velm::core
