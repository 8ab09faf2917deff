/*
 * Replaces a file through a hidden temporary beside it, then writes, flushes, closes and renames
 * it over the target, and finally flushes the folder. The first step that fails decides the error
 * text, and any failure removes the temporary.
 */
#include "app/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik {
namespace {

std::string errno_text(std::string_view verb, std::string_view what) {
  return "cannot " + std::string(verb) + " " + std::string(what) + ": " + std::strerror(errno);
}

std::expected<void, std::string> write_all(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried; a short write drops only the bytes already
    // written and loops for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text("write", what));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& folder,
                                                         const std::filesystem::path& target, std::string_view data,
                                                         const ReplacedFileNames& names) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + std::string(names.folder) + ": " + ec.message());
  // With target settings.json the template is .settings.json.XXXXXX in the same folder, so the
  // rename stays within one file system; mkstemp fills in the X's in place, which needs this
  // writable string.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_text("create", names.file));
  auto written = write_all(fd, data, names.file);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_text("flush", names.file));
  // Close runs even after a failed write or flush, but its error replaces only a success, so the
  // first failing step names the error.
  if (::close(fd) != 0 && written) written = std::unexpected(errno_text("close", names.file));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = std::unexpected(errno_text("replace", names.file));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tovik
