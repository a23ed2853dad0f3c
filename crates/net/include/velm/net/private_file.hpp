// Files that only their user may read, replaced atomically: the identity key, and the core's
// state files. POSIX calls; the Windows build supplies its own definition of these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velm/base/expected.hpp"

namespace velm::net {

// A failed system call on a file: the call and its error.
struct FileError {
  std::string_view call;  // "open", "write", "fsync", "rename", "mkdir", ...
  std::error_code code;

  // "{call}: {system message}"
  std::string message() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

// Creates `dir` with every missing parent, new folders 0700; an existing folder is fine, a
// file in the way is ENOTDIR.
velm::expected<void, FileError> create_private_folders(const std::filesystem::path& dir);

// Replaces `path` with `bytes`: written to `path` + ".tmp" (created
// 0600, never reusing a stale file), fsynced, renamed over `path`, and the folder fsynced. A
// reader sees the old or the new content, never part of it, and a crash mid-write leaves the
// old file. On failure the temporary file is removed and the failed call's error returned.
velm::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes);

}  // namespace velm::net
