/*
 * Builds inputs for the imaging tests. It makes synthetic pictures (colour quadrants, seeded
 * noise) and encodes them through libjpeg, libpng, giflib, libwebp and libtiff into in-memory
 * Bytes, using memory destinations or write callbacks. BMP files, EXIF blocks and HEIF containers
 * are assembled byte by byte. The with_* helpers splice an EXIF block into an already built file
 * at fixed positions: the JPEG start marker, the PNG signature plus IHDR, and the RIFF size field.
 * The remaining helpers patch size fields or truncate and scramble bytes, producing the oversized
 * and damaged files listed by hostile_images and used in corruption tests.
 */
#include "imaging/tests/fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>

extern "C" {
#include <jpeglib.h>
}
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

namespace tsn::fixtures {
namespace {

// Little-endian writers emit the low byte first. put32le writes the low 16 bits and then the high
// 16 bits, so 0x12345678 appends 78 56 34 12.
void put16le(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32le(Bytes& b, std::uint32_t v) {
  put16le(b, v & 0xFFFF);
  put16le(b, v >> 16);
}
// Big-endian writers emit the high byte first, so put32be with 0x12345678 appends 12 34 56 78.
void put16be(Bytes& b, std::uint32_t v) {
  b.push_back((v >> 8) & 0xFF);
  b.push_back(v & 0xFF);
}
void put32be(Bytes& b, std::uint32_t v) {
  put16be(b, v >> 16);
  put16be(b, v & 0xFFFF);
}
void append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}
void append(Bytes& b, std::string_view s) {
  // Byte by byte: GCC 12 at -O3 misjudges a range insert into a vector that may be empty.
  for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
}

// Turns a failed image result into an exception carrying its error text, so a broken fixture stops
// the test with a message instead of yielding an empty image.
Image checked(ImageResult<Image> r) {
  if (!r) throw std::runtime_error(r.error().text);
  return std::move(r).value();
}

// Integer luma with weights of 299, 587 and 114 per thousand. The added 500 rounds to nearest:
// pure red gives (255*299 + 500) / 1000 = 76.
std::uint8_t grey_of(const Rgb& c) {
  return static_cast<std::uint8_t>((c[0] * 299 + c[1] * 587 + c[2] * 114 + 500) / 1000);
}

}  // namespace

// Paints red at top left, green at top right, blue at bottom left and white at bottom right,
// splitting at width/2 and height/2. With width 8, columns 0-3 are left; with width 5, the right
// side starts at column 2. The top half has alpha 255 and the bottom half alpha 0 wherever the
// layout carries alpha.
Image quadrants(std::uint32_t width, std::uint32_t height, PixelLayout layout, SampleDepth depth) {
  Image img = checked(Image::blank(width, height, layout, depth));
  const unsigned ch = img.channels();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const Rgb& c = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
      std::array<std::uint8_t, 4> v{};
      // One- and two-channel layouts take grey in v[0] and alpha in v[1]. A single-channel layout
      // only reads v[0].
      if (ch <= 2) {
        v[0] = grey_of(c);
        v[1] = bottom ? 0 : 255;
      } else {
        v = {c[0], c[1], c[2], static_cast<std::uint8_t>(bottom ? 0 : 255)};
      }
      for (unsigned k = 0; k < ch; ++k) {
        const std::size_t i = (std::size_t{y} * width + x) * ch + k;
        if (depth == SampleDepth::U8) {
          img.pixels[i] = v[k];
        } else {
          // Multiplying by 257 maps 0..255 exactly onto 0..65535 (255 * 257 = 65535). Samples are
          // two bytes each in the machine's byte order, which is why the byte offset is 2 * i.
          const std::uint16_t s = static_cast<std::uint16_t>(v[k] * 257);
          std::memcpy(img.pixels.data() + 2 * i, &s, 2);
        }
      }
    }
  }
  return img;
}

// Averages each RGB channel over the half-open box [x0, x1) x [y0, y1) after conversion to 8-bit
// RGB. The box must lie inside the image and contain at least one pixel.
std::array<double, 3> mean_rgb(const Image& image, std::uint32_t x0, std::uint32_t y0,
                               std::uint32_t x1, std::uint32_t y1) {
  const Image rgb = checked(to_rgb8(image));
  std::array<double, 3> sum{};
  double n = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += rgb.pixels[(std::size_t{y} * rgb.width + x) * 3 + c];
      ++n;
    }
  }
  for (double& s : sum) s /= n;
  return sum;
}

namespace {

// Compresses rows of w * components bytes with libjpeg into a malloc'd buffer, then copies it out.
// every_row_alike feeds row 0 for every scanline, so a flat image needs one row of input.
// full_chroma sets component 0 to 1x1; against the default 1x1 chroma this gives equal sampling
// for all three. restart_rows puts a restart marker every that many rows, with 0 meaning none.
Bytes compress_jpeg(std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE in_space,
                    const std::uint8_t* data, int quality, bool progressive,
                    J_COLOR_SPACE jpeg_space, bool every_row_alike = false,
                    bool full_chroma = false, unsigned restart_rows = 0) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = in_space;
  jpeg_set_defaults(&cinfo);
  // jpeg_set_defaults chooses a colour space from in_color_space, so the requested one can only be
  // set after it.
  if (jpeg_space != in_space) jpeg_set_colorspace(&cinfo, jpeg_space);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  if (full_chroma) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  cinfo.restart_in_rows = static_cast<int>(restart_rows);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    const std::size_t y = every_row_alike ? 0 : cinfo.next_scanline;
    JSAMPROW row = const_cast<std::uint8_t*>(data) + y * w * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocated buf with malloc, so it is released with free once it has been copied.
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

}  // namespace

Bytes make_jpeg(const Image& image, int quality, bool progressive) {
  return make_shaped_jpeg(image, JpegShape{quality, progressive});
}

