// tsn-imgtool answers two questions about one photo file:
//
//   tsn-imgtool -g pixelWidth -g pixelHeight <file>
//       prints the file's path, then "  pixelWidth: <n>" and "  pixelHeight: <n>"
//   tsn-imgtool -s format jpeg -Z <px> <file> --out <jpeg>
//       writes a JPEG whose longer side is at most px pixels
//
// HEIC, HEIF and AVIF go through libheif, camera RAW files through libraw; the file's
// extension picks the decoder. Before it reads the file it confines itself, where the kernel
// allows, to reading that file and writing its output, and out of sockets, other processes
// and new programs: a decoder led astray by crafted bytes can then open nothing else and tell
// nobody. The exit status tells the caller what a failure means:
// 0 done; 1 the file's data could not be decoded; 2 a usage error; 3 any other failure (the
// tool itself could not do its work), which says nothing about the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libheif/heif.h>
#include <libraw/libraw.h>

#include "app/imgtool/reduce.h"
// The extensions the engine's table of formats hands to this tool, written at build time.
#include "image_tool_exts.h"
#include "imaging/image.h"
#include "imaging/jpeg_encode.h"
#include "imaging/scale.h"
#include "platform/sandbox.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops this process's threads by tracing them from a process of its own,
// both of which the confinement refuses. The tool ends right after one decode, so its memory
// is the system's to take back; memory errors are still caught.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

constexpr int kDone = 0;
constexpr int kUndecodable = 1;
constexpr int kUsage = 2;
constexpr int kToolFailure = 3;

// Larger inputs are never handed to the tool; anything above this is refused unread.
constexpr std::uint64_t kMaxInput = 1ull << 30;
constexpr std::uint32_t kMaxPx = 16384;
// The most pixels decoded, as in the program's own decoders: 2^27, above every camera made.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 27;
// A camera's sensor data, however it is packed, takes at least a bit a pixel: a Huffman code
// is never shorter, and uncompressed samples are far longer.
constexpr std::uint64_t kMostRawPixelsPerByte = 8;
constexpr int kJpegQuality = 80;

using tsn::Image;

struct Failure {
  int status;
};

// The input file mapped rather than read: a size query then touches only the pages of its
// header, and a decode reads the page cache without a copy of the whole file first.
class Input {
 public:
  explicit Input(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure{kToolFailure};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxInput) {
      ::close(fd);
      throw Failure{kToolFailure};
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      // Private and writable: a decoder that writes into its input changes only its own copy
      // of that page, never the file.
      void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        ::close(fd);
        throw Failure{kToolFailure};
      }
      data_ = static_cast<std::uint8_t*>(at);
    }
    ::close(fd);
  }
  ~Input() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// 8-bit RGB rows shrunk by the largest whole factor that keeps the longer side at least px.
Image reduce(const std::uint8_t* rows, std::size_t stride, std::uint32_t width,
             std::uint32_t height, std::uint32_t px) {
  auto out = tsn::imgtool::box_reduce_rgb(rows, stride, width, height,
                                          tsn::imgtool::shrink_factor(std::max(width, height), px));
  if (!out) throw Failure{kToolFailure};
  return std::move(*out);
}

enum class Family { Heif, Raw };

bool family_for(std::string_view path, Family& out) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = path.substr(dot + 1);
  for (std::string_view e : kHeifExts) {
    if (ext == e) return out = Family::Heif, true;
  }
  for (std::string_view e : kRawExts) {
    if (ext == e) return out = Family::Raw, true;
  }
  return false;
}

// ---- HEIF ---------------------------------------------------------------------------------

// Errors that come from this machine (a missing codec, memory) rather than from the file.
int heif_status(const heif_error& err) {
  switch (err.code) {
    case heif_error_Memory_allocation_error:
    case heif_error_Unsupported_feature:
    case heif_error_Decoder_plugin_error:
    case heif_error_Usage_error:
      return kToolFailure;
    default:
      return kUndecodable;
  }
}

