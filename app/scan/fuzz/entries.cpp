#include "app/scan/fuzz/entries.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/scan/history.h"
#include "app/scan/session.h"

namespace tsn::fuzz {
namespace {

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A reader and its writer that disagree lose the user's data on the next save, which is as
// much a fault as a crash: the fuzzer is stopped the same way.
[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "%s does not read back as it was written\n", what);
  std::abort();
}

}  // namespace

void session_one(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_session(as_text(data, size));
  if (!parsed) return;
  Session session = std::move(*parsed);
  const std::string saved =
      session_json(session.serial, session.size, session.deep_done, session.files);
  auto again = parse_session(saved);
  // The writer always writes the one version it knows.
  session.v = 1;
  if (!again || *again != session) disagree("a session");
}

void history_one(const std::uint8_t* data, std::size_t size) {
  const std::vector<PastRecovery> entries = parse_past_recoveries(as_text(data, size));
  if (entries.empty()) return;
  if (parse_past_recoveries(write_past_recoveries(entries)) != entries) disagree("a history");
}

}  // namespace tsn::fuzz