// 8-bit grey is compressed as is into a one-component JPEG. Every other layout or depth goes
// through to_rgb8 and is stored as three-component YCbCr.
Bytes make_shaped_jpeg(const Image& image, const JpegShape& shape) {
  if (image.layout == PixelLayout::Grey && image.depth == SampleDepth::U8) {
    return compress_jpeg(image.width, image.height, 1, JCS_GRAYSCALE, image.pixels.data(),
                         shape.quality, shape.progressive, JCS_GRAYSCALE, false, false,
                         shape.restart_rows);
  }
  const Image rgb = checked(to_rgb8(image));
  return compress_jpeg(rgb.width, rgb.height, 3, JCS_RGB, rgb.pixels.data(), shape.quality,
                       shape.progressive, JCS_YCbCr, false, shape.full_chroma, shape.restart_rows);
}

// Gives deterministic noise over gradients: even channels ramp with x and odd channels with y. The
// ramp is at most 254, and 254 * 3 / 4 = 190. Adding the top 6 bits of the LCG state (0..63) keeps
// every value at or below 253, so the byte cast never wraps. The seed is spread by a multiplier
// before the first step, so nearby seeds start far apart.
Image noisy_photo(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                  std::uint32_t seed) {
  Image img = checked(Image::blank(width, height, layout, SampleDepth::U8));
  const unsigned ch = img.channels();
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < ch; ++c) {
        state = state * 1664525u + 1013904223u;  // a plain LCG: the same picture everywhere
        const std::uint32_t ramp = (c % 2 == 0 ? x * 255 / width : y * 255 / height);
        const std::uint32_t v = ramp * 3 / 4 + (state >> 26);
        img.pixels[(std::size_t{y} * width + x) * ch + c] = static_cast<std::uint8_t>(v);
      }
    }
  }
  return img;
}

// Builds a single row of the colour and lets compress_jpeg reuse it for every scanline, so the
// input stays one row however tall the image is.
Bytes make_flat_jpeg(std::uint32_t width, std::uint32_t height, Rgb colour) {
  Bytes row;
  row.reserve(std::size_t{width} * 3);
  for (std::uint32_t x = 0; x < width; ++x) append(row, Bytes(colour.begin(), colour.end()));
  return compress_jpeg(width, height, 3, JCS_RGB, row.data(), 90, false, JCS_YCbCr, true);
}

// Every pixel carries the same four ink values. With ycck set, libjpeg converts the CMYK input to
// YCCK as it writes.
Bytes make_cmyk_jpeg(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> ink,
                     bool ycck) {
  Bytes pixels;
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
    append(pixels, Bytes(ink.begin(), ink.end()));
  return compress_jpeg(width, height, 4, JCS_CMYK, pixels.data(), 95, false,
                       ycck ? JCS_YCCK : JCS_CMYK);
}

namespace {

// libpng write callback: the I/O pointer is the Bytes passed in write_png, and each block libpng
// hands over is appended to it.
void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_flush_nothing(png_structp) {}

// Follows libpng's order: header, palette and tRNS go into info before png_write_info, and the
// swap is set after it and before the rows. rows holds one pointer per image row, and pointers may
// repeat. A non-empty trns gives alpha for the first palette entries, with no colour value.
Bytes write_png(std::uint32_t w, std::uint32_t h, int color_type, int bit_depth, bool interlaced,
                const std::vector<const std::uint8_t*>& rows, const std::vector<png_color>& palette,
                const std::vector<png_byte>& trns) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write_to, png_flush_nothing);
  png_set_IHDR(png, info, w, h, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  if (bit_depth == 16) png_set_swap(png);  // our samples are in the machine's order
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// Maps the layout to a PNG colour type and the depth to 8 or 16 bits. Row pointers step by
// row_bytes through the pixel buffer, which must outlive the write_png call.
Bytes make_png(const Image& image, bool interlaced) {
  int type = PNG_COLOR_TYPE_RGB;
  switch (image.layout) {
    case PixelLayout::Grey:
      type = PNG_COLOR_TYPE_GRAY;
      break;
    case PixelLayout::GreyAlpha:
      type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case PixelLayout::Rgb:
      type = PNG_COLOR_TYPE_RGB;
      break;
    case PixelLayout::Rgba:
      type = PNG_COLOR_TYPE_RGBA;
      break;
  }
  std::vector<const std::uint8_t*> rows;
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows.push_back(image.pixels.data() + y * image.row_bytes());
  return write_png(image.width, image.height, type, image.depth == SampleDepth::U16 ? 16 : 8,
                   interlaced, rows, {}, {});
}

// Every row pointer names the same buffer, so a 12000 x 12000 file needs only 36,000 bytes of
// input. Its uniform rows deflate very small, which is why hostile_images lists it as a deflate
// bomb.
Bytes make_flat_png(std::uint32_t width, std::uint32_t height, Rgb colour) {
  Bytes row;
  row.reserve(std::size_t{width} * 3);
  for (std::uint32_t x = 0; x < width; ++x) append(row, Bytes(colour.begin(), colour.end()));
  const std::vector<const std::uint8_t*> rows(height, row.data());
  return write_png(width, height, PNG_COLOR_TYPE_RGB, 8, false, rows, {}, {});
}

// Eight palette entries, entry i being (30i, 255 - 30i, 10i). Indices run 0..7 in raster order and
// carry on across row ends. A tRNS of {0} makes entry 0 fully transparent, and the entries it does
// not cover stay opaque.
Bytes make_palette_png(std::uint32_t width, std::uint32_t height) {
  std::vector<png_color> palette;
  for (int i = 0; i < 8; ++i) {
    palette.push_back(png_color{static_cast<png_byte>(i * 30), static_cast<png_byte>(255 - i * 30),
                                static_cast<png_byte>(i * 10)});
  }
  Bytes indices(std::size_t{width} * height);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 8);
  std::vector<const std::uint8_t*> rows;
  for (std::uint32_t y = 0; y < height; ++y) rows.push_back(indices.data() + y * width);
  return write_png(width, height, PNG_COLOR_TYPE_PALETTE, 8, false, rows, palette, {0});
}

