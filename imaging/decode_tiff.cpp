// TIFF through libtiff, read from memory. Errors and warnings go to handlers of this handle
// alone, which swallow them (libtiff's global handlers would print), and libtiff's own
// allocations are capped so that a corrupt strip size cannot become a huge buffer.
#include <algorithm>
#include <cstring>

#include <tiffio.h>

#include "imaging/decoders_internal.h"

namespace tsn::imaging_internal {
namespace {

struct TiffInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

tmsize_t on_read(thandle_t h, void* out, tmsize_t count) {
  auto* in = static_cast<TiffInput*>(h);
  if (count <= 0 || in->pos >= in->size) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t on_write(thandle_t, void*, tmsize_t) {
  return -1;
}

toff_t on_seek(thandle_t h, toff_t offset, int whence) {
  auto* in = static_cast<TiffInput*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = in->pos;
  if (whence == SEEK_END) base = in->size;
  std::uint64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target > in->size) {
    return static_cast<toff_t>(-1);
  }
  in->pos = static_cast<std::size_t>(target);
  return target;
}

int on_close(thandle_t) {
  return 0;
}

toff_t on_size(thandle_t h) {
  return static_cast<TiffInput*>(h)->size;
}

int on_map(thandle_t h, void** base, toff_t* size) {
  auto* in = static_cast<TiffInput*>(h);
  // libtiff only reads through a mapping of a file opened for reading.
  *base = const_cast<std::uint8_t*>(in->data);
  *size = in->size;
  return 1;
}

void on_unmap(thandle_t, void*, toff_t) {}

int on_message(TIFF*, void*, const char*, const char*, va_list) {
  return 1;  // handled: keeps libtiff's global handler from printing
}

// The most bytes of picture data each byte of the file can give, by compression: PackBits
// repeats a byte at most 128 times for two, LZW's codes of nine bits or more stand for at
// most 4,096 bytes, deflate gives at most 1,032 for one, and a JPEG block of 64 samples
// takes at least a bit. 0 where a compression has no such bound (fax codes, and any other).
std::uint64_t most_bytes_per_byte(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;
    case COMPRESSION_LZW:
      return 4096 * 8 / 9;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return 1032;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      return 64 * 8 * 4;
    default:
      return 0;
  }
}

// The fewest bytes a file of this directory's picture holds; 0 when nothing can be said.
std::uint64_t fewest_tiff_bytes(TIFF* tif) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t ratio = most_bytes_per_byte(compression);
  if (ratio == 0) return 0;
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // libtiff answers 0 when the sizes overflow, which sets no floor.
  const std::uint64_t data = TIFFIsTiled(tif) ? TIFFTileSize64(tif) * TIFFNumberOfTiles(tif)
                                              : TIFFVStripSize64(tif, height);
  return data / ratio;
}

struct OptionsHandle {
  TIFFOpenOptions* opts;
  ~OptionsHandle() { TIFFOpenOptionsFree(opts); }
};

struct TiffHandle {
  TIFF* tif;
  ~TiffHandle() {
    if (tif) TIFFClose(tif);
  }
};

}  // namespace

ImageResult<DecodeOutput> decode_tiff(const DecodeRequest& request) {
  if (request.bytes.size() < 8) return invalid("Not a TIFF file.");
  OptionsHandle options{TIFFOpenOptionsAlloc()};
  if (!options.opts) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  TIFFOpenOptionsSetErrorHandlerExtR(options.opts, on_message, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.opts, on_message, nullptr);
  // A strip or tile never needs more than the whole decoded picture; a probe reads only the
  // directory, whose arrays a real file keeps far below what a header's share allows.
  const std::uint64_t cap =
      request.header_only ? kHeaderBytes
                          : std::min<std::uint64_t>(request.options.limits.max_bytes, 1ull << 31);
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      options.opts, static_cast<tmsize_t>(std::max<std::uint64_t>(cap, 1u << 20)));

  TiffInput input{request.bytes.data(), request.bytes.size(), 0};
  TiffHandle handle{TIFFClientOpenExt("image", "r", &input, on_read, on_write, on_seek, on_close,
                                      on_size, on_map, on_unmap, options.opts)};
  TIFF* tif = handle.tif;
  if (!tif) return invalid("The TIFF header cannot be read.");

  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
    return invalid("The TIFF has no picture size.");
  }
  DecodeOutput out;
  out.info = ImageInfo{width, height};
  if (request.header_only) return out;

  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) {
    return ImageError{ImageErrorKind::Unsupported, "This kind of TIFF cannot be decoded."};
  }
  auto fits = check_declared(request, width, height, PixelLayout::Rgba, SampleDepth::U8,
                             fewest_tiff_bytes(tif));
  if (!fits) return fits.error();
  // Beside the picture, libtiff reads one strip or tile at a time, raw and decoded, each no
  // larger than the cap set above.
  constexpr std::uint64_t kCodecState = 1 << 20;
  const std::uint64_t piece = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  reserve(request, image_bytes(width, height, PixelLayout::Rgba, SampleDepth::U8) +
                       2 * std::min(piece, cap) + kCodecState);
  auto blank = Image::blank(width, height, PixelLayout::Rgba, SampleDepth::U8);
  if (!blank) return blank.error();
  out.image = std::move(blank).value();
  // The vector's storage comes from operator new, aligned for 32-bit words.
  auto* raster = reinterpret_cast<std::uint32_t*>(out.image.pixels.data());
  // A lenient decode reads on past a strip or tile that fails, leaving it blank.
  const int stop_on_error = request.options.strict ? 1 : 0;
  // Asked for the orientation the file gives, libtiff leaves the rows as stored, as every
  // other decoder here does; turning the picture upright is for whoever shows it so.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) {
    orientation = ORIENTATION_TOPLEFT;
  }
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster, orientation, stop_on_error)) {
    return invalid("The TIFF data is damaged.");
  }

  std::uint16_t extra = 0;
  std::uint16_t* extra_kinds = nullptr;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool grey = spp - extra == 1 && (photometric == PHOTOMETRIC_MINISBLACK ||
                                         photometric == PHOTOMETRIC_MINISWHITE);
  const PixelLayout layout = extra > 0 ? (grey ? PixelLayout::GreyAlpha : PixelLayout::Rgba)
                                       : (grey ? PixelLayout::Grey : PixelLayout::Rgb);
  // Unpacks libtiff's packed words in place into the chosen layout; the write position never
  // passes the read position.
  const std::size_t count = std::size_t{width} * height;
  const unsigned ch = channel_count(layout);
  std::uint8_t* p = out.image.pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, p + 4 * i, 4);
    const std::uint8_t r = TIFFGetR(word), g = TIFFGetG(word), b = TIFFGetB(word),
                       a = TIFFGetA(word);
    std::uint8_t* d = p + ch * i;
    switch (layout) {
      case PixelLayout::Grey:
        d[0] = r;
        break;
      case PixelLayout::GreyAlpha:
        d[0] = r;
        d[1] = a;
        break;
      case PixelLayout::Rgb:
        d[0] = r;
        d[1] = g;
        d[2] = b;
        break;
      case PixelLayout::Rgba:
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = a;
        break;
    }
  }
  out.image.layout = layout;
  out.image.pixels.resize(count * ch);
  return out;
}

}  // namespace tsn::imaging_internal
