#include "enhance/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/io_error.h"
#include "base/text.h"
#include "imaging/jpeg_encode.h"
#include "imaging/png_encode.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using SaveResult = TextResult<std::string>;

constexpr std::uint32_t kLastCopyNumber = 9999;
constexpr std::size_t kWriteBuffer = 8192;
constexpr int kCopyQuality = 92;

struct NewCopy {
  fs::path path;
  Fd folder;
  std::string name;
  Fd fd;
};

// The first free candidate name, created and open inside the folder's descriptor, never
// through a link; or the text of why none could be made.
TextResult<NewCopy> create_copy(const fs::path& folder, const std::string& stem,
                                std::string_view ext) {
  // Copy 1 is the unnumbered name.
  const auto name_of = [&](std::uint32_t n) {
    return n == 1 ? fmt::format("{} (enhanced).{}", stem, ext)
                  : fmt::format("{} (enhanced {}).{}", stem, n, ext);
  };
  Fd dir(open_folder(folder));
  if (dir.get() < 0) return TextResult<NewCopy>::failure(os_error_text(errno));
  std::string name;
  Fd fd(create_first_free(dir.get(), name_of, kLastCopyNumber, name));
  if (fd.get() >= 0) return NewCopy{folder / name, std::move(dir), name, std::move(fd)};
  if (errno == EEXIST) return TextResult<NewCopy>::failure("too many enhanced copies");
  return TextResult<NewCopy>::failure(os_error_text(errno));
}

// Collects the encoder's output into whole buffers before they reach the file. A failed write
// keeps its error number, which the encoder cannot carry.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

  bool put(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer && !flush()) return false;
    if (bytes.size() >= kWriteBuffer) return write_through(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
  }

  bool flush() {
    if (buffer_.empty()) return true;
    const bool written = write_through(buffer_);
    buffer_.clear();
    return written;
  }

  int error() const { return error_; }

 private:
  bool write_through(std::span<const std::uint8_t> bytes) {
    errno = 0;
    if (write_all(fd_, bytes)) return true;
    // A write that takes nothing without an error number is a device that is gone.
    error_ = errno != 0 ? errno : EIO;
    return false;
  }

  int fd_;
  int error_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// The copy keeps the recovered photo's time, so that it sorts beside its original. A photo
// gone since it was decoded, or a time the system will not take, leaves the time of writing.
void copy_modification_time(const std::string& recovered_path, int fd) {
  struct stat st {};
  if (::stat(recovered_path.c_str(), &st) != 0) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  (void)::futimens(fd, times);
}

}  // namespace

PhotoName photo_name(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

SaveResult save_enhanced_copy(const Image& image, const std::string& recovered_path,
                              const std::optional<std::string>& folder) {
  const PhotoName name = photo_name(recovered_path);
  const bool as_png = name.extension && lower(*name.extension) == "png";
  fs::path dir = folder ? fs::path(*folder) : fs::path(recovered_path).parent_path();
  if (!folder && dir.empty()) dir = ".";

  auto created = create_copy(dir, name.stem, as_png ? "png" : "jpg");
  if (!created) return SaveResult::failure(created.error());
  NewCopy copy = std::move(created).value();
  const int fd = copy.fd.get();

  BufferedFile file(fd);
  const ByteSink sink = [&file](std::span<const std::uint8_t> bytes) { return file.put(bytes); };
  const auto encoded =
      as_png ? encode_png(image, sink) : encode_jpeg_to(image, {kCopyQuality, true}, sink);
  if (!encoded) {
    // Nothing half made stays under a name that looks like a finished copy.
    (void)::unlinkat(copy.folder.get(), copy.name.c_str(), 0);
    return SaveResult::failure(file.error() != 0 ? os_error_text(file.error())
                                                 : encoded.error().text);
  }
  if (!file.flush()) return SaveResult::failure(os_error_text(file.error()));
  copy_modification_time(recovered_path, fd);
  if (!sync_fd(fd)) return SaveResult::failure(os_error_text(errno));
  return copy.path.string();
}

}  // namespace tsn
