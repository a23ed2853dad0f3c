// Files that only their user may read, replaced atomically: the identity key, and the core's
// state files. POSIX calls; the Windows build supplies its own definition of these.
#pragma once

#include <cstddef>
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

// Owns a file descriptor and closes it on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // Closes now; 0, or close()'s errno (a deferred write error can show only here).
  int close();

 private:
  int fd_;
};

// Reads `path` from its start into `out` until the end of the file or until `out` is full,
// whichever comes first; the count read. Pass one byte more than the largest file wanted to
// tell a file at the limit from a larger one, without reading a huge file into memory.
// Errors: "open" (ENOENT for a missing file) or "read" with errno.
velm::expected<std::size_t, FileError> read_file_into(const std::filesystem::path& path,
                                                      std::span<uint8_t> out);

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