namespace {

// giflib output callback: UserData is the Bytes given to EGifOpen. Returning n reports that every
// byte was written.
int gif_write_to(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

// Writes a GIF89a with an 8-entry global map whose first five colours are black, red, green, blue
// and white, the rest zero. Each frame gets a control block with a delay of 10; only the first
// frame carries transparent_index. A frame is filled with f.index, or with kGifQuadrants it gets
// indices 1 red, 2 green, 3 blue and 4 white in the same quadrant pattern as quadrants().
Bytes make_gif(std::uint32_t width, std::uint32_t height, const std::vector<GifFrame>& frames,
               int transparent_index) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to, &err);
  EGifSetGifVersion(gif, true);
  const GifColorType colours[8] = {
      {0, 0, 0}, {255, 0, 0}, {0, 200, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(8, colours);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map);
  bool first = true;
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 10;
    gcb.TransparentColor = first ? transparent_index : NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, static_cast<int>(f.left), static_cast<int>(f.top),
                     static_cast<int>(f.width), static_cast<int>(f.height), f.interlaced, nullptr);
    // line starts out solid with f.index. Quadrant frames rewrite it on every row, because the
    // lower half uses different indices.
    std::vector<GifPixelType> line(f.width, f.index);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      if (f.index == kGifQuadrants) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
          line[x] = static_cast<GifPixelType>(1 + (x >= f.width / 2) + 2 * (y >= f.height / 2));
        }
      }
      EGifPutLine(gif, line.data(), static_cast<int>(f.width));
    }
    first = false;
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// RGBA input is imported with alpha; any other layout first goes through to_rgb8 and is imported
// as RGB. Lossless encoding works on ARGB and lossy on YUV, so use_argb follows the mode. The
// memory writer collects the file, which is copied out before the writer and the picture are
// freed.
Bytes make_webp(const Image& image, bool lossless) {
  const Image rgba = image.layout == PixelLayout::Rgba ? image : checked(to_rgb8(image));
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = lossless ? 1 : 0;
  config.quality = 90;
  config.exact = 1;  // keep the colours under transparent pixels, as the tests compare them
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.width = static_cast<int>(image.width);
  pic.height = static_cast<int>(image.height);
  pic.use_argb = lossless ? 1 : 0;
  const int stride = static_cast<int>(rgba.row_bytes());
  if (rgba.layout == PixelLayout::Rgba) {
    WebPPictureImportRGBA(&pic, rgba.pixels.data(), stride);
  } else {
    WebPPictureImportRGB(&pic, rgba.pixels.data(), stride);
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  WebPEncode(&config, &pic);
  Bytes out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return out;
}

// Each colour becomes a flat lossless frame, the frames 100 ms apart starting at 0. The closing
// add with a null frame sets the end time, so the last frame also lasts 100 ms. Assemble then
// yields the whole animated file.
Bytes make_animated_webp(std::uint32_t width, std::uint32_t height,
                         const std::vector<Rgb>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc =
      WebPAnimEncoderNew(static_cast<int>(width), static_cast<int>(height), &options);
  int timestamp = 0;
  for (const Rgb& c : frames) {
    Bytes rgb;
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
      append(rgb, Bytes(c.begin(), c.end()));
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = static_cast<int>(width);
    pic.height = static_cast<int>(height);
    pic.use_argb = 1;
    WebPPictureImportRGB(&pic, rgb.data(), static_cast<int>(width * 3));
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

namespace {

// An in-memory file for libtiff's client callbacks: data grows on write, and pos is the current
// offset, which a seek may move past the end.
struct MemFile {
  Bytes data;
  std::size_t pos = 0;
};

// Copies up to n bytes from pos, clamped to what remains, so a read at or past the end returns 0.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n),
                                              f->data.size() - std::min(f->pos, f->data.size()));
  std::memcpy(buf, f->data.data() + f->pos, k);
  f->pos += k;
  return static_cast<tmsize_t>(k);
}
// Writes at pos and grows data to fit, so a seek past the end followed by a write leaves zero
// bytes in the gap.
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (f->pos + static_cast<std::size_t>(n) > f->data.size())
    f->data.resize(f->pos + static_cast<std::size_t>(n));
  std::memcpy(f->data.data() + f->pos, buf, static_cast<std::size_t>(n));
  f->pos += static_cast<std::size_t>(n);
  return n;
}
// Moves pos according to the standard SEEK_SET, SEEK_CUR or SEEK_END and returns the new position.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  if (whence == SEEK_CUR) f->pos += off;
  if (whence == SEEK_END) f->pos = f->data.size() + off;
  return f->pos;
}
int mem_close(thandle_t) {
  return 0;
}
toff_t mem_size(thandle_t h) {
  return static_cast<MemFile*>(h)->data.size();
}
// Returning 0 from the map callback tells libtiff the file cannot be memory-mapped, so it uses the
// read callback instead.
int mem_map(thandle_t, void**, toff_t*) {
  return 0;
}
void mem_unmap(thandle_t, void*, toff_t) {}

}  // namespace