class HeifFile {
 public:
  explicit HeifFile(const Input& data) : ctx_(heif_context_alloc(), heif_context_free) {
    if (ctx_ == nullptr) throw Failure{kToolFailure};
    heif_error err =
        heif_context_read_from_memory_without_copy(ctx_.get(), data.data(), data.size(), nullptr);
    if (err.code != heif_error_Ok) throw Failure{heif_status(err)};
    heif_image_handle* handle = nullptr;
    err = heif_context_get_primary_image_handle(ctx_.get(), &handle);
    if (err.code != heif_error_Ok) throw Failure{heif_status(err)};
    handle_.reset(handle);
  }
  HeifFile(const HeifFile&) = delete;
  HeifFile& operator=(const HeifFile&) = delete;

  std::uint32_t width() const { return clamp_dim(heif_image_handle_get_width(handle_.get())); }
  std::uint32_t height() const { return clamp_dim(heif_image_handle_get_height(handle_.get())); }

  // The primary image, shrunk on its way out of the decoder's planes by the largest whole
  // factor that keeps it at least px: no full-size copy is made for a small picture.
  Image decode(std::uint32_t px) const {
    // A coded picture's size says nothing of how few bytes hold it, so a picture over the
    // limit is left undecided, refused before anything is allocated for it.
    if (std::uint64_t{width()} * height() > kMaxPixels) throw Failure{kToolFailure};
    heif_image* img = nullptr;
    heif_error err = heif_decode_image(handle_.get(), &img, heif_colorspace_RGB,
                                       heif_chroma_interleaved_RGB, nullptr);
    if (err.code != heif_error_Ok) throw Failure{heif_status(err)};
    std::unique_ptr<heif_image, void (*)(const heif_image*)> guard(img, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(img, heif_channel_interleaved);
    const int h = heif_image_get_height(img, heif_channel_interleaved);
    if (plane == nullptr || w <= 0 || h <= 0 || stride < w * 3) throw Failure{kUndecodable};
    return reduce(plane, static_cast<std::size_t>(stride), static_cast<std::uint32_t>(w),
                  static_cast<std::uint32_t>(h), px);
  }

 private:
  static std::uint32_t clamp_dim(int v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0; }
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx_;
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle_{
      nullptr, heif_image_handle_release};
};

// ---- camera RAW ---------------------------------------------------------------------------

int raw_status(int code) {
  switch (code) {
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW:
    case LIBRAW_OUT_OF_ORDER_CALL:
    case LIBRAW_NO_THUMBNAIL:
    case LIBRAW_CANCELLED_BY_CALLBACK:
      return kToolFailure;
    default:
      return kUndecodable;
  }
}

class RawFile {
 public:
  explicit RawFile(const Input& data) : raw_(std::make_unique<LibRaw>(0)) {
    // A short or corrupt data stream is reported here, not printed: it makes the file damaged.
    raw_->set_dataerror_handler(
        [](void* self, const char*, const int) { static_cast<RawFile*>(self)->data_error_ = true; },
        this);
    raw_->imgdata.params.use_camera_wb = 1;
    raw_->imgdata.params.output_bps = 8;
    const int rc = raw_->open_buffer(data.data(), data.size());
    if (rc != LIBRAW_SUCCESS) throw Failure{raw_status(rc)};
    file_bytes_ = data.size();
  }

  std::uint32_t width() const {
    return swapped() ? raw_->imgdata.sizes.height : raw_->imgdata.sizes.width;
  }
  std::uint32_t height() const {
    return swapped() ? raw_->imgdata.sizes.width : raw_->imgdata.sizes.height;
  }

