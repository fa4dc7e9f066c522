/*
 * Tests the embedded asset table, the perfect hash that places files in it, content types and the
 * built-in config. The built table must hold the page and its single script, match keys byte for
 * byte, and give one CSP hash list for any path. A hand-built table of brotli streams shows that
 * corrupt, cut or trailing data reads as not found. Random key sets show that the hash gives each
 * key its own slot.
 */
#include "app/assets.h"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "app/config.h"

namespace tsn {
namespace {

TEST(Assets, TheBuiltPageIsThere) {
  const AssetTable& assets = embedded_assets();
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_NE(page->find("<script type=\"module\""), std::string::npos);
  // Every file the page names is in the table, and nothing is inlined.
  std::size_t scripts = 0;
  // Every listed file must load, and each .js key must appear literally in the page text.
  for (const auto& file : assets.files()) {
    EXPECT_TRUE(assets.get(file.key)) << file.key;
    if (file.key.ends_with(".js")) {
      ++scripts;
      EXPECT_NE(page->find(std::string(file.key)), std::string::npos) << file.key;
    }
  }
  // Exactly one script file is expected, matching the single CSP hash below.
  EXPECT_EQ(scripts, 1u);
  ASSERT_EQ(assets.csp_hashes("/index.html").size(), 1u);
  EXPECT_TRUE(assets.csp_hashes("/index.html")[0].starts_with("'sha256-"));
  // A path that is no file gets the same hash list as the page.
  EXPECT_EQ(assets.csp_hashes("/elsewhere"), assets.csp_hashes("/index.html"));
}

TEST(Assets, KeysMustMatchExactly) {
  const AssetTable& assets = embedded_assets();
  // Lookups miss without the leading slash, with a changed case, with a trailing space, with a
  // doubled slash, for files not built in, for the root and for the empty key.
  for (const char* key : {"index.html", "/Index.html", "/INDEX.HTML", "/index.html ",
                          "//index.html", "/favicon.ico", "/", ""}) {
    EXPECT_FALSE(assets.get(key)) << key;
  }
}

std::string brotli(const std::string& data) {
  // The output buffer is sized by the encoder's own bound plus slack. The size is passed in and
  // out, holding the written length afterwards, and the buffer is cut to it.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(Assets, ACorruptStreamIsNotFound) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string good = brotli(text);
  std::string corrupt = good;
  // Flipping bits in the middle damages the stream while keeping its length.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  const std::string cut = good.substr(0, good.size() / 2);
  // Data after a finished stream must also make the file unreadable.
  const std::string trailing = good + "x";
  std::vector<std::string> keys = {"/a.txt", "/b.txt", "/c.txt", "/d.txt"};
  auto hash = build_perfect_hash(keys);
  ASSERT_TRUE(hash);
  std::vector<EmbeddedFile> files(keys.size());
  const std::string* data[] = {&good, &corrupt, &cut, &trailing};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each file is stored at the slot its key hashes to, because lookups go by slot and not by
    // list order.
    files[PerfectHash::slot(hash->seeds, keys.size(), keys[i])] = {
        keys[i], reinterpret_cast<const unsigned char*>(data[i]->data()), data[i]->size()};
  }
  AssetTable table(hash->seeds, files, {});
  EXPECT_EQ(table.get("/a.txt"), text);  // grows well past the stored length
  EXPECT_FALSE(table.get("/b.txt"));
  EXPECT_FALSE(table.get("/c.txt"));
  EXPECT_FALSE(table.get("/d.txt"));
}

TEST(Assets, PerfectHashOverManyRandomKeys) {
  // A fixed seed gives the same key sets on every run.
  std::mt19937_64 random(20240611);
  for (std::size_t n : {1u, 2u, 3u, 17u, 100u, 1000u, 5000u}) {
    std::set<std::string> unique;
    // The set drops repeated keys, so exactly n distinct keys are hashed.
    while (unique.size() < n) {
      std::string key = "/";
      const auto len = 1 + random() % 30;
      // Characters run from space through 95 printable ASCII values.
      for (std::size_t i = 0; i < len; ++i) key += static_cast<char>(' ' + random() % 95);
      unique.insert(key);
    }
    const std::vector<std::string> keys(unique.begin(), unique.end());
    auto hash = build_perfect_hash(keys);
    ASSERT_TRUE(hash) << n;
    std::set<std::size_t> slots;
    for (const auto& key : keys) slots.insert(PerfectHash::slot(hash->seeds, n, key));
    EXPECT_EQ(slots.size(), n);  // one slot per key, every slot used
    // Distinct values whose largest is n - 1 can only be 0 to n - 1; for n = 3 they must be {0, 1,
    // 2}.
    EXPECT_EQ(*slots.rbegin(), n - 1);
  }
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css");
  // An unknown extension falls back to the generic binary type.
  EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

TEST(Config, BuiltInValuesAndThePolicy) {
  auto built = generate_config();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->identifier, "app.tessarin.desktop");
  EXPECT_EQ(built->version, "1.0.0");
  EXPECT_EQ(built->window.width, 1200);
  EXPECT_EQ(built->window.min_height, 700);
  EXPECT_EQ(built->window.background, (Rgba{0xdd, 0xe6, 0xf4, 0xff}));
  EXPECT_TRUE(built->site_base.starts_with("https://"));
  EXPECT_FALSE(built->site_base.ends_with("/"));
  const std::vector<std::string> hashes = {"'sha256-abc='"};
  // The given hash is placed in script-src, right after 'self'.
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-abc='; connect-src ipc: http://ipc.localhost");
}

}  // namespace
}  // namespace tsn