// Writes interleaved samples in strips of 8 rows. One- and two-channel images are min-is-black and
// the rest RGB, and alpha layouts add one unassociated extra sample. Orientation is written only
// when it differs from 1, the TIFF default. TIFFClose flushes everything into file.data, which
// becomes the result.
Bytes make_tiff(const Image& image, std::uint16_t compression, std::uint16_t orientation) {
  MemFile file;
  TIFF* tif = TIFFClientOpen("fixture", "w", &file, mem_read, mem_write, mem_seek, mem_close,
                             mem_size, mem_map, mem_unmap);
  const unsigned ch = image.channels();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.depth == SampleDepth::U16 ? 16 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ch);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
  if (orientation != 1) TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  if (has_alpha(image.layout)) {
    const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(image.pixels.data() + y * image.row_bytes()),
                      y, 0);
  }
  TIFFClose(tif);
  return file.data;
}

// Assembles a BMP by hand. At 8 bpp or less, a palette of at most 2^bpp colours is collected in
// raster order, and colours that do not fit fall back to index 0. 24-bit pixels are stored B, G,
// R. 16- and 32-bit pixels are packed through per-channel masks: compression 0 forces 5-5-5 or
// 8-8-8 without alpha, and any other compression uses shape.masks.
Bytes make_bmp(const Image& source, const BmpSpec& shape) {
  const Image img = checked(to_rgb8(source));
  std::vector<Rgb> palette;
  std::map<Rgb, std::uint8_t> index_of;
  if (shape.bpp <= 8) {
    for (std::size_t i = 0; i < std::size_t{img.width} * img.height; ++i) {
      const Rgb c{img.pixels[3 * i], img.pixels[3 * i + 1], img.pixels[3 * i + 2]};
      if (!index_of.count(c) && palette.size() < (1u << shape.bpp)) {
        index_of[c] = static_cast<std::uint8_t>(palette.size());
        palette.push_back(c);
      }
    }
  }
  std::array<std::uint32_t, 4> masks = shape.masks;
  if (shape.compression == 0 && shape.bpp == 16) masks = {0x7c00, 0x03e0, 0x001f, 0};
  if (shape.compression == 0 && shape.bpp == 32) masks = {0xff0000, 0xff00, 0xff, 0};
  // Rows are padded to whole 32-bit words. Width 5 at 24 bpp is 120 bits, giving (120 + 31) / 32 *
  // 4 = 16 bytes.
  const std::size_t stride = (std::size_t{img.width} * shape.bpp + 31) / 32 * 4;
  Bytes pixels(stride * img.height, 0);
  for (std::uint32_t row = 0; row < img.height; ++row) {
    // Bottom-up files store the last image row first, so output row 0 takes source row height - 1.
    const std::uint32_t y = shape.top_down ? row : img.height - 1 - row;
    std::uint8_t* out = pixels.data() + row * stride;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 3;
      if (shape.bpp <= 8) {
        auto it = index_of.find(Rgb{p[0], p[1], p[2]});
        const unsigned index = it == index_of.end() ? 0 : it->second;
        const std::size_t bit = std::size_t{x} * shape.bpp;
        // Indices fill each byte from its top bit. At 4 bpp, x = 0 is shifted by 8 - 4 - 0 = 4
        // into the high nibble, and x = 1 by 0 into the low nibble.
        out[bit / 8] |= static_cast<std::uint8_t>(index << (8 - shape.bpp - bit % 8));
      } else if (shape.bpp == 24) {
        out[3 * x] = p[2];
        out[3 * x + 1] = p[1];
        out[3 * x + 2] = p[0];
      } else {
        // img holds only RGB, so alpha comes from the source's last channel through sample16,
        // keeping its top 8 bits.
        const std::uint8_t a =
            has_alpha(source.layout)
                ? static_cast<std::uint8_t>(source.sample16(x, y, source.channels() - 1) >> 8)
                : 255;
        const std::uint8_t v[4] = {p[0], p[1], p[2], a};
        std::uint32_t word = 0;
        for (int c = 0; c < 4; ++c) {
          if (!masks[c]) continue;
          // Scales each channel to its mask's width with rounding. For 0x7c00 the shift is 10 and
          // max 31, so 255 gives 31 and 128 gives (3968 + 127) / 255 = 16. A zero mask leaves that
          // channel out.
          const unsigned shift = static_cast<unsigned>(__builtin_ctz(masks[c]));
          const std::uint32_t max = masks[c] >> shift;
          word |= ((v[c] * max + 127) / 255) << shift;
        }
        // The packed word is stored little-endian in bpp / 8 bytes: 2 at 16 bpp, 4 at 32.
        for (unsigned k = 0; k < shape.bpp / 8; ++k)
          out[shape.bpp / 8 * x + k] = (word >> (8 * k)) & 0xFF;
      }
    }
  }
  // With a 40-byte header, bitfield compression (3) puts the three masks in 12 bytes right after
  // the header; headers of 52 bytes or more hold them inside. The 12-byte core header uses 3-byte
  // palette entries. Example: 8 bpp with a 40-byte header puts the pixels at 14 + 40 + 256 * 4 =
  // 1078.
  const bool separate_masks = shape.compression == 3 && shape.dib_size == 40;
  const std::size_t entry = shape.dib_size == 12 ? 3 : 4;
  const std::size_t table = shape.bpp <= 8 ? (std::size_t{1} << shape.bpp) * entry : 0;
  const std::size_t offset = 14 + shape.dib_size + (separate_masks ? 12 : 0) + table;
  Bytes b;
  append(b, "BM");
  put32le(b, static_cast<std::uint32_t>(offset + pixels.size()));
  put32le(b, 0);
  put32le(b, static_cast<std::uint32_t>(offset));
  put32le(b, shape.dib_size);
  // The core header stores width and height in 16 bits each, so only their low 16 bits are kept.
  if (shape.dib_size == 12) {
    put16le(b, img.width);
    put16le(b, img.height);
    put16le(b, 1);
    put16le(b, shape.bpp);
  } else {
    put32le(b, img.width);
    // A negative height marks a top-down file and is written as its two's complement.
    put32le(b, shape.top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(img.height))
                              : img.height);
    put16le(b, 1);
    put16le(b, shape.bpp);
    put32le(b, shape.compression);
    put32le(b, static_cast<std::uint32_t>(pixels.size()));
    // 2835 pixels per metre is about 72 dots per inch.
    put32le(b, 2835);
    put32le(b, 2835);
    put32le(b, shape.bpp <= 8 ? 1u << shape.bpp : 0);
    put32le(b, 0);
    if (shape.dib_size >= 52 || separate_masks) {
      for (int c = 0; c < 3; ++c) put32le(b, masks[c]);
    }
    if (shape.dib_size >= 56) put32le(b, masks[3]);
    // Pads the header with zeros up to dib_size (plus the separate masks), so fields this code
    // does not set read as zero.
    b.resize(14 + shape.dib_size + (separate_masks ? 12 : 0), 0);
  }
  // Table slots past the collected colours are written black. Entries are B, G, R, followed by a
  // zero byte except in the 3-byte core layout.
  for (std::size_t i = 0; i < table / entry; ++i) {
    const Rgb c = i < palette.size() ? palette[i] : Rgb{};
    b.push_back(c[2]);
    b.push_back(c[1]);
    b.push_back(c[0]);
    if (entry == 4) b.push_back(0);
  }
  append(b, pixels);
  return b;
}

