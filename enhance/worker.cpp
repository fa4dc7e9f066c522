#include "enhance/worker.h"

#include <array>
#include <utility>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "enhance/crop.h"
#include "enhance/data_url.h"
#include "enhance/levels.h"
#include "enhance/save.h"
#include "imaging/decode.h"
#include "imaging/orientation.h"

namespace tsn {
namespace {

// Larger files are no photo any decoder here would take within its limits.
constexpr std::size_t kMaxPhotoFileBytes = std::size_t{1} << 30;

// The reason of a photo whose work ended in a way none of the steps foresaw.
constexpr std::string_view kSomethingWentWrong = "Something went wrong with this photo.";

constexpr std::array<std::string_view, 7> kEnhanceableExts = {"jpg", "jpeg", "png", "bmp",
                                                              "tif", "tiff", "webp"};

struct FileOutcome {
  enum class Kind { Done, Skipped, Failed, Stopped };
  Kind kind = Kind::Failed;
  std::string text;  // the copy's path when done, else the reason
  std::optional<std::string> result_url;

  static FileOutcome skipped(std::string_view reason) {
    return {Kind::Skipped, std::string(reason), {}};
  }
  static FileOutcome failed(std::string_view reason) {
    return {Kind::Failed, std::string(reason), {}};
  }
  static FileOutcome could_not_save(std::string_view why) {
    return failed("Could not save: " + std::string(why));
  }
  // A step before the saving failed: the photo's own failure, never one of saving.
  static FileOutcome could_not_enhance(const ImageError& error) {
    return failed(enhance_failure_reason(error));
  }
};

// The decoded picture is bounded by its size in memory alone, so a stitched panorama of many
// pixels that fits is enhanced like any photo.
DecodeOptions photo_decode_options() {
  DecodeOptions options;
  options.limits.max_pixels = UINT64_MAX;
  options.limits.max_bytes = kDefaultMaxImageBytes;
  return options;
}

// The extension of the path's file name in lower case; empty when it has none.
std::string extension_of(std::string_view path) {
  const PhotoName name = photo_name(path);
  return name.extension ? lower(*name.extension) : std::string();
}

bool enhanceable(std::string_view ext) {
  for (std::string_view known : kEnhanceableExts) {
    if (ext == known) return true;
  }
  return false;
}

struct OpenedPhoto {
  DecodedImage decoded;  // as stored in the file
  std::uint8_t orientation = 1;
};

// The recovered copy decoded as its first bytes say it is, else as its extension names it.
std::optional<OpenedPhoto> open_photo(const std::string& path, std::string_view ext) {
  const auto bytes = read_file_bytes(path, kMaxPhotoFileBytes);
  if (!bytes) return std::nullopt;
  const std::span<const std::uint8_t> head(bytes->data(), std::min<std::size_t>(bytes->size(), 16));
  std::optional<ImageFormat> format = sniff_image_format(head);
  if (!format) format = image_format_for_ext(ext);
  if (!format) return std::nullopt;
  auto decoded = decode_declared(*bytes, *format, photo_decode_options());
  if (!decoded) return std::nullopt;
  return OpenedPhoto{std::move(decoded).value(), pending_orientation(*bytes, *format)};
}

// Sends the events of one photo.
class PhotoReport {
 public:
  PhotoReport(const JobShared& shared, std::size_t index)
      : shared_(shared), photo_(shared.photos[index]), index_(index) {}

  const FoundFile& photo() const { return photo_; }

  EnhanceProgress event(std::string state) const {
    EnhanceProgress p;
    p.job = shared_.job;
    p.file_id = photo_.id;
    p.index = index_;
    p.total = shared_.photos.size();
    p.state = std::move(state);
    return p;
  }

  void send(const EnhanceProgress& progress) const {
    try {
      shared_.reports.progress(progress);
    } catch (...) {
      // An event that cannot be sent changes nothing of the work.
      log_error("sending an enhancement event", "an unexpected exception");
    }
  }

  void send_final(const FileOutcome& outcome) const {
    using Kind = FileOutcome::Kind;
    if (outcome.kind == Kind::Stopped) return;
    EnhanceProgress p = event(outcome.kind == Kind::Done      ? "done"
                              : outcome.kind == Kind::Skipped ? "skipped"
                                                              : "failed");
    if (outcome.kind == Kind::Done) {
      p.tiles_done = kTileCols * kTileRows;
      p.result_url = outcome.result_url;
      p.path = utf8_lossy(outcome.text);
    } else {
      p.reason = outcome.text;
    }
    send(p);
  }

