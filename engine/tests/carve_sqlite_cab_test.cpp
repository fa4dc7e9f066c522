// The SQLite header check and the cabinet walk of the document carver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using namespace carve_test;

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(SqliteCarve, Table) {
  const auto with = [](auto change) {
    DbShape s;
    change(s);
    return database(s);
  };
  const DocCase cases[] = {
      {"four pages of 1024", database({}), {4096, "sqlite"}},
      {"page size field 1 means 65536",
       with([](DbShape& s) {
         s.page_field = 1;
         s.pages = 2;
       }),
       {131072, "sqlite"}},
      {"WAL versions and an interior table root",
       with([](DbShape& s) {
         s.write_version = 2;
         s.read_version = 2;
         s.first_page = 0x05;
       }),
       {4096, "sqlite"}},
      {"ends with the source", database({}), {4096, "sqlite"}, false},
      {"one page past the source", with([](DbShape& s) { s.written = 3 * 1024; }), {}, false},
      {"page size 1000", with([](DbShape& s) { s.page_field = 1000; }), {}},
      {"page size 256", with([](DbShape& s) { s.page_field = 256; }), {}},
      {"write version 3", with([](DbShape& s) { s.write_version = 3; }), {}},
      {"read version 0", with([](DbShape& s) { s.read_version = 0; }), {}},
      {"leaf payload fraction 33", with([](DbShape& s) { s.leaf_fraction = 33; }), {}},
      {"page count stale against the change counter",
       with([](DbShape& s) { s.valid_for = 6; }),
       {}},
      {"no pages", with([](DbShape& s) { s.pages = 0; }), {}},
      {"first page an index leaf", with([](DbShape& s) { s.first_page = 0x0A; }), {}},
      {"header cut before its page type", with([](DbShape& s) { s.written = 100; }), {}, false},
  };
  run_doc_cases(DocKind::Sqlite, cases);
}