  Image decode(std::uint32_t px) {
    // Judged before unpack() allocates the sensor data: more than the file could hold is
    // damage, a plausible sensor over the limit only too large to decode here.
    const std::uint64_t sensor =
        std::uint64_t{raw_->imgdata.sizes.raw_width} * raw_->imgdata.sizes.raw_height;
    if (sensor / kMostRawPixelsPerByte > file_bytes_) throw Failure{kUndecodable};
    if (sensor > kMaxPixels) throw Failure{kToolFailure};
    // Half size is plenty for any preview at most half the sensor's size, and four times faster.
    const std::uint32_t longer = std::max(width(), height());
    raw_->imgdata.params.half_size = longer >= 2 * px ? 1 : 0;
    // Unpacking every sample of the sensor is what proves the file decodes; what is made of
    // them afterwards only has to be good enough for a picture of px.
    int rc = raw_->unpack();
    if (rc != LIBRAW_SUCCESS) throw Failure{raw_status(rc)};
    if (data_error_) throw Failure{kUndecodable};
    // A picture of at most a quarter of the sensor's side is averaged straight from the
    // samples: each pixel is the mean of whole colour cells, as half size makes them, and
    // nothing of full or half size is interpolated, converted or copied on the way.
    const std::uint32_t half_factor = tsn::imgtool::shrink_factor(longer / 2, px);
    if (half_factor >= 2) {
      if (auto mosaic = bayer_mosaic()) {
        auto small = tsn::imgtool::render_mosaic(*mosaic, half_factor);
        if (!small) throw Failure{kToolFailure};
        return std::move(*small);
      }
    }
    rc = raw_->dcraw_process();
    if (rc != LIBRAW_SUCCESS) throw Failure{raw_status(rc)};
    if (data_error_) throw Failure{kUndecodable};
    int err = 0;
    libraw_processed_image_t* img = raw_->dcraw_make_mem_image(&err);
    if (img == nullptr) throw Failure{raw_status(err)};
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(
        img, LibRaw::dcraw_clear_mem);
    if (img->type != LIBRAW_IMAGE_BITMAP || img->colors != 3 || img->bits != 8 || img->width == 0 ||
        img->height == 0) {
      throw Failure{kUndecodable};
    }
    return reduce(img->data, std::size_t{img->width} * 3, img->width, img->height, px);
  }

 private:
  bool swapped() const { return (raw_->imgdata.sizes.flip & 4) != 0; }

  // The unpacked samples of a three-colour Bayer sensor with square pixels, with what it
  // takes to render them; nullopt for every other kind of sensor (X-Trans, four colours,
  // rotated Fuji, linear or floating-point data), which the full process renders.
  std::optional<tsn::imgtool::Mosaic> bayer_mosaic() const {
    const auto& d = raw_->imgdata;
    const auto& s = d.sizes;
    if (d.rawdata.raw_image == nullptr || d.idata.filters < 1000 || d.idata.colors != 3 ||
        raw_->is_fuji_rotated() || s.pixel_aspect != 1.0 || s.raw_pitch < 2u * s.raw_width ||
        std::uint32_t{s.top_margin} + s.height > s.raw_height ||
        std::uint32_t{s.left_margin} + s.width > s.raw_width) {
      return std::nullopt;
    }
    tsn::imgtool::Mosaic m;
    m.samples = d.rawdata.raw_image;
    m.pitch = s.raw_pitch / 2;
    m.top = s.top_margin;
    m.left = s.left_margin;
    m.width = s.width;
    m.height = s.height;
    m.filters = d.idata.filters;
    m.flip = s.flip;
    const auto& c = d.color;
    const std::uint32_t ph = c.cblack[4], pw = c.cblack[5];
    if (ph != 0 && pw != 0 && std::uint64_t{ph} * pw <= LIBRAW_CBLACK_SIZE - 6) {
      m.pattern_h = ph;
      m.pattern_w = pw;
      for (std::uint32_t i = 0; i < ph * pw; ++i) {
        m.black_pattern.push_back(static_cast<std::uint16_t>(std::min(c.cblack[6 + i], 65535u)));
      }
    }
    // The camera's own white balance, as the full process takes it, where the file has one.
    const bool as_shot = c.cam_mul[0] > 0 && c.cam_mul[1] > 0 && c.cam_mul[2] > 0;
    for (int i = 0; i < 3; ++i) {
      m.black[i] = static_cast<float>(c.black) + static_cast<float>(c.cblack[i]);
      const float mul = as_shot ? c.cam_mul[i] : c.pre_mul[i];
      m.multipliers[i] = mul > 0 ? mul : 1.0f;
      for (int j = 0; j < 3; ++j) m.to_rgb[i][j] = c.rgb_cam[i][j];
    }
    m.maximum = static_cast<float>(c.maximum);
    return m;
  }
  std::unique_ptr<LibRaw> raw_;
  std::uint64_t file_bytes_ = 0;
  bool data_error_ = false;
};

// ---- scaling and JPEG ---------------------------------------------------------------------

// The image with its longer side at most px, the other in proportion (at least 1).
Image fit_within(Image src, std::uint32_t px) {
  const std::uint32_t longer = std::max(src.width, src.height);
  if (longer <= px) return src;
  const double scale = static_cast<double>(px) / longer;
  const auto side = [&](std::uint32_t v) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(v * scale + 0.5), 1, px);
  };
  auto scaled = tsn::resize_area(src, side(src.width), side(src.height));
  if (!scaled) throw Failure{kToolFailure};
  return std::move(scaled).value();
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  if (::ftruncate(fd, 0) != 0) throw Failure{kToolFailure};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure{kToolFailure};
    done += static_cast<std::size_t>(n);
  }
}