 private:
  const JobShared& shared_;
  const FoundFile& photo_;
  std::size_t index_;
};

// The photo as decoded, cropped when that was asked for and it is damaged, and turned
// upright; with the preview of it uncropped and upright. The band is looked for in the rows as
// stored: a picture cut short loses the end of its stored rows, which for a photo taken on its
// side is a side of the upright picture.
struct Staged {
  Image image;
  std::optional<std::string> before_url;
  bool changed = false;
};

std::optional<Staged> upright_and_cropped(Image stored, std::uint8_t orientation, bool crop) {
  Staged out;
  std::optional<Image> cropped;
  if (crop) cropped = crop_image(stored);
  if (orientation == 1) {
    out.before_url = preview_data_url(stored);
    out.image = cropped ? std::move(*cropped) : std::move(stored);
  } else {
    auto upright = apply_orientation(stored, orientation);
    if (!upright) return std::nullopt;
    out.before_url = preview_data_url(upright.value());
    if (cropped) {
      stored = Image{};
      upright = apply_orientation(*cropped, orientation);
      if (!upright) return std::nullopt;
    }
    out.image = std::move(upright).value();
  }
  out.changed = cropped.has_value();
  return out;
}

FileOutcome save_photo(const Image& image, const std::string& recovered, const Settings& settings) {
  auto saved = save_enhanced_copy(image, recovered, settings.folder);
  if (!saved) return FileOutcome::could_not_save(saved.error());
  return {FileOutcome::Kind::Done, std::move(saved).value(), preview_data_url(image)};
}

FileOutcome enhance_photo(const JobShared& shared, const PhotoReport& report) {
  const FoundFile& photo = report.photo();
  const auto found = shared.paths.find(photo.id);
  if (found == shared.paths.end()) return FileOutcome::failed(kRecoverFirst);
  const std::string& recovered = found->second;
  const std::string ext = extension_of(recovered);
  if (!enhanceable(ext)) return FileOutcome::skipped(kFormatNotEnhanced);

  auto opened = open_photo(recovered, ext);
  if (!opened) return FileOutcome::failed(kCouldNotOpen);
  // The picture's share of the decode budget is held for as long as this photo is worked on.
  const DecodeBudget::Reservation share = std::move(opened->decoded.share);
  const Settings& settings = shared.settings;
  const bool crop = settings.has(Op::Crop) && photo.condition == Condition::Damaged;
  auto staged = upright_and_cropped(std::move(opened->decoded.image), opened->orientation, crop);
  if (!staged) return FileOutcome::failed(kCouldNotOpen);
  Image image = std::move(staged->image);
  bool changed = staged->changed;

  if (settings.has(Op::Autofix)) {
    auto levelled = auto_levels(image);
    if (!levelled) return FileOutcome::could_not_enhance(levelled.error());
    image = std::move(levelled).value();
    changed = true;
  }

  EnhanceProgress first = report.event("working");
  first.stage_url = preview_data_url(image);
  first.width = image.width;
  first.height = image.height;
  first.before_url = std::move(staged->before_url);
  report.send(first);

  if (!settings.has(Op::Upscale)) {
    if (!changed) return FileOutcome::skipped(kNothingToImprove);
    return save_photo(image, recovered, settings);
  }
  auto on_tile = [&report](std::uint32_t col, std::uint32_t row, std::uint32_t done,
                           std::optional<std::string> data_url) {
    EnhanceProgress p = report.event("working");
    p.tiles_done = done;
    p.tile = EnhanceTile{col, row, std::move(data_url)};
    report.send(p);
  };
  auto sharpened = sharpen_in_tiles(image, settings.scale, settings.strength, shared.stop, on_tile);
  if (!sharpened) return FileOutcome::could_not_enhance(sharpened.error());
  if (!sharpened.value()) return {FileOutcome::Kind::Stopped, {}, {}};
  image = Image{};
  return save_photo(*sharpened.value(), recovered, settings);
}

void count(JobShared& shared, const FileOutcome& outcome) {
  switch (outcome.kind) {
    case FileOutcome::Kind::Done:
      shared.enhanced.fetch_add(1);
      break;
    case FileOutcome::Kind::Skipped:
      shared.skipped.fetch_add(1);
      break;
    case FileOutcome::Kind::Failed:
      shared.failed.fetch_add(1);
      break;
    case FileOutcome::Kind::Stopped:
      break;
  }
}

}  // namespace

std::string enhance_failure_reason(const ImageError& error) {
  return std::string(error.kind == ImageErrorKind::OutOfMemory ? kNotEnoughMemory
                                                               : std::string_view(error.text));
}

void enhance_worker(JobShared& shared) {
  for (;;) {
    const std::size_t index = shared.next.fetch_add(1);
    if (index >= shared.photos.size()) return;
    if (shared.stop.load()) return;
    const PhotoReport report(shared, index);
    FileOutcome outcome;
    try {
      outcome = enhance_photo(shared, report);
    } catch (...) {
      outcome = FileOutcome::failed(kSomethingWentWrong);
    }
    count(shared, outcome);
    report.send_final(outcome);
  }
}

}  // namespace tsn