// Pages of 65536 bytes: 1,048,576 of them make exactly 64 GiB and are carved; one page more is
// not, although the source holds it.
TEST(SqliteCarve, TheDatabaseMayNotExceedSixtyFourGibibytes) {
  for (std::uint32_t extra : {0u, 1u}) {
    const std::uint64_t start = 8192;
    DbShape s;
    s.page_field = 1;
    s.pages = (1u << 20) + extra;
    s.written = 4096;
    carve_test::PatchSource source(start + 64 * kGiB + 2 * 65536);
    source.place(start, database(s));
    WindowReader window(source);
    auto got = carve_document(window, start, DocKind::Sqlite);
    ASSERT_TRUE(got.ok());
    if (extra == 0) {
      EXPECT_EQ(got.value(), (Carved{64 * kGiB, "sqlite"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(CabWalk, Table) {
  const auto with = [](auto change) {
    CabShape s;
    change(s);
    return cabinet(s);
  };
  const Bytes plain = cabinet({});
  const Bytes reserved = with([](CabShape& s) {
    s.flags = 0x0004;
    s.header_reserve = 20;
    s.folder_reserve = 4;
    s.data_reserve = 8;
  });
  const Bytes chained = with([](CabShape& s) {
    s.flags = 0x0003;
    s.names = {"prev.cab", "Disk 1", "next.cab", "Disk 3"};
  });
  const Bytes two = with([](CabShape& s) { s.folders = {{300}, {20, 20, 20}}; });
  Bytes bad_folder = plain;
  put_le(bad_folder, 36, le32(bad_folder, 8), 4);  // coffCabStart at cbCabinet
  const Bytes big_block = with([](CabShape& s) { s.folders = {{38912}}; });
  const Bytes long_name = with([](CabShape& s) {
    s.flags = 0x0001;
    s.names = {std::string(255, 'n'), "Disk 1"};
  });
  Bytes files_at_end = plain;
  put_le(files_at_end, 16, le32(files_at_end, 8), 4);
  const DocCase cases[] = {
      {"one folder", plain, {plain.size(), "cab"}},
      {"ends with the source", plain, {plain.size(), "cab"}, false},
      {"reserve areas", reserved, {reserved.size(), "cab"}},
      {"previous and next cabinets", chained, {chained.size(), "cab"}},
      {"two folders", two, {two.size(), "cab"}},
      {"LZX", with([](CabShape& s) { s.compression = 0x1503; }), {plain.size(), "cab"}},
      {"last block one byte before cbCabinet", with([](CabShape& s) { s.size_delta = 1; }), {}},
      {"last block one byte past cbCabinet", with([](CabShape& s) { s.size_delta = -1; }), {}},
      {"cabinet one byte past the source", cut(plain, plain.size() - 1), {}, false},
      {"compression type 4", with([](CabShape& s) { s.compression = 4; }), {}},
      {"block data of 38,913 bytes", with([](CabShape& s) { s.folders = {{38913}}; }), {}},
      {"block data of 38,912 bytes", big_block, {big_block.size(), "cab"}},
      {"block unpacking to 32,769 bytes",
       with([](CabShape& s) {
         s.folders = {{33000}};
         s.uncompressed = 32769;
       }),
       {}},
      {"folder starting at cbCabinet", bad_folder, {}},
      {"file table at cbCabinet", files_at_end, {}},
      {"no files", with([](CabShape& s) { s.files = 0; }), {}},
      {"no folders", with([](CabShape& s) { s.folders = {}; }), {}},
      {"minor version 2", with([](CabShape& s) { s.minor = 2; }), {}},
      {"neighbour's name without its NUL in 256 bytes",
       with([](CabShape& s) {
         s.flags = 0x0001;
         s.names = {std::string(256, 'n'), "Disk 1"};
       }),
       {}},
      {"neighbour's name of 255 bytes", long_name, {long_name.size(), "cab"}},
  };
  run_doc_cases(DocKind::Cab, cases);
}

// Folders may name the same blocks. A cabinet of 65,535 folders that all name the same 1,000
// blocks asks for 65,535,000 block headers; the most its length can hold is far fewer, and the
// walk gives up once it has read that many.
TEST(CabWalk, SharedBlocksAreBoundedByTheCabinetLength) {
  CabShape s;
  s.folders.assign(65535, {});
  s.folders[0].assign(1000, 1);
  Bytes c = cabinet(s);
  // Every folder after the first points at the first folder's blocks.
  const std::size_t folders_at = 36;
  for (std::size_t f = 1; f < s.folders.size(); ++f) {
    std::memcpy(c.data() + folders_at + 8 * f, c.data() + folders_at, 8);
  }
  const std::uint64_t bound = c.size() / 8;

  carve_test::ScriptedSource source(c);
  // A window of one block header, so each header read is one read of the source.
  WindowReader window(source, 8);
  auto got = carve_document(window, 0, DocKind::Cab);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value().found());
  // The folder entries read before the walk gave up, and the header.
  const std::uint64_t folders_read = bound / 1000 + 1;
  EXPECT_LE(source.reads().size(), bound + folders_read + 2);

  // Two folders on the same few blocks stay well within what the cabinet holds.
  CabShape pair;
  pair.folders = {{500, 500}, {}};
  Bytes shared = cabinet(pair);
  put_le(shared, 36 + 8, le32(shared, 36), 4);
  put_le(shared, 36 + 12, 2, 2);
  VecSource small(shared);
  WindowReader small_window(small);
  auto pair_got = carve_document(small_window, 0, DocKind::Cab);
  ASSERT_TRUE(pair_got.ok());
  EXPECT_EQ(pair_got.value(), (Carved{shared.size(), "cab"}));
}

TEST(SqliteCabCarve, ReadErrorsPassUp) {
  const Bytes cab = cabinet({});
  const DocReadError cases[] = {
      {"database header", DocKind::Sqlite, database({}), 100},
      {"the header of the second data block", DocKind::Cab, cab, cab.size() - 50 - 6},
  };
  run_read_error_cases(cases, 16);
}

}  // namespace
}  // namespace tsn
