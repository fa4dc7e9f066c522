// Where a PDF ends: its last end-marker line, before zeros, another file or anything that is
// not an appended update; and the quick test of a found PDF.
#include <gtest/gtest.h>

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::DocCase;
using carve_test::hex;
using carve_test::noise;

constexpr std::uint64_t kStep = 64 * 1024;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// A PDF's first line and then stream data, `size` bytes in all: compressed data, as noise.
Bytes pdf_start(std::size_t size, std::uint64_t seed = 1) {
  Bytes b = text("%PDF-1.7\n");
  append(b, noise(size - b.size(), seed));
  return b;
}

// The bytes with `more` written over them at offset `at`.
Bytes planted(Bytes b, std::size_t at, const Bytes& more) {
  std::copy(more.begin(), more.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

Bytes pdf_with(std::size_t size, std::size_t at, const Bytes& bytes) {
  return planted(pdf_start(size), at, bytes);
}

// Bytes of something else after a PDF.
const Bytes kJunk = text("JUNK AFTER THE FILE");
const Bytes kJpeg = hex("FF D8 FF E0 00 10 'JFIF' 00");

Carved pdf(std::uint64_t length) {
  return {length, "pdf"};
}

std::vector<DocCase> ending_cases() {
  const Bytes body = pdf_start(3000);
  const std::uint64_t n = body.size();
  const Bytes update =
      text(" \r\n\txref\n0 1\n0000000000 65535 f \ntrailer\n<< >>\nstartxref\n9\n");
  return {
      {"end marker and CR LF", join({body, text("\n%%EOF\r\n"), kJunk}), pdf(n + 8)},
      {"end marker and LF", join({body, text("\n%%EOF\n"), kJunk}), pdf(n + 7)},
      {"end marker and a lone CR", join({body, text("\n%%EOF\rX"), kJunk}), pdf(n + 7)},
      {"end marker on a line after CR", join({body, text("\r%%EOF\n"), kJunk}), pdf(n + 7)},
      {"end marker without a line end", join({body, text("\n%%EOFX"), kJunk}), pdf(n + 6)},
      {"end marker as the source ends", join({body, text("\n%%EOF")}), pdf(n + 6), false},
      {"CR as the source's last byte", join({body, text("\n%%EOF\r")}), pdf(n + 7), false},
      {"end marker in the middle of a line", join({body, text("x%%EOF\n"), kJunk}), {}},
      {"no end marker", body, {}, false},
      {"cross-reference update",
       join({body, text("\n%%EOF\n"), update, noise(700, 2), text("\n%%EOF\n"), kJunk}),
       pdf(n + 7 + update.size() + 700 + 7)},
      {"object update",
       join({body, text("\n%%EOF\r\n"), text("12 0 obj\n<< >>\nendobj"), text("\n%%EOF\n"), kJunk}),
       pdf(n + 8 + 21 + 7)},
      {"update with no end marker of its own",
       join({body, text("\n%%EOF\n"), update, noise(900, 3)}), pdf(n + 7), false},
      {"object header without a generation",
       join({body, text("\n%%EOF\n12 obj\n"), text("\n%%EOF\n"), kJunk}), pdf(n + 7)},
  };
}

// Compressed stream data matches signatures; only the start of another file ends the walk.
std::vector<DocCase> other_file_cases() {
  const std::size_t sector = 8 * 512;
  const Bytes end = text("\n%%EOF\n");
  const std::size_t whole = 6000 + end.size();
  const auto at_sector = [&](std::string_view before, const Bytes& bytes) {
    Bytes planted = text(before);
    append(planted, bytes);
    return join({pdf_with(6000, sector - before.size(), planted), end});
  };
  return {
      {"JPEG after the stream keyword and CR LF", at_sector("stream\r\n", kJpeg), pdf(whole)},
      {"JPEG after the stream keyword and LF", at_sector("stream\n", kJpeg), pdf(whole)},
      {"JPEG after the stream keyword and CR", at_sector("stream\r", kJpeg), pdf(whole)},
      {"JPEG right after the stream keyword", at_sector("stream", kJpeg), pdf(whole)},
      {"JPEG after the keyword and two line ends", at_sector("stream\r\n\r\n", kJpeg), {}},
      {"JPEG inside stream data", at_sector("", kJpeg), {}},
      {"another PDF", at_sector("\n", text("%PDF-1.4\n%\xE2\xE3")), {}},
      {"MPEG audio frame header", at_sector("", hex("FF FB 90 64")), pdf(whole)},
      {"ADTS frame header", at_sector("", hex("FF F1 50 80 02 1F FC")), pdf(whole)},
      {"transport packet", at_sector("", hex("47 40 00 10")), pdf(whole)},
      {"update cut short by another file",
       join({planted(pdf_with(6000, sector - 100, text("\n%%EOF\nxref\n")), sector, kJpeg), end}),
       pdf(sector - 100 + 7)},
      {"JPEG not at a sector start", join({pdf_with(6000, sector + 7, kJpeg), end}), pdf(whole)},
      {"a sector of zeros", join({pdf_with(6000, sector, Bytes(512, 0)), end}), pdf(whole)},
      // The keyword lies in the step before, which the walk still holds the tail of.
      {"JPEG on a step border after the stream keyword",
       join({pdf_with(kStep + 3000, kStep - 8, join({text("stream\r\n"), kJpeg})), end}),
       pdf(kStep + 3000 + end.size())},
      {"JPEG on a step border", join({pdf_with(kStep + 3000, kStep, kJpeg), end}), {}},
  };
}

// An end marker across the border of two steps is seen once, with the line break before it in
// either step.
std::vector<DocCase> step_border_cases() {
  std::vector<DocCase> out;
  for (int shift = -6; shift <= 1; ++shift) {
    const std::size_t marker = kStep + shift;
    out.push_back({"end marker near a step border",
                   join({pdf_start(marker - 1), text("\n%%EOF\n"), kJunk}), pdf(marker + 6)});
  }
  return out;
}

TEST(PdfCarve, Endings) {
  carve_test::run_doc_cases(DocKind::Pdf, ending_cases());
}

TEST(PdfCarve, AnotherFileStarting) {
  // The frame headers planted are ones the deep pass would carve as audio or video.
  for (const char* frame : {"FF FB 90 64", "FF F1 50 80 02 1F FC", "47 40 00 10"}) {
    const Bytes file = pdf_with(6000, 4096, hex(frame));
    ASSERT_EQ(sniff_header(ByteView(file).subspan(4096, 64)).kind, SniffClass::Media) << frame;
  }
  carve_test::run_doc_cases(DocKind::Pdf, other_file_cases());
}

TEST(PdfCarve, EndMarkerAcrossStepBorders) {
  carve_test::run_doc_cases(DocKind::Pdf, step_border_cases());
}

// An update whose own end never comes is followed by unused space: the earlier end stands
// once the zeros pass 4 MiB, and a marker beyond them is not the PDF's.
TEST(PdfCarve, ZeroRunEndsTheWalk) {
  Bytes head = join({pdf_start(2000), text("\n%%EOF\n"), text("xref\n0 1\n")});
  const std::uint64_t first_end = 2000 + 7;
  head.resize((head.size() + 511) / 512 * 512, 'x');
  const std::uint64_t kAt = 1024;
  for (std::uint64_t zero_sectors : {8191u, 8192u}) {
    const std::uint64_t later = head.size() + zero_sectors * 512;
    carve_test::PatchSource source(kAt + later + 4096);
    source.place(0, noise(kAt, 4));
    source.place(kAt, head);
    source.place(kAt + later, join({text("\n%%EOF\n"), kJunk}));
    WindowReader window(source);
    auto got = carve_document(window, kAt, DocKind::Pdf);
    ASSERT_TRUE(got.ok());
    const std::uint64_t want = zero_sectors == 8191 ? later + 7 : first_end;
    EXPECT_EQ(got.value(), (Carved{want, "pdf"})) << zero_sectors;
  }
}

// The row's cap bounds the end together with its line break; a line break that is the
// source's last byte and lies past the limit stays outside.
TEST(PdfCarve, EndPastTheLimitIsNotTaken) {
  const Bytes followed = join({pdf_start(3000), text("\n%%EOF\r\n"), kJunk});
  const Bytes last = join({pdf_start(3000), text("\n%%EOF\n")});
  const Format* row = format_of({SniffClass::Document, static_cast<std::uint8_t>(DocKind::Pdf)});
  ASSERT_NE(row, nullptr);
  struct Case {
    const char* name;
    const Bytes& file;
    std::uint64_t cap;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"cap at the line end", followed, 3008, 3008},
      {"cap inside CR LF", followed, 3007, {}},
      {"cap inside the marker", followed, 3005, {}},
      {"cap before the source's last byte", last, 3006, 3006},
      {"cap at the source's end", last, 3007, 3007},
  };
  for (const Case& c : cases) {
    VecSource source(c.file);
    WindowReader window(source);
    auto got = row->carve(window, CarveAt{0, c.cap, false});
    ASSERT_TRUE(got.ok()) << c.name;
    if (c.want) {
      EXPECT_EQ(got.value(), (Carved{*c.want, "pdf"})) << c.name;
    } else {
      EXPECT_FALSE(got.value().found()) << c.name;
    }
  }
}

TEST(PdfCarve, ReadErrorsPassUp) {
  // The second failure lies in the update after the first end, in the step after it.
  const Bytes file = join({pdf_start(kStep - 7), text("\n%%EOF\n"), text("xref\n"), noise(3000, 5),
                           text("\n%%EOF\n"), kJunk});
  const carve_test::DocReadError cases[] = {
      {"inside the first step", DocKind::Pdf, file, 9000},
      {"in the step after the first end", DocKind::Pdf, file, kStep + 10},
  };
  carve_test::run_read_error_cases(cases, 4096);
}

TEST(PdfCheck, Table) {
  const auto with_tail = [](std::size_t marker_from_end) {
    Bytes b = pdf_start(5000);
    const Bytes marker = text("%%EOF");
    std::copy(marker.begin(), marker.end(), b.end() - static_cast<std::ptrdiff_t>(marker_from_end));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint8_t want;
  };
  const Case cases[] = {
      {"end marker at the end", join({pdf_start(5000), text("\n%%EOF\n")}), kVerdictNone},
      {"end marker 1,024 bytes before the end", with_tail(1024), kVerdictNone},
      {"end marker 1,025 bytes before the end", with_tail(1025), kVerdictDamaged},
      {"end marker 1,100 bytes before the end", with_tail(1100), kVerdictDamaged},
      {"short file", text("%PDF-1.4\n%%EOF"), kVerdictNone},
      {"no PDF header", join({text("%PDX-1.4\n"), text("\n%%EOF\n")}), kVerdictDamaged},
      {"empty", {}, kVerdictDamaged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pdf_check(c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tsn
