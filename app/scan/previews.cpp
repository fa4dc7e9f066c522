/*
 * Answers the preview command for one found file. The engine's builder is tried first and the
 * image tool only when the builder gives no JPEG or no verdict. The result's verdict is stored in
 * the scan, and the reply reports what the scan holds.
 */
#include "app/scan/previews.h"

#include <algorithm>

#include "app/scan/internal/image_tool.h"
#include "engine/preview.h"
#include "enhance/data_url.h"

namespace tsn {
namespace {

template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  // An absent value becomes JSON null, so every key of the reply is always present.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson preview_reply_json(const PreviewReply& reply) {
  OrderedJson j = OrderedJson::object();
  j["data_url"] = or_null(reply.data_url);
  j["width"] = or_null(reply.width);
  j["height"] = or_null(reply.height);
  j["taken"] = or_null(reply.taken);
  j["camera"] = or_null(reply.camera);
  write_condition(j, static_cast<std::uint8_t>(reply.condition));
  return j;
}

TextResult<PreviewReply> render_preview(const std::filesystem::path& cache_dir,
                                        const std::shared_ptr<Scan>& scan, std::uint64_t file_id,
                                        std::uint32_t max_px, const ImageToolConfig& tool) {
  using R = TextResult<PreviewReply>;
  SharedSource source = scan->source();
  // A scan that has not opened its source yet has nothing to read from.
  if (!source) return R::failure("The scan has not started reading yet.");
  auto file = scan->found_file(file_id);
  if (!file) return R::failure("File not found.");
  // For example a request of 10 becomes 64 and one of 5000 becomes 1600.
  const std::uint32_t px = std::clamp(max_px, kPreviewMinPx, kPreviewMaxPx);

  PreviewImage image = build_preview(*source, *file, px);
  if (!image.jpeg || !image.condition) {
    // A verdict from the tool replaces the builder's only when the tool returns one; otherwise the
    // builder's verdict stands.
    if (const auto verdict = preview_with_image_tool(*source, *file, cache_dir, px, image, tool)) {
      image.condition = verdict;
    }
  }

  PreviewReply reply;
  reply.condition = file->condition;
  if (image.condition && file->condition != Condition::Damaged) {
    // A patch of the card found not to read while the preview was made leaves the file
    // damaged, whatever the preview made of the bytes it was given.
    const std::pair<std::uint64_t, Condition> verdict{file_id, *image.condition};
    reply.condition =
        scan->store_verdicts({&verdict, 1}).front() ? *image.condition : Condition::Damaged;
  }
  // width, height and the photo facts are passed on even when no JPEG was made; absent ones come
  // out as null.
  if (image.jpeg) reply.data_url = jpeg_bytes_data_url(*image.jpeg);
  reply.width = image.width;
  reply.height = image.height;
  reply.taken = std::move(image.taken);
  reply.camera = std::move(image.camera);
  return reply;
}

TextResult<PreviewReply> preview(AppState& state, const AppHandle& app, std::uint32_t scan_id,
                                 std::uint64_t file_id, std::uint32_t max_px) {
  using R = TextResult<PreviewReply>;
  auto scan = find_scan(state, scan_id);
  // Both the scan lookup's and the cache folder's failure texts reach the caller unchanged.
  if (!scan) return R::failure(scan.error());
  auto cache = app.cache_dir();
  if (!cache) return R::failure(cache.error());
  return render_preview(cache.value(), scan.value(), file_id, max_px, app.image_tool);
}

}  // namespace tsn