void write_jpeg(const Image& img, int fd) {
  tsn::JpegEncodeOptions options;
  options.quality = kJpegQuality;
  const auto jpeg = tsn::encode_jpeg(img, options);
  if (!jpeg) throw Failure{kToolFailure};
  write_all(fd, jpeg.value());
}

// From here on only the input can be read and only the output written, and nothing can
// reach the network, another process or a new program. A kernel without file confinement
// still gets the rest; a confinement that fails to apply is a failure of the tool, never a
// reason to decode unconfined.
void confine(const char* input, const char* output) {
  std::vector<std::string> read{input};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime reads this process's own entries there (its threads, its memory).
  read.emplace_back("/proc/self");
#endif
  std::vector<std::string> write;
  if (output != nullptr) write.emplace_back(output);
  if (tsn::confine_decoder(read, write) == tsn::Confinement::Failed) {
    throw Failure{kToolFailure};
  }
}

bool parse_px(const char* text, std::uint32_t& out) {
  if (*text == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > kMaxPx) return false;
  }
  if (v == 0) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

int query_size(const char* path) {
  Family family{};
  if (!family_for(path, family)) return kUsage;
  confine(path, nullptr);
  const Input data(path);
  std::uint32_t w = 0, h = 0;
  if (family == Family::Heif) {
    HeifFile file(data);
    w = file.width();
    h = file.height();
  } else {
    RawFile file(data);
    w = file.width();
    h = file.height();
  }
  if (w == 0 || h == 0) return kUndecodable;
  std::printf("%s\n  pixelWidth: %u\n  pixelHeight: %u\n", path, w, h);
  return std::fflush(stdout) == 0 ? kDone : kToolFailure;
}

int convert(const char* path, std::uint32_t px, const char* out_path) {
  Family family{};
  if (!family_for(path, family)) return kUsage;
  // Opened before confinement, so the output need not exist yet; it is emptied only when
  // the JPEG is ready.
  const int out_fd = ::open(out_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (out_fd < 0) throw Failure{kToolFailure};
  confine(path, out_path);
  const Input data(path);
  Image img = family == Family::Heif ? HeifFile(data).decode(px) : RawFile(data).decode(px);
  write_jpeg(fit_within(std::move(img), px), out_fd);
  if (::close(out_fd) != 0) throw Failure{kToolFailure};
  std::printf("%s\n  %s\n", path, out_path);
  return std::fflush(stdout) == 0 ? kDone : kToolFailure;
}

int run(int argc, char** argv) {
  auto is = [&](int i, const char* text) { return std::strcmp(argv[i], text) == 0; };
  if (argc == 6 && is(1, "-g") && is(2, "pixelWidth") && is(3, "-g") && is(4, "pixelHeight")) {
    return query_size(argv[5]);
  }
  std::uint32_t px = 0;
  if (argc == 9 && is(1, "-s") && is(2, "format") && is(3, "jpeg") && is(4, "-Z") &&
      parse_px(argv[5], px) && is(7, "--out")) {
    return convert(argv[6], px, argv[8]);
  }
  std::fputs(
      "usage: tsn-imgtool -g pixelWidth -g pixelHeight <file>\n"
      "       tsn-imgtool -s format jpeg -Z <px> <file> --out <jpeg>\n",
      stderr);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    return f.status;
  } catch (const std::bad_alloc&) {
    return kToolFailure;
  } catch (...) {
    return kToolFailure;
  }
}
