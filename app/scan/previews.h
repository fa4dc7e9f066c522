// The preview command: one found file as a small JPEG data URL with its photo facts, made by
// the engine's preview builder or, for the photos it cannot decode, the image tool. A verdict
// the preview reaches is stored in the scan (a damaged file stays damaged).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/scan/app_handle.h"
#include "app/scan/app_state.h"
#include "app/scan/json_forms.h"

namespace tsn {

inline constexpr std::uint32_t kPreviewMinPx = 64;
inline constexpr std::uint32_t kPreviewMaxPx = 1600;

struct PreviewReply {
  std::optional<std::string> data_url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> taken;
  std::optional<std::string> camera;
  Condition condition = Condition::Unchecked;
};

// {"data_url":…,"width":…,"height":…,"taken":…,"camera":…,"condition":…}
OrderedJson preview_reply_json(const PreviewReply& reply);

// The blocking part: reads and decodes; meant for a pool thread.
TextResult<PreviewReply> render_preview(const std::filesystem::path& cache_dir,
                                        const std::shared_ptr<Scan>& scan, std::uint64_t file_id,
                                        std::uint32_t max_px, const ImageToolConfig& tool);

// The command once its arguments are read: looks the scan up, resolves the cache folder and
// renders. Blocks; the dispatcher runs it on its blocking pool.
TextResult<PreviewReply> preview(AppState& state, const AppHandle& app, std::uint32_t scan_id,
                                 std::uint64_t file_id, std::uint32_t max_px);

}  // namespace tsn