// Writes an 8-bit BMP with a 40-byte header, compression 1 and a full 256-entry table, unused
// slots black. codes is copied verbatim as the pixel data, so the caller supplies finished RLE8
// codes.
Bytes make_rle8_bmp(std::uint32_t width, std::uint32_t height, const std::vector<Rgb>& palette,
                    const Bytes& codes) {
  const std::size_t offset = 14 + 40 + 256 * 4;
  Bytes b;
  append(b, "BM");
  put32le(b, static_cast<std::uint32_t>(offset + codes.size()));
  put32le(b, 0);
  put32le(b, static_cast<std::uint32_t>(offset));
  put32le(b, 40);
  put32le(b, width);
  put32le(b, height);
  put16le(b, 1);
  put16le(b, 8);
  put32le(b, 1);  // RLE8
  put32le(b, static_cast<std::uint32_t>(codes.size()));
  put32le(b, 2835);
  put32le(b, 2835);
  put32le(b, 256);
  put32le(b, 0);
  for (std::size_t i = 0; i < 256; ++i) {
    const Rgb c = i < palette.size() ? palette[i] : Rgb{};
    b.insert(b.end(), {c[2], c[1], c[0], 0});
  }
  append(b, codes);
  return b;
}

// Builds a TIFF-structured EXIF block: an 8-byte header, then IFD0 at offset 8 holding tags 271,
// 272, 274 and 306 for each field that is set. An Exif IFD follows, holding 36867, 40962 and 40963
// and linked through tag 34665. ASCII values get a NUL counted in their count. Values over four
// bytes go after their directory at even offsets, while shorter ones sit left-aligned and
// zero-padded in the entry's 4-byte field.
Bytes make_exif_block(const ExifSpec& shape, bool big_endian) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;
  };
  auto u16 = [&](Bytes& b, std::uint32_t v) { big_endian ? put16be(b, v) : put16le(b, v); };
  auto u32 = [&](Bytes& b, std::uint32_t v) { big_endian ? put32be(b, v) : put32le(b, v); };
  auto ascii = [](std::uint16_t tag, const std::string& s) {
    Bytes v(s.begin(), s.end());
    v.push_back(0);
    return Entry{tag, 2, static_cast<std::uint32_t>(v.size()), v};
  };
  auto along = [&](std::uint16_t tag, std::uint32_t n) {
    Bytes v;
    u32(v, n);
    return Entry{tag, 4, 1, v};
  };
  std::vector<Entry> ifd0, exif;
  if (shape.make) ifd0.push_back(ascii(271, *shape.make));
  if (shape.model) ifd0.push_back(ascii(272, *shape.model));
  if (shape.orientation) {
    Bytes v;
    u16(v, *shape.orientation);
    v.resize(2);
    ifd0.push_back(Entry{274, 3, 1, v});
  }
  if (shape.date_time) ifd0.push_back(ascii(306, *shape.date_time));
  if (shape.date_time_original) exif.push_back(ascii(36867, *shape.date_time_original));
  if (shape.pixel_x) exif.push_back(along(40962, *shape.pixel_x));
  if (shape.pixel_y) exif.push_back(along(40963, *shape.pixel_y));
  const bool has_exif = !exif.empty();
  if (has_exif) ifd0.push_back(along(34665, 0));  // offset patched below

  // Layout: header, IFD0, its out-of-line values, the Exif IFD, its values.
  auto ifd_size = [](const std::vector<Entry>& e) { return 2 + 12 * e.size() + 4; };
  auto values_size = [](const std::vector<Entry>& e) {
    std::size_t n = 0;
    // Only values over four bytes take space after the entries, each rounded up to even: "Vendor"
    // plus NUL is 7 and counts 8, and a 20-byte date counts 20.
    for (const Entry& x : e) n += x.value.size() > 4 ? (x.value.size() + 1) / 2 * 2 : 0;
    return n;
  };
  const std::uint32_t ifd0_at = 8;
  // With full_facts, IFD0 has 5 entries and takes 2 + 60 + 4 = 66 bytes. Its values take 8 + 14 +
  // 20 = 42, so exif_at = 8 + 66 + 42 = 116.
  const auto exif_at = static_cast<std::uint32_t>(ifd0_at + ifd_size(ifd0) + values_size(ifd0));
  if (has_exif) {
    Bytes v;
    u32(v, exif_at);
    ifd0.back().value = v;
  }
  Bytes b;
  append(b, big_endian ? "MM" : "II");
  u16(b, 42);
  u32(b, ifd0_at);
  // Writes the count, the 12-byte entries, a zero next-directory link and then the out-of-line
  // values. values_at matches the real positions only because IFD0 is written right after the
  // header and the Exif IFD right after IFD0, in that order.
  auto write_ifd = [&](const std::vector<Entry>& entries, std::uint32_t at) {
    std::uint32_t values_at = static_cast<std::uint32_t>(at + ifd_size(entries));
    Bytes values;
    u16(b, static_cast<std::uint32_t>(entries.size()));
    for (const Entry& e : entries) {
      u16(b, e.tag);
      u16(b, e.type);
      u32(b, e.count);
      if (e.value.size() <= 4) {
        Bytes v = e.value;
        v.resize(4, 0);
        append(b, v);
      } else {
        u32(b, values_at + static_cast<std::uint32_t>(values.size()));
        append(values, e.value);
        if (values.size() % 2) values.push_back(0);
      }
    }
    u32(b, 0);
    append(b, values);
  };
  write_ifd(ifd0, ifd0_at);
  if (has_exif) write_ifd(exif, exif_at);
  return b;
}

