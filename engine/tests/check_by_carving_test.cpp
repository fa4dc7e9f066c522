// Judging a found document by carving it again from its own bytes.
#include <gtest/gtest.h>

#include "engine/internal/documents.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using namespace carve_test;

TEST(CheckByCarving, Table) {
  struct Case {
    const char* name;
    Bytes file;
    DocKind first;
    DocKind second;
    std::uint8_t want;
  };
  const Bytes rar_5 = rar5({main5(), file5(300), end5()});
  const Bytes rar_4 = rar4({main4(), file4(300), end4()});
  Bytes rar_5_then_slack = rar_5;
  append(rar_5_then_slack, noise(4000, 41));
  const Bytes cab = cabinet({});
  CabShape larger;
  larger.size_delta = 1;
  const Case cases[] = {
      {"RAR 5 accepted as RAR 5 or RAR 4", rar_5, DocKind::Rar5, DocKind::Rar4, kVerdictNone},
      {"RAR 4 accepted as RAR 5 or RAR 4", rar_4, DocKind::Rar5, DocKind::Rar4, kVerdictNone},
      {"RAR 5 followed by slack", rar_5_then_slack, DocKind::Rar5, DocKind::Rar4, kVerdictNone},
      {"RAR 5 without its end header", cut(rar_5, rar_5.size() - 8), DocKind::Rar5, DocKind::Rar4,
       kVerdictDamaged},
      {"RAR 4 where only RAR 5 is accepted", rar_4, DocKind::Rar5, DocKind::None, kVerdictDamaged},
      {"cabinet", cab, DocKind::Cab, DocKind::None, kVerdictNone},
      {"cabinet naming a size larger than the file", cabinet(larger), DocKind::Cab, DocKind::None,
       kVerdictDamaged},
      {"database whose pages are all there", database({}), DocKind::Sqlite, DocKind::None,
       kVerdictNone},
      {"cabinet where a database is expected", cab, DocKind::Sqlite, DocKind::None,
       kVerdictDamaged},
      {"nothing known", noise(600, 42), DocKind::Cab, DocKind::None, kVerdictDamaged},
      {"empty", {}, DocKind::Rar5, DocKind::Rar4, kVerdictDamaged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_by_carving(c.file, c.first, c.second), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tsn
