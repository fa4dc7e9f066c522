#include "app/scan/internal/image_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/scan/tests/test_support.h"
#include "engine/verify.h"
#include "imaging/decode.h"
#include "imaging/scale.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_script;

// The image tool's verdicts.
constexpr std::optional<Condition> kIntact = Condition::Intact;
constexpr std::optional<Condition> kDamaged = Condition::Damaged;
constexpr std::optional<Condition> kNoVerdict = std::nullopt;

TEST(ImageTool, ExtensionsHandedToTheTool) {
  for (const char* ext : {"heic", "heif", "avif", "cr3", "cr2", "nef", "nrw", "arw", "srf", "sr2",
                          "dng", "raf", "orf", "rw2", "pef", "srw"}) {
    EXPECT_TRUE(needs_image_tool(ext)) << ext;
  }
  for (const char* ext : {"jpg", "png", "HEIC", "Nef", "tif", "", "crw", "x3f"}) {
    EXPECT_FALSE(needs_image_tool(ext)) << ext;
  }
}

TEST(ImageTool, SizeLinesTable) {
  struct Case {
    const char* output;
    std::optional<std::uint32_t> width;
  };
  const Case cases[] = {
      {"/tmp/x.heic\n  pixelWidth: 4032\n  pixelHeight: 3024\n", 4032},
      {"  pixelWidth: 4032\r\n", 4032},
      {"pixelWidth:+77", 77},
      {"pixelWidth : 5", 5},
      {"  pixelWidth: 4032 px\n", std::nullopt},
      {"pixelWidth: 4294967296\n", std::nullopt},
      {"pixelWidth: 4294967295\n", 4294967295u},
      {"pixelWidthX: 10\n", std::nullopt},
      {"pixelWidth 10\n", std::nullopt},
      {"pixelWidth: -1\npixelWidth: 12\n", 12},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_image_tool_size(c.output, "pixelWidth"), c.width) << c.output;
  EXPECT_EQ(parse_image_tool_size("  pixelWidth: 1\n  pixelHeight: 2\n", "pixelHeight"), 2u);
}

class ImageToolFiles : public testing::ImageToolSamples {
 protected:
  static Bytes sample_bytes(const std::string& name) {
    const std::string text = read_text(sample(name));
    return Bytes(text.begin(), text.end());
  }

  ImageToolConfig real_tool() const { return {TSN_IMGTOOL_PATH, testing::kHangLimit}; }
};

// The tool takes every extension the engine hands it, and answers what it makes of the bytes
// rather than refusing the name; it refuses a name the engine decodes itself.
TEST_F(ImageToolFiles, ToolTakesTheExtensionsTheEngineHandsIt) {
  TempDir dir;
  Bytes junk(3000);
  std::uint32_t state = 0x9E3779B9;
  for (std::uint8_t& b : junk)
    b = static_cast<std::uint8_t>((state = state * 1664525 + 1013904223) >> 24);
  const std::string text(junk.begin(), junk.end());
  auto run_on = [&](std::string_view ext) {
    const auto path = dir.path() / fmt::format("photo.{}", ext);
    testing::write_text(path, text);
    return run_image_tool(real_tool(), {"-g", "pixelWidth", "-g", "pixelHeight", path.string()});
  };
  ASSERT_FALSE(image_tool_exts().empty());
  for (std::string_view ext : image_tool_exts()) {
    EXPECT_EQ(run_on(ext).end, ToolRun::End::Undecodable) << ext;
  }
  EXPECT_EQ(run_on("jpg").end, ToolRun::End::Failed);
}