// Emits SOI and then an APP1 segment. Its length counts itself (2), the six-byte Exif prefix and
// the block, so it is size + 8. The JPEG's own SOI, its first two bytes, is skipped when the rest
// is appended.
Bytes with_jpeg_app1(const Bytes& jpeg, const Bytes& exif) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE1};
  put16be(b, static_cast<std::uint32_t>(exif.size() + 8));
  append(b, std::string_view("Exif\0\0", 6));
  append(b, exif);
  b.insert(b.end(), jpeg.begin() + 2, jpeg.end());
  return b;
}

// IHDR ends at byte 33: the 8-byte signature, then IHDR's length (4), type (4), data (13) and CRC
// (4). The eXIf chunk goes right after it. Its length counts only the data, while its CRC covers
// type and data.
Bytes with_png_exif(const Bytes& png, const Bytes& exif) {
  const std::size_t after_ihdr = 8 + 12 + 13;
  Bytes b(png.begin(), png.begin() + after_ihdr);
  Bytes chunk;
  append(chunk, "eXIf");
  append(chunk, exif);
  put32be(b, static_cast<std::uint32_t>(exif.size()));
  append(b, chunk);
  put32be(b, static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  b.insert(b.end(), png.begin() + after_ihdr, png.end());
  return b;
}

// Appends an EXIF chunk after the existing ones, padded to even length as RIFF requires. The RIFF
// size at bytes 4..7 is then rewritten as the file size minus 8.
Bytes with_webp_exif(const Bytes& webp, const Bytes& exif) {
  Bytes b = webp;
  append(b, "EXIF");
  put32le(b, static_cast<std::uint32_t>(exif.size()));
  append(b, exif);
  if (exif.size() % 2) b.push_back(0);
  const auto riff = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = (riff >> (8 * i)) & 0xFF;
  return b;
}

namespace {

// Box layout: a 32-bit big-endian size including the 8-byte header, then the four-character type
// and the body.
Bytes box(std::string_view type, const Bytes& body) {
  Bytes b;
  put32be(b, static_cast<std::uint32_t>(8 + body.size()));
  append(b, type);
  append(b, body);
  return b;
}

// A full box starts its body with a one-byte version and three zero flag bytes.
Bytes full_box(std::string_view type, std::uint8_t version, const Bytes& body) {
  Bytes b{version, 0, 0, 0};
  append(b, body);
  return box(type, b);
}

}  // namespace

// Builds ftyp and a meta box holding hdlr, iinf (one Exif item, id 1) and iloc. With in_idat, iloc
// uses construction method 1 and offset 0 into an idat box inside meta. Otherwise it uses method 0
// with an absolute offset into an mdat box after meta. The payload starts with a 4-byte big-endian
// value equal to the length of the six-byte Exif prefix that follows it, then the block.
Bytes make_heif_with_exif(const Bytes& exif, bool in_idat) {
  Bytes payload;
  put32be(payload, 6);
  append(payload, std::string_view("Exif\0\0", 6));
  append(payload, exif);

  Bytes ftyp_body;
  append(ftyp_body, "heic");
  put32be(ftyp_body, 0);
  append(ftyp_body, "mif1heic");
  const Bytes ftyp = box("ftyp", ftyp_body);

  auto meta_with = [&](std::uint32_t extent_offset) {
    Bytes hdlr;
    put32be(hdlr, 0);
    append(hdlr, "pict");
    for (int i = 0; i < 3; ++i) put32be(hdlr, 0);
    hdlr.push_back(0);
    Bytes infe;
    put16be(infe, 1);  // item id
    put16be(infe, 0);
    append(infe, "Exif");
    infe.push_back(0);
    Bytes iinf;
    put16be(iinf, 1);
    append(iinf, full_box("infe", 2, infe));
    Bytes iloc{0x44, 0x00};  // 4-byte offsets and lengths, no base offset or index
    put16be(iloc, 1);        // item count
    put16be(iloc, 1);        // item id
    put16be(iloc, in_idat ? 1 : 0);
    put16be(iloc, 0);  // data reference
    put16be(iloc, 1);  // one extent
    put32be(iloc, extent_offset);
    put32be(iloc, static_cast<std::uint32_t>(payload.size()));
    Bytes meta;
    append(meta, full_box("hdlr", 0, hdlr));
    append(meta, full_box("iinf", 0, iinf));
    append(meta, full_box("iloc", 1, iloc));
    if (in_idat) append(meta, box("idat", payload));
    return full_box("meta", 0, meta);
  };
  // meta's size does not depend on the offset it holds, so a build with offset 0 measures it. The
  // mdat data then begins at ftyp + meta + the 8-byte mdat header.
  const Bytes sized = meta_with(0);
  Bytes out = ftyp;
  if (in_idat) {
    append(out, sized);
  } else {
    append(out, meta_with(static_cast<std::uint32_t>(ftyp.size() + sized.size() + 8)));
    append(out, box("mdat", payload));
  }
  return out;
}

// Finds the first SOF0 marker and rewrites height (bytes 5-6) and width (7-8), which come after
// the 2-byte marker, the 2-byte length and the precision byte. The scan data still encodes a 16 x
// 16 image.
Bytes jpeg_bomb() {
  Bytes b = make_jpeg(quadrants(16, 16), 80);
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = 0xFF;  // height 65,500
      b[i + 6] = 0xDC;
      b[i + 7] = 0xFF;  // width 65,500
      b[i + 8] = 0xDC;
      break;
    }
  }
  return b;
}

