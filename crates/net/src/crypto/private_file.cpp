#include "velm/net/crypto/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace velm::net {
namespace {

velm::unexpected<FileError> fail(std::string_view call, int err) {
  return velm::unexpected(FileError{call, std::error_code(err, std::generic_category())});
}

int make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = dir.parent_path();
  if (parent != dir) {
    if (int err = make_folders(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

int write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

velm::expected<std::size_t, FileError> read_file_into(const std::filesystem::path& path,
                                                      std::span<uint8_t> out) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return velm::unexpected(FileError{"open", std::error_code(errno, std::generic_category())});
  std::size_t used = 0;
  while (used < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return velm::unexpected(FileError{"read", std::error_code(errno, std::generic_category())});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

std::string FileError::message() const { return fmt::format("{}: {}", call, code.message()); }

velm::expected<void, FileError> create_private_folders(const std::filesystem::path& dir) {
  if (int err = make_folders(dir)) return fail("mkdir", err);
  return {};
}

velm::expected<void, FileError> write_file_atomically(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  // A temporary file left by an earlier failure is replaced, never reused with its old mode.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail("unlink", errno);
  auto failed = [&](std::string_view call, int err) {
    ::unlink(temp.c_str());
    return fail(call, err);
  };
  FileDescriptor fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("open", errno);
  // The umask can only narrow the mode; make it exactly user-only.
  if (::fchmod(fd.get(), 0600) != 0) return failed("fchmod", errno);
  if (int err = write_all(fd.get(), bytes.data(), bytes.size())) return failed("write", err);
  if (::fsync(fd.get()) != 0) return failed("fsync", errno);
  if (int err = fd.close()) return failed("close", err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  // The rename itself is durable only once the folder is.
  const std::filesystem::path dir = path.parent_path();
  FileDescriptor dir_fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return fail("open folder", errno);
  if (::fsync(dir_fd.get()) != 0) return fail("fsync folder", errno);
  return {};
}

}  // namespace velm::net
