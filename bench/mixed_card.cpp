#include "bench/mixed_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "base/file_io.h"
#include "bench/camera_card.h"
#include "engine/source.h"

namespace tsn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSector = 512;
// Bump when anything planted changes, so an old cached card is not reused.
constexpr int kLayoutVersion = 1;
// The sample files planted in all: with the camera card's own, about what a card of a few
// months of photos, clips and downloads holds.
constexpr std::size_t kSamplesPlanted = 240;
// Noise of the camera card's gap kept on either side of a planted sample.
constexpr std::uint64_t kMargin = 8 * kSector;

// The fixture scripts' sample sets, each the real files of its formats.
constexpr const char* kSampleSets[] = {"carve",  "tiff", "image",     "audio",   "flac",
                                       "stream", "riff", "container", "document"};

struct Sample {
  std::string name;
  Bytes bytes;
};

// The sample files of every set that could be made, in a fixed order.
std::vector<Sample> sample_files(const fs::path& dir, const fs::path& source_dir,
                                 std::string& left_out) {
  std::vector<Sample> samples;
  for (const char* set : kSampleSets) {
    const fs::path out = dir / "samples" / set;
    const std::string script =
        (source_dir / "tools/fixtures" / fmt::format("{}_samples.sh", set)).string();
    const std::string command = fmt::format("'{}' '{}' >/dev/null 2>&1", script, out.string());
    if (std::system(command.c_str()) != 0) {
      left_out += fmt::format(" {}", set);
      continue;
    }
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
        paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      auto bytes = read_file_bytes(p, 64 << 20);
      if (!bytes || bytes->empty()) continue;
      samples.push_back({fmt::format("{}/{}", set, p.filename().string()), std::move(*bytes)});
    }
  }
  return samples;
}

struct Span {
  std::uint64_t from = 0, to = 0;
};

// The camera card's free space: its gaps between files and the rest after the last one, each
// narrowed by the margin.
std::vector<Span> free_spans(std::vector<PlantedFile> planted, std::uint64_t card_size) {
  std::sort(planted.begin(), planted.end(),
            [](const PlantedFile& a, const PlantedFile& b) { return a.offset < b.offset; });
  std::vector<Span> spans;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::uint64_t end = planted[i].offset + planted[i].size;
    const std::uint64_t from = (end + kSector - 1) / kSector * kSector + kMargin;
    const std::uint64_t next = i + 1 < planted.size() ? planted[i + 1].offset : card_size;
    if (next > from + kMargin) spans.push_back({from, next - kMargin});
  }
  return spans;
}

std::string ext_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "?" : name.substr(dot + 1);
}

struct Planting {
  std::string description;
  bool written = true;
};

// Plants the samples in turn, each in the first free span from a moving start that has room,
// until kSamplesPlanted are in or no span has room for any.
Planting plant(int fd, const std::vector<Sample>& samples, std::vector<Span> spans) {
  Planting planting;
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> by_ext;
  std::size_t planted = 0, cursor = 0, misses = 0;
  for (std::size_t i = 0; planted < kSamplesPlanted && misses < samples.size(); ++i) {
    const Sample& s = samples[i % samples.size()];
    const std::uint64_t need = (s.bytes.size() + kSector - 1) / kSector * kSector + kMargin;
    std::size_t tried = 0;
    while (tried < spans.size() && spans[cursor].to - spans[cursor].from < need) {
      cursor = (cursor + 1) % spans.size();
      ++tried;
    }
    if (tried == spans.size()) {
      ++misses;
      continue;
    }
    misses = 0;
    Span& span = spans[cursor];
    const ssize_t n = ::pwrite(fd, s.bytes.data(), s.bytes.size(), static_cast<off_t>(span.from));
    planting.written = planting.written && n == static_cast<ssize_t>(s.bytes.size());
    span.from += need;
    cursor = (cursor + 1) % spans.size();
    auto& [count, bytes] = by_ext[ext_of(s.name)];
    count += 1;
    bytes += s.bytes.size();
    ++planted;
  }
  std::string kinds;
  for (const auto& [ext, tally] : by_ext) {
    kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", tally.first, ext);
  }
  planting.description = fmt::format("  and {} sample files in its free space ({} kinds): {}\n",
                                     planted, by_ext.size(), kinds);
  return planting;
}

std::optional<MixedCard> make_card(const fs::path& dir, const fs::path& source_dir,
                                   const MixedCard& card) {
  const auto camera = camera_card(dir);
  if (!camera) return std::nullopt;
  std::printf("making %s (once)\n", card.image.c_str());
  std::fflush(stdout);
  std::string left_out;
  const std::vector<Sample> samples = sample_files(dir, source_dir, left_out);
  if (samples.empty()) return std::nullopt;
  const fs::path tmp = card.image.string() + ".tmp";
  std::error_code ec;
  fs::copy_file(camera->image, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const Planting planting =
      plant(fd, samples, free_spans(camera->planted, fs::file_size(camera->image, ec)));
  if (::close(fd) != 0 || !planting.written) return std::nullopt;

  std::string description = describe_planted(camera->planted) + planting.description;
  if (!left_out.empty()) {
    description += fmt::format("  (sample sets left out, their tools missing:{})\n", left_out);
  }
  {
    std::ofstream out(card.image.string() + ".txt");
    out << description;
    if (!out.flush()) return std::nullopt;
  }
  fs::rename(tmp, card.image, ec);
  if (ec) return std::nullopt;
  return MixedCard{card.image, description};
}

}  // namespace

std::optional<MixedCard> mixed_card(const fs::path& dir, const fs::path& source_dir) {
  MixedCard card{dir / fmt::format("whole_scan_v{}.img", kLayoutVersion), {}};
  std::error_code ec;
  const fs::path list = card.image.string() + ".txt";
  if (fs::exists(card.image, ec) && fs::exists(list, ec)) {
    std::ifstream in(list);
    std::stringstream text;
    text << in.rdbuf();
    card.description = text.str();
    return card;
  }
  return make_card(dir, source_dir, card);
}

}  // namespace tsn::bench
