// A sink that records what the scan driver reports, a check of the order it reports in, and one
// whole scan of a source.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/found_file.h"
#include "engine/scan.h"

namespace tsn {

// Readable failure messages for where a found file lies.
inline void PrintTo(const Extent& e, std::ostream* os) {
  *os << e.len << " bytes at " << e.offset;
}

}  // namespace tsn

namespace tsn::carve_test {

struct Recorder {
  std::vector<ScanEvent> events;
  // Called after each event is stored; tests use it to flip flags at a chosen moment.
  std::function<void(const ScanEvent&)> on_event;

  EventSink sink() {
    return [this](ScanEvent e) {
      events.push_back(std::move(e));
      if (on_event) on_event(events.back());
    };
  }

  std::vector<FoundFile> found() const {
    std::vector<FoundFile> out;
    for (const ScanEvent& e : events) {
      if (auto* f = std::get_if<scan_event::Found>(&e)) out.push_back(f->file);
    }
    return out;
  }
  std::vector<std::uint64_t> progress() const {
    std::vector<std::uint64_t> out;
    for (const ScanEvent& e : events) {
      if (auto* p = std::get_if<scan_event::Progress>(&e)) out.push_back(p->done);
    }
    return out;
  }
  // The events as short words: "V", "S0", "F0", "S1", "F1", "P", "+" (found).
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const ScanEvent& e : events) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, scan_event::Volume>) out.push_back("V");
            if constexpr (std::is_same_v<T, scan_event::PhaseStarted>) {
              out.push_back(v.deep ? "S1" : "S0");
            }
            if constexpr (std::is_same_v<T, scan_event::PhaseFinished>) {
              out.push_back(v.deep ? "F1" : "F0");
            }
            if constexpr (std::is_same_v<T, scan_event::Progress>) out.push_back("P");
            if constexpr (std::is_same_v<T, scan_event::Found>) out.push_back("+");
          },
          e);
    }
    return out;
  }
};

// The grammar every run follows, whatever its plan and however it ends:
//   Volume* [PhaseStarted(quick) Found* PhaseFinished(quick)]
//   [PhaseStarted(deep) (Progress | Found)* [PhaseFinished(deep)]]
// with progress rising, carved files lying between the progress marks around them, on
// sector boundaries, starting in rising order, and every id used once. A carved file may lie
// inside the length that the one before it declared but did not prove.
// Returns what is wrong, or an empty text.
inline std::string grammar_error(const std::vector<ScanEvent>& events,
                                 std::uint64_t deep_start = 0) {
  enum Stage { Volumes, Quick, QuickDone, Deep, DeepDone } stage = Volumes;
  std::set<std::uint64_t> ids;
  std::uint64_t done = deep_start;
  std::optional<std::uint64_t> carved_start;
  // The last carved file since the last progress mark must lie before the next one.
  bool has_unmarked = false;
  std::uint64_t unmarked = 0;
  std::ostringstream err;
  for (std::size_t i = 0; i < events.size() && err.str().empty(); ++i) {
    const ScanEvent& e = events[i];
    if (std::holds_alternative<scan_event::Volume>(e)) {
      if (stage != Volumes) err << "volume after the walks began at event " << i;
    } else if (auto* s = std::get_if<scan_event::PhaseStarted>(&e)) {
      if (!s->deep && stage != Volumes) err << "second quick phase at event " << i;
      if (s->deep && stage != Volumes && stage != QuickDone)
        err << "deep pass out of turn at " << i;
      stage = s->deep ? Deep : Quick;
    } else if (auto* f = std::get_if<scan_event::PhaseFinished>(&e)) {
      if (f->deep ? stage != Deep : stage != Quick) err << "phase end out of turn at " << i;
      stage = f->deep ? DeepDone : QuickDone;
    } else if (auto* p = std::get_if<scan_event::Progress>(&e)) {
      if (stage != Deep) err << "progress outside the deep pass at " << i;
      if (p->done <= done) err << "progress did not rise at " << i;
      if (has_unmarked && unmarked >= p->done)
        err << "carved file " << unmarked << " ahead of progress";
      has_unmarked = false;
      done = p->done;
    } else if (auto* found = std::get_if<scan_event::Found>(&e)) {
      const FoundFile& file = found->file;
      if (stage != Quick && stage != Deep) err << "found file outside a phase at " << i;
      if (!ids.insert(file.id).second) err << "id " << file.id << " used twice";
      if (stage == Deep) {
        if (file.found_by != FoundBy::DeepScan || file.extents.size() != 1) {
          err << "carved file " << file.id << " is not a carved record";
        } else {
          const Extent& x = file.extents[0];
          if (x.offset % 512 != 0) err << "carved file off a sector boundary at " << x.offset;
          if (x.offset < done) err << "carved file " << x.offset << " behind progress " << done;
          if (carved_start && x.offset <= *carved_start) {
            err << "carved files out of order at " << x.offset;
          }
          if (x.len != file.size) err << "carved extent and size differ";
          carved_start = x.offset;
          unmarked = x.offset;
          has_unmarked = true;
        }
      }
    }
  }
  return err.str();
}

// What one whole scan of the source finds, by the plan every scan starts with; the scan must
// end well and report in order.
inline std::vector<FoundFile> scan_found(const SharedSource& source) {
  Recorder rec;
  ScanFlag stop{false};
  ScanFlag pause{false};
  const Status status = scan_source(source, {}, stop, pause, rec.sink());
  EXPECT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(grammar_error(rec.events), "");
  return rec.found();
}

}  // namespace tsn::carve_test