TEST_F(ImageToolFiles, ToolSizesAndConvertsWholeFilesAndRefusesCutOnes) {
  TempDir out;
  for (const std::string name : {"photo.heic", "photo.avif", "photo.dng"}) {
    SCOPED_TRACE(name);
    const ToolRun size = run_image_tool(
        real_tool(), {"-g", "pixelWidth", "-g", "pixelHeight", sample(name).string()});
    ASSERT_EQ(size.end, ToolRun::End::Done);
    EXPECT_EQ(parse_image_tool_size(size.output, "pixelWidth"), 96u);
    EXPECT_EQ(parse_image_tool_size(size.output, "pixelHeight"), 64u);

    const auto jpeg = out.path() / (name + ".jpg");
    const ToolRun conversion = run_image_tool(
        real_tool(),
        {"-s", "format", "jpeg", "-Z", "40", sample(name).string(), "--out", jpeg.string()});
    ASSERT_EQ(conversion.end, ToolRun::End::Done);
    const std::string bytes = read_text(jpeg);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);

    const ToolRun cut = run_image_tool(
        real_tool(), {"-s", "format", "jpeg", "-Z", "40", sample("cut-" + name).string(), "--out",
                      (out.path() / "cut.jpg").string()});
    EXPECT_EQ(cut.end, ToolRun::End::Undecodable);
  }
  EXPECT_EQ(run_image_tool(real_tool(), {"--help"}).end, ToolRun::End::Failed);
}

// A raw header that declares far more sensor than its file holds is answered from the header,
// and refused as undecodable before the sensor's data is allocated.
TEST_F(ImageToolFiles, ToolRefusesARawSizeItsFileCannotHold) {
  TempDir out;
  const ToolRun size = run_image_tool(
      real_tool(), {"-g", "pixelWidth", "-g", "pixelHeight", sample("huge-photo.dng").string()});
  ASSERT_EQ(size.end, ToolRun::End::Done);
  EXPECT_EQ(parse_image_tool_size(size.output, "pixelWidth"), 60000u);
  const ToolRun conversion = run_image_tool(
      real_tool(), {"-s", "format", "jpeg", "-Z", "40", sample("huge-photo.dng").string(), "--out",
                    (out.path() / "huge.jpg").string()});
  EXPECT_EQ(conversion.end, ToolRun::End::Undecodable);
}

