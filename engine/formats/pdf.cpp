#include "engine/formats/pdf.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/internal/documents.h"

namespace tsn {
namespace {

// The walk reads a step at a time, with the tail of the step before, so that an end marker
// or a "stream" keyword across the border is seen, and a few bytes after it, so that a
// marker that starts in the step is seen whole.
constexpr std::uint64_t kStep = 64 * 1024;
constexpr std::uint64_t kBefore = 16;
constexpr std::uint64_t kAfter = 4;
constexpr std::uint64_t kSector = 512;
constexpr std::size_t kSniffBytes = 64;
// Unused space of a card reads as zeros: this much of it in a row and the PDF is over.
constexpr std::uint64_t kMaxZeroRun = (4ull << 20) - 1;
// How far past an end the walk looks for the start of an incremental update.
constexpr std::size_t kLookAhead = 64;

// A found PDF whose last end marker lies further from its end was cut or has something else
// stuck to it.
constexpr std::size_t kCheckedTail = 1024;

constexpr std::string_view kEofMarker = "%%EOF";

std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_eol(std::uint8_t c) {
  return c == '\r' || c == '\n';
}

bool is_digit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// Stream data may look like any other file's header; the keyword right before it says so.
bool follows_stream_keyword(ByteView before) {
  std::string_view text = as_text(before);
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n') || text.ends_with('\r')) {
    text.remove_suffix(1);
  }
  return text.ends_with("stream");
}

// What an incremental update appended after an end begins with: a cross-reference table or
// an object header such as "12 0 obj".
bool begins_update(ByteView b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == ' ')) ++i;
  const ByteView rest = b.subspan(i);
  if (bytes_at(rest, 0, "xref", 4)) return true;
  std::size_t j = 0;
  const auto number = [&] {
    const std::size_t from = j;
    while (j < rest.size() && is_digit(rest[j])) ++j;
    return j > from;
  };
  if (!number() || j >= rest.size() || rest[j] != ' ') return false;
  ++j;
  return number() && bytes_at(rest, j, " obj", 4);
}

enum class Next { Go, Finish };

struct PdfWalk {
  WindowReader& window;
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t size = 0;
  std::uint64_t zero_run = 0;
  std::optional<std::uint64_t> end;
};

// The end-of-line that belongs to an end marker ending at `at`: 0, 1 or 2 bytes.
Result<std::uint64_t> end_of_line(PdfWalk& w, std::uint64_t at) {
  if (w.size - at >= 2) {
    auto b = peek_bytes<2>(w.window, at);
    if (!b) return b.error();
    if (!b.value()) return std::uint64_t{0};
    const auto& pair = *b.value();
    if (pair[0] == '\r' && pair[1] == '\n') return std::uint64_t{2};
    return std::uint64_t{is_eol(pair[0]) ? 1u : 0u};
  }
  if (at >= w.limit) return std::uint64_t{0};
  auto b = w.window.byte_at(at);
  if (!b) return b.error();
  return std::uint64_t{b.value() && is_eol(*b.value()) ? 1u : 0u};
}

// An end marker at `at` that begins a line: it ends the PDF unless an update follows it.
Result<Next> take_end(PdfWalk& w, std::uint64_t at) {
  std::uint64_t end = at + kEofMarker.size();
  auto eol = end_of_line(w, end);
  if (!eol) return eol.error();
  end += eol.value();
  if (end > w.limit) return Next::Finish;
  w.end = end;
  std::array<std::uint8_t, kLookAhead> buffer{};
  const std::span<std::uint8_t> ahead =
      std::span(buffer).first(std::min<std::uint64_t>(kLookAhead, w.size - end));
  auto got = peek_into(w.window, end, ahead);
  if (!got) return got.error();
  if (!got.value()) return Next::Finish;
  return begins_update(ahead) ? Next::Go : Next::Finish;
}

// One step from pos, sector by sector: zero runs, other files starting, and end markers.
Result<Next> walk_step(PdfWalk& w, std::uint64_t pos) {
  const std::uint64_t step_end = std::min(saturating_add(pos, kStep), w.limit);
  const std::uint64_t from = pos - std::min(kBefore, pos - w.start);
  const std::uint64_t to = std::min(step_end + kAfter, w.size);
  auto got = read_range(w.window, from, to - from);
  if (!got) return got.error();
  // The source delivered less than it claims to hold: its data ends here.
  if (!got.value()) return Next::Finish;
  const Bytes& buf = *got.value();
  const std::string_view text = as_text(buf);
  std::size_t marker = text.find(kEofMarker, pos - from);
  for (std::uint64_t sector = pos; sector < step_end; sector += kSector) {
    const std::size_t i = sector - from;
    const ByteView bytes = ByteView(buf).subspan(i, std::min(kSector, step_end - sector));
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
      w.zero_run += bytes.size();
      if (w.zero_run > kMaxZeroRun) return Next::Finish;
    } else {
      w.zero_run = 0;
    }
    if (sector != w.start &&
        starts_another_file(bytes.first(std::min(kSniffBytes, bytes.size()))) &&
        !follows_stream_keyword(ByteView(buf).first(i))) {
      return Next::Finish;
    }
    for (; marker < i + bytes.size(); marker = text.find(kEofMarker, marker + 1)) {
      if (marker == 0 || !is_eol(buf[marker - 1])) continue;
      auto next = take_end(w, from + marker);
      if (!next) return next.error();
      if (next.value() == Next::Finish) return Next::Finish;
    }
  }
  return Next::Go;
}

}  // namespace

bool sniff_pdf(ByteView b) {
  return bytes_at(b, 0, "%PDF-1.", 7) || bytes_at(b, 0, "%PDF-2.", 7);
}

// A PDF ends at its last "%%EOF" line; appended updates follow an earlier one, so the walk
// reads on until something that is plainly not the PDF: zeros, another file, or no update.
CarveHit carve_pdf(WindowReader& window, const CarveAt& at) {
  const std::uint64_t size = window.source().size();
  PdfWalk w{window, at.start, std::min(size, saturating_add(at.start, at.cap)), size, 0, {}};
  if (at.start >= w.limit) return no_hit();
  for (std::uint64_t pos = at.start; pos < w.limit; pos = saturating_add(pos, kStep)) {
    auto next = walk_step(w, pos);
    if (!next) return next.error();
    if (next.value() == Next::Finish) break;
  }
  if (!w.end) return no_hit();
  return carved(*w.end - at.start, "pdf");
}

std::uint8_t pdf_check(std::span<const std::uint8_t> bytes) {
  if (!bytes_at(bytes, 0, "%PDF-", 5)) return kVerdictDamaged;
  const ByteView tail = bytes.last(std::min(bytes.size(), kCheckedTail));
  return as_text(tail).find(kEofMarker) != std::string_view::npos ? kVerdictNone : kVerdictDamaged;
}

std::optional<Condition> check_pdf_file(ByteView bytes) {
  return verdict_of(pdf_check(bytes));
}

}  // namespace tsn