// IHDR data starts at 16, after the 8-byte signature and chunk length and type. Width at 16 and
// height at 20 become 0x0000FFDC. The CRC over type and data (17 bytes from 12) is then recomputed
// and stored big-endian at 29, so the header stays valid.
Bytes png_bomb() {
  Bytes b = make_png(quadrants(16, 16));
  for (int i : {16, 20}) {
    b[i] = 0;
    b[i + 1] = 0;
    b[i + 2] = 0xFF;
    b[i + 3] = 0xDC;
  }
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, b.data() + 12, 17));
  for (int i = 0; i < 4; ++i) b[29 + i] = (crc >> (24 - 8 * i)) & 0xFF;
  return b;
}

namespace {

// Overwrites size bytes at at with value in little-endian order. The vector must already reach at
// + size.
void put_le(Bytes& b, std::size_t at, std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Applies each (offset, value, size) triple in turn to the copy it was given and returns that
// copy.
Bytes with_le(Bytes b, std::initializer_list<std::tuple<std::size_t, std::uint64_t, unsigned>> at) {
  for (const auto& [offset, value, size] : at) put_le(b, offset, value, size);
  return b;
}

// An IHDR of the given size and RGBA depth, then one tiny IDAT and IEND: 69 bytes.
Bytes huge_png(std::uint32_t width, std::uint32_t height, std::uint8_t bits) {
  // Starts from a real 1x1 RGBA PNG, so IDAT and IEND stay intact. It then patches width, height
  // and bit depth (byte 24) in IHDR and refreshes its CRC.
  Bytes b = make_png(quadrants(1, 1, PixelLayout::Rgba));
  for (int k = 0; k < 4; ++k) {
    b[16 + k] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
    b[20 + k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
  }
  b[24] = bits;
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, b.data() + 12, 17));
  for (int i = 0; i < 4; ++i) b[29 + i] = (crc >> (24 - 8 * i)) & 0xFF;
  return b;
}

// A frame of 65,000 x 65,000 whose scan stops after a few hundred bytes.
Bytes huge_cut_jpeg() {
  // Noise keeps the scan large, so 300 bytes after the scan header is only a fraction of it.
  Bytes b = make_jpeg(noisy_photo(64, 64), 90);
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = b[i + 7] = 0xFD;  // 65,000 = 0xFDE8
      b[i + 6] = b[i + 8] = 0xE8;
      break;
    }
  }
  // Keeps everything up to the end of the SOS header plus 300 bytes of entropy data; the rest of
  // the scan and the end marker are gone.
  b.resize(jpeg_scan_start(b) + 300);
  return b;
}

// 50,000 x 50,000 at 24 bits, with 1 KiB of pixels.
Bytes huge_bmp() {
  // The whole buffer is filled with 0x5A, so the 1024 pixel bytes are nonzero. A 40-byte header at
  // 14 then states 50,000 x 50,000, one plane, 24 bpp, no compression and an image size of 1024,
  // with zero resolution and colour counts.
  Bytes b(54 + 1024, 0x5A);
  b[0] = 'B';
  b[1] = 'M';
  return with_le(std::move(b), {{2, 54 + 1024, 4},
                                {6, 0, 4},
                                {10, 54, 4},
                                {14, 40, 4},
                                {18, 50000, 4},
                                {22, 50000, 4},
                                {26, 1, 2},
                                {28, 24, 2},
                                {30, 0, 4},
                                {34, 1024, 4},
                                {38, 0, 8},
                                {46, 0, 8}});
}

// A screen of 20,000 x 20,000 pixels and on it one frame of a single pixel: a whole GIF that
// says little about its screen but only fills a pixel of it.
Bytes one_pixel_on_a_huge_screen() {
  return make_gif(20000, 20000, {{7, 9, 1, 1, 2, false}});
}

// A screen and a frame of 65,535 x 65,535 with a few bytes of LZW data.
Bytes huge_gif() {
  Bytes b = {'G',  'I', 'F',  '8',  '9',  'a',  0xFF, 0xFF, 0xFF, 0xFF,
             0x80, 0,   0,    0,    0,    0,    255,  255,  255,  // two colours
             0x2C, 0,   0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0,
             2,    4,   0x84, 0x8F, 0xA9, 0xCB, 0,    0x3B};
  return b;
}

