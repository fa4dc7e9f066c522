// tsn-imgtool answers two questions about one photo file:
//
//   tsn-imgtool -g pixelWidth -g pixelHeight <file>
//       prints the file's path, then "  pixelWidth: <n>" and "  pixelHeight: <n>"
//   tsn-imgtool -s format jpeg -Z <px> <file> --out <jpeg>
//       writes a JPEG whose longer side is at most px pixels
//
// HEIC, HEIF and AVIF go through libheif, camera RAW files through libraw; the file's
// extension picks the decoder. The exit status tells the caller what a failure means:
// 0 done; 1 the file's data could not be decoded; 2 a usage error; 3 any other failure (the
// tool itself could not do its work), which says nothing about the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>

#if defined(__SANITIZE_ADDRESS__)
// libheif 1.15 keeps its decoding context alive through a reference cycle; the process ends
// right after one decode, so that memory is the system's to take back, not a fault of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libheif.so\n";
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
constexpr int kJpegQuality = 80;

struct Failure {
  int status;
};

struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

std::vector<std::uint8_t> read_input(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{kToolFailure};
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw Failure{kToolFailure};
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxInput) {
      ::close(fd);
      throw Failure{kToolFailure};
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

enum class Family { Heif, Raw };

bool family_for(std::string_view path, Family& out) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = path.substr(dot + 1);
  for (std::string_view e : {"heic", "heif", "avif"}) {
    if (ext == e) return out = Family::Heif, true;
  }
  for (std::string_view e : {"cr3", "cr2", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "orf",
                             "rw2", "pef", "srw"}) {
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
  explicit HeifFile(const std::vector<std::uint8_t>& data)
      : ctx_(heif_context_alloc(), heif_context_free) {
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

  Rgb decode() const {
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
    Rgb out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.resize(std::size_t{out.width} * out.height * 3);
    for (int y = 0; y < h; ++y) {
      std::memcpy(out.pixels.data() + std::size_t(y) * out.width * 3,
                  plane + std::size_t(y) * static_cast<std::size_t>(stride), std::size_t(w) * 3);
    }
    return out;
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
  explicit RawFile(const std::vector<std::uint8_t>& data) : raw_(std::make_unique<LibRaw>(0)) {
    // A short or corrupt data stream is reported here, not printed: it makes the file damaged.
    raw_->set_dataerror_handler(
        [](void* self, const char*, const int) { static_cast<RawFile*>(self)->data_error_ = true; },
        this);
    raw_->imgdata.params.use_camera_wb = 1;
    raw_->imgdata.params.output_bps = 8;
    const int rc = raw_->open_buffer(const_cast<std::uint8_t*>(data.data()), data.size());
    if (rc != LIBRAW_SUCCESS) throw Failure{raw_status(rc)};
  }

  std::uint32_t width() const {
    return swapped() ? raw_->imgdata.sizes.height : raw_->imgdata.sizes.width;
  }
  std::uint32_t height() const {
    return swapped() ? raw_->imgdata.sizes.width : raw_->imgdata.sizes.height;
  }

  Rgb decode(std::uint32_t px) {
    // Half size is plenty for any preview at most half the sensor's size, and four times faster.
    const std::uint32_t longer = std::max(width(), height());
    raw_->imgdata.params.half_size = longer >= 2 * px ? 1 : 0;
    int rc = raw_->unpack();
    if (rc != LIBRAW_SUCCESS) throw Failure{raw_status(rc)};
    if (data_error_) throw Failure{kUndecodable};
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
    Rgb out;
    out.width = img->width;
    out.height = img->height;
    out.pixels.assign(img->data, img->data + std::size_t{out.width} * out.height * 3);
    return out;
  }

 private:
  bool swapped() const { return (raw_->imgdata.sizes.flip & 4) != 0; }
  std::unique_ptr<LibRaw> raw_;
  bool data_error_ = false;
};

// ---- scaling and JPEG ---------------------------------------------------------------------

// Area averaging: each target pixel is the mean of the source pixels under it.
Rgb fit_within(const Rgb& src, std::uint32_t px) {
  const std::uint32_t longer = std::max(src.width, src.height);
  if (longer <= px) return src;
  const double scale = static_cast<double>(px) / longer;
  Rgb dst;
  dst.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src.width * scale + 0.5));
  dst.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src.height * scale + 0.5));
  dst.width = std::min(dst.width, px);
  dst.height = std::min(dst.height, px);
  dst.pixels.resize(std::size_t{dst.width} * dst.height * 3);
  for (std::uint32_t y = 0; y < dst.height; ++y) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * src.height / dst.height);
    std::uint32_t y1 = static_cast<std::uint32_t>(std::uint64_t{y + 1} * src.height / dst.height);
    y1 = std::max(y1, y0 + 1);
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * src.width / dst.width);
      std::uint32_t x1 = static_cast<std::uint32_t>(std::uint64_t{x + 1} * src.width / dst.width);
      x1 = std::max(x1, x0 + 1);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = src.pixels.data() + (std::size_t{sy} * src.width + x0) * 3;
        for (std::uint32_t sx = x0; sx < x1; ++sx, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* out = dst.pixels.data() + (std::size_t{y} * dst.width + x) * 3;
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return dst;
}

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void write_jpeg(const Rgb& img, const char* path) {
  std::FILE* out = std::fopen(path, "wbe");
  if (out == nullptr) throw Failure{kToolFailure};
  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(c->err)->jump, 1);
  };
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::fclose(out);
    throw Failure{kToolFailure};
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(img.pixels.data() + std::size_t{cinfo.next_scanline} * img.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fclose(out) != 0) throw Failure{kToolFailure};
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
  const auto data = read_input(path);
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
  const auto data = read_input(path);
  Rgb img;
  if (family == Family::Heif) {
    img = HeifFile(data).decode();
  } else {
    img = RawFile(data).decode(px);
  }
  write_jpeg(fit_within(img, px), out_path);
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