// A small conversion is made from the picture's samples by a shorter road than a large one:
// it must still show the same picture, turned as the camera says, and a file cut short must
// still be refused at every size, since decoding all of its data is what the check proves.
TEST_F(ImageToolFiles, SmallConversionsShowWhatLargeOnesShow) {
  TempDir out;
  const auto convert = [&](const std::string& name, std::uint32_t px) -> std::optional<Image> {
    const auto jpeg = out.path() / fmt::format("{}-{}.jpg", name, px);
    const ToolRun run =
        run_image_tool(real_tool(), {"-s", "format", "jpeg", "-Z", std::to_string(px),
                                     sample(name).string(), "--out", jpeg.string()});
    if (run.end != ToolRun::End::Done) return std::nullopt;
    const std::string bytes = read_text(jpeg);
    auto img = decode_from_memory(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        ImageFormat::Jpeg);
    if (!img) return std::nullopt;
    return std::move(img).value();
  };
  struct Case {
    std::string name;
    std::uint32_t width, height;  // at 16 px
  };
  const Case cases[] = {
      {"photo.dng", 16, 11},
      {"turned-photo.dng", 11, 16},
      {"photo.heic", 16, 11},
      {"photo.avif", 16, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto small = convert(c.name, 16);
    const auto large = convert(c.name, 48);
    ASSERT_TRUE(small && large);
    ASSERT_EQ(small->width, c.width);
    ASSERT_EQ(small->height, c.height);
    const auto shrunk = resize_area(*large, small->width, small->height);
    ASSERT_TRUE(shrunk.ok());
    // The two roads average and round differently; the picture, its colours and its
    // orientation are the same.
    long total = 0;
    for (std::size_t i = 0; i < small->pixels.size(); ++i) {
      total += std::abs(int{small->pixels[i]} - int{shrunk.value().pixels[i]});
    }
    EXPECT_LT(static_cast<double>(total) / small->pixels.size(), 16.0);
  }
  for (const std::string cut : {"cut-photo.dng", "cut-photo.heic", "cut-photo.avif"}) {
    for (std::uint32_t px : {8u, 16u}) EXPECT_FALSE(convert(cut, px)) << cut << " at " << px;
  }
}

FoundFile file_for(const Bytes& bytes, std::string ext) {
  FoundFile f;
  f.id = 1;
  f.name = "Recovered 00001." + ext;
  f.ext = std::move(ext);
  f.kind = FileKind::Photo;
  f.size = bytes.size();
  f.extents = {{0, bytes.size()}};
  f.found_by = FoundBy::DeepScan;
  return f;
}

TEST_F(ImageToolFiles, VerdictsOfTheRealTool) {
  TempDir cache;
  struct Case {
    std::string sample;
    std::string ext;
    std::optional<Condition> verdict;
  };
  const Case cases[] = {
      {"photo.heic", "heic", kIntact},      {"photo.avif", "avif", kIntact},
      {"photo.dng", "dng", kIntact},        {"cut-photo.heic", "heic", kDamaged},
      {"cut-photo.dng", "dng", kNoVerdict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    const Bytes bytes = sample_bytes(c.sample);
    VecSource source(bytes);
    PreviewImage image;
    EXPECT_EQ(preview_with_image_tool(source, file_for(bytes, c.ext), cache.path(), 64, image,
                                      real_tool()),
              c.verdict);
    if (c.verdict == kIntact) {
      ASSERT_TRUE(image.jpeg.has_value());
      EXPECT_EQ(image.width, 96u);
      EXPECT_EQ(image.height, 64u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache.path() / "previews"));
  }
}

// The caller's side, with stand-in tools: what each way of failing means for a HEIC photo and
// for a camera RAW file, and that no temporary file outlives an attempt.
TEST_F(ImageToolFiles, VerdictsOfFailingSilentAndHangingTools) {
  TempDir dir;
  const auto out_of = R"(eval "out=\${$#}")";
  struct Case {
    std::string name;
    std::string script;  // empty: the program does not exist
    std::optional<Condition> heic;
    std::optional<Condition> raw;
    bool sized;
    // Short only where the tool is meant to hang: a tool that answers must never be cut off
    // by a busy machine.
    std::chrono::milliseconds timeout = testing::kHangLimit;
  };
  const std::vector<Case> cases = {
      {"reports undecodable data", "exit 1", kDamaged, kNoVerdict, false},
      {"fails for its own reasons", "exit 3", kNoVerdict, kNoVerdict, false},
      {"crashes", "kill -SEGV $$", kNoVerdict, kNoVerdict, false},
      // Never ends by itself: that the attempt comes back at all shows it was stopped.
      {"hangs", "exec sleep 86400", kNoVerdict, kNoVerdict, false, 700ms},
      {"is missing", "", kNoVerdict, kNoVerdict, false},
      {"converts but prints no sizes",
       std::string(out_of) + "\n[ \"$1\" = -s ] && printf '\\377\\330jpeg' > \"$out\"\nexit 0",
       kIntact, kIntact, false},
      {"converts and prints sizes",
       std::string(out_of) +
           "\n[ \"$1\" = -s ] && printf '\\377\\330jpeg' > \"$out\"\n"
           "printf '%s\\n  pixelWidth: 4032\\n  pixelHeight: 3024\\n' \"$out\"\nexit 0",
       kIntact, kIntact, true},
      {"converts to nothing", std::string(out_of) + "\n[ \"$1\" = -s ] && : > \"$out\"\nexit 0",
       kNoVerdict, kNoVerdict, false},
  };
  const Bytes heic = sample_bytes("photo.heic");
  const Bytes raw = sample_bytes("photo.dng");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ImageToolConfig tool{dir.path() / ("tool-" + std::to_string(i)), c.timeout};
    if (!c.script.empty()) write_script(tool.program, c.script);
    TempDir cache;
    for (auto [bytes, ext, want] : {std::tuple{&heic, "heic", c.heic}, {&raw, "nef", c.raw}}) {
      VecSource source(*bytes);
      PreviewImage image;
      image.width = 1;
      EXPECT_EQ(
          preview_with_image_tool(source, file_for(*bytes, ext), cache.path(), 64, image, tool),
          want)
          << ext;
      EXPECT_TRUE(std::filesystem::is_empty(cache.path() / "previews"));
      if (want == kIntact) {
        ASSERT_TRUE(image.jpeg.has_value());
        EXPECT_EQ(image.jpeg->size(), 6u);
        EXPECT_EQ(image.width, c.sized ? 4032u : 1u);
      }
    }
  }
}

TEST_F(ImageToolFiles, RefusalsWriteNothingAndAJpegInHandIsKept) {
  TempDir cache;
  const Bytes heic = sample_bytes("photo.heic");
  VecSource source(heic);
  ImageToolConfig tool = real_tool();

  FoundFile huge = file_for(heic, "heic");
  huge.size = 300ull << 20;
  FoundFile damaged = file_for(heic, "heic");
  damaged.condition = Condition::Damaged;
  FoundFile jpeg = file_for(heic, "jpg");
  for (const FoundFile& f : {huge, damaged, jpeg}) {
    PreviewImage image;
    EXPECT_EQ(preview_with_image_tool(source, f, cache.path(), 64, image, tool), kNoVerdict);
  }
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "previews"));

  PreviewImage image;
  image.jpeg = Bytes{1, 2, 3};
  EXPECT_EQ(preview_with_image_tool(source, file_for(heic, "heic"), cache.path(), 64, image, tool),
            kIntact);
  EXPECT_EQ(image.jpeg, (Bytes{1, 2, 3}));
  EXPECT_EQ(image.width, 96u);
}