// 60,000 x 60,000 RGB in strips of 64 rows, uncompressed, each strip's offset inside the
// file and its stated length the whole strip's.
Bytes huge_tiff() {
  // 60,000 rows in strips of 64 make (60000 + 63) / 64 = 938 strips. After the 10-entry IFD at 8
  // come the strip-offset array, the byte-count array, three 16-bit bits-per-sample values, and
  // 1024 bytes of 0x33 pixels.
  constexpr std::uint32_t kSide = 60000, kRows = 64, kStrips = (kSide + kRows - 1) / kRows;
  constexpr std::uint16_t kEntries = 10;
  // arrays = 8 + 2 + 120 + 4 = 134, counts = 134 + 3752 = 3886, bps = 3886 + 3752 = 7638 and
  // pixels = 7644.
  const std::size_t ifd = 8, arrays = ifd + 2 + 12 * kEntries + 4;
  const std::size_t counts = arrays + 4 * kStrips, bps = counts + 4 * kStrips, pixels = bps + 6;
  Bytes b(pixels + 1024, 0x33);
  b[0] = b[1] = 'I';
  put_le(b, 2, 42, 2);
  put_le(b, 4, ifd, 4);
  put_le(b, ifd, kEntries, 2);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Entries are in ascending tag order. The three list-valued entries hold file offsets, because
  // their values exceed the 4-byte field.
  const Entry entries[kEntries] = {
      {256, 4, 1, kSide}, {257, 4, 1, kSide}, {258, 3, 3, static_cast<std::uint32_t>(bps)},
      {259, 3, 1, 1},     {262, 3, 1, 2},     {273, 4, kStrips, static_cast<std::uint32_t>(arrays)},
      {277, 3, 1, 3},     {278, 4, 1, kRows}, {279, 4, kStrips, static_cast<std::uint32_t>(counts)},
      {284, 3, 1, 1},
  };
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::size_t at = ifd + 2 + 12 * i;
    put_le(b, at, entries[i].tag, 2);
    put_le(b, at + 2, entries[i].type, 2);
    put_le(b, at + 4, entries[i].count, 4);
    put_le(b, at + 8, entries[i].value, 4);
  }
  put_le(b, arrays - 4, 0, 4);  // no next directory
  for (std::uint32_t i = 0; i < kStrips; ++i) {
    // Every strip points at the same 1024-byte area yet claims 60000 * 3 * 64 = 11,520,000 bytes.
    put_le(b, arrays + 4 * i, pixels, 4);
    put_le(b, counts + 4 * i, std::uint64_t{kSide} * 3 * kRows, 4);
  }
  for (int i = 0; i < 3; ++i) put_le(b, bps + 2 * i, 8, 2);
  return b;
}

// A lossy still of 16,383 x 16,383 in 400 bytes.
Bytes huge_webp() {
  Bytes b(400, 0x6B);
  std::memcpy(b.data(), "RIFF", 4);
  // The RIFF size is 400 - 8 = 392 and the VP8 chunk size 400 - 20 = 380, so both sizes agree with
  // the 400-byte buffer.
  put_le(b, 4, 400 - 8, 4);
  std::memcpy(b.data() + 8, "WEBPVP8 ", 8);
  put_le(b, 16, 400 - 20, 4);
  // A key frame, version 0, shown, its first partition 300 bytes.
  put_le(b, 20, (300u << 5) | (1u << 4), 3);
  // Bytes 23-25 are the key frame start code and 26-29 the 14-bit width and height with zero scale
  // bits; 16383 is the largest 14-bit value.
  b[23] = 0x9D;
  b[24] = 0x01;
  b[25] = 0x2A;
  put_le(b, 26, 16383, 2);
  put_le(b, 28, 16383, 2);
  return b;
}

}  // namespace

// Built once as a function-local static, whose initialisation C++ makes thread-safe, and then
// shared by reference. Each entry gives, in HostileImage's field order, a name, an extension, the
// format, the bytes, the stated width and height, and a flag that is true only for the flat PNG
// and the one-pixel GIF.
const std::vector<HostileImage>& hostile_images() {
  static const std::vector<HostileImage> images = {
      {"png of 2^31 - 1 square", "png", ImageFormat::Png, huge_png(0x7FFFFFFF, 0x7FFFFFFF, 8),
       0x7FFFFFFF, 0x7FFFFFFF, false},
      // Its smallest file, counted in 64 bits, wraps round to 46 bytes.
      {"png of 16-bit RGBA near 2^30 x 2^31", "png", ImageFormat::Png,
       huge_png(1073937423, 2147092521, 16), 1073937423, 2147092521, false},
      {"png deflate bomb", "png", ImageFormat::Png, make_flat_png(12000, 12000, kGreen), 12000,
       12000, true},
      {"jpeg frame of 65,000 square, scan cut", "jpg", ImageFormat::Jpeg, huge_cut_jpeg(), 65000,
       65000, false},
      {"bmp of 50,000 square, 1 KiB of pixels", "bmp", ImageFormat::Bmp, huge_bmp(), 50000, 50000,
       false},
      {"gif screen and frame of 65,535 square", "gif", ImageFormat::Gif, huge_gif(), 65535, 65535,
       false},
      {"gif screen of 20,000 square, one frame of 1 x 1", "gif", ImageFormat::Gif,
       one_pixel_on_a_huge_screen(), 20000, 20000, true},
      {"tiff of 60,000 square in strips", "tif", ImageFormat::Tiff, huge_tiff(), 60000, 60000,
       false},
      {"webp of 16,383 square in 400 bytes", "webp", ImageFormat::WebP, huge_webp(), 16383, 16383,
       false},
  };
  return images;
}

// Removes count bytes starting at from and keeps the rest. from + count must not exceed the size.
Bytes cut(const Bytes& bytes, std::size_t from, std::size_t count) {
  Bytes out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from + count), bytes.end());
  return out;
}

// Replaces up to count bytes from from with the top byte of each mt19937 output, stopping at the
// end. The same seed always gives the same damage.
Bytes overwrite_random(const Bytes& bytes, std::size_t from, std::size_t count,
                       std::uint32_t seed) {
  Bytes out = bytes;
  std::mt19937 random(seed);
  for (std::size_t i = from; i < from + count && i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(random() >> 24);
  }
  return out;
}

// Returns the offset just past the first SOS segment header: the marker, then its big-endian
// length, which counts itself. That is where entropy-coded data begins; with no SOS, the size is
// returned.
std::size_t jpeg_scan_start(const Bytes& jpeg) {
  for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  return jpeg.size();
}

}  // namespace tsn::fixtures