// The exchange files hold the user's photos: readable by the user alone, the output too,
// which the tool only fills.
TEST_F(ImageToolFiles, TheExchangeFilesArePrivate) {
  TempDir dir, cache;
  const auto log = dir.path() / "modes";
  ImageToolConfig tool{dir.path() / "tool", 10s};
  write_script(tool.program, fmt::format(R"(log='{}'
if [ "$1" = -g ]; then stat -c 'input %a' "$5" >> "$log"; exit 0; fi
if [ -e "$8" ]; then stat -c 'output %a' "$8" >> "$log"; else echo 'no output' >> "$log"; fi
printf '\377\330jpeg' > "$8")",
                                         log.string()));
  const Bytes heic = sample_bytes("photo.heic");
  VecSource source(heic);
  PreviewImage image;
  const mode_t old_mask = ::umask(022);
  const auto verdict =
      preview_with_image_tool(source, file_for(heic, "heic"), cache.path(), 64, image, tool);
  ::umask(old_mask);
  EXPECT_EQ(verdict, kIntact);
  EXPECT_EQ(read_text(log), "input 600\noutput 600\n");
  EXPECT_TRUE(std::filesystem::is_empty(cache.path() / "previews"));
}

// Whatever already sits under an exchange file's name (here a link to one of the user's
// files) is never written through: the attempt decides nothing and the file is untouched.
TEST_F(ImageToolFiles, PlantedNamesAreNeverWrittenThrough) {
  const Bytes heic = sample_bytes("photo.heic");
  for (const std::string planted : {"heic", "jpg"}) {
    SCOPED_TRACE(planted);
    TempDir cache, dir;
    const auto victim = dir.path() / "victim";
    testing::write_text(victim, "mine");
    const auto previews = cache.path() / "previews";
    std::filesystem::create_directories(previews);
    // Every name an attempt of this process can take soon.
    for (int n = 0; n < 1000; ++n) {
      std::filesystem::create_symlink(victim,
                                      previews / fmt::format("{}-{}.{}", ::getpid(), n, planted));
    }
    VecSource source(heic);
    PreviewImage image;
    EXPECT_EQ(preview_with_image_tool(source, file_for(heic, "heic"), cache.path(), 64, image,
                                      real_tool()),
              kNoVerdict);
    EXPECT_FALSE(image.jpeg.has_value());
    EXPECT_EQ(read_text(victim), "mine");
    std::size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(previews)) {
      EXPECT_TRUE(e.is_symlink()) << e.path();
      ++left;
    }
    EXPECT_EQ(left, 1000u);
  }
}

TEST_F(ImageToolFiles, NoCacheFolderIsNoVerdict) {
  TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  const Bytes heic = sample_bytes("photo.heic");
  VecSource source(heic);
  PreviewImage image;
  // The cache folder is a file: "previews" cannot be made under it.
  EXPECT_EQ(preview_with_image_tool(source, file_for(heic, "heic"), dir.path() / "file", 64, image,
                                    real_tool()),
            kNoVerdict);
}

}  // namespace
}  // namespace tsn
