// One whole scan of one source: the file-system walks, then the deep pass that carves files
// out of every sector, each reported to the sink as it is found.
#pragma once

#include <cstdint>
#include <functional>

#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

// The deep pass reads the source in chunks of this size, and reports progress after each.
inline constexpr std::uint64_t kDeepChunk = 8ull << 20;

// Runs on the caller's thread; the sink is called synchronously, in order, on that thread.
// stop and pause are read without a lock at the check points (before each volume and each
// deep-pass chunk); a read error that makes going on pointless is returned, with every event
// sent so far standing.
Status scan_source(const SharedSource& source, ScanPlan plan, const ScanFlag& stop,
                   const ScanFlag& pause, const EventSink& sink);

// Holds while paused, looking at the flags a few times a second and calling on_poll (when
// set) each time it holds on; false once stopped. The deep pass and the condition checks wait
// out a pause with it.
bool wait_out_pause(const ScanFlag& stop, const ScanFlag& pause,
                    const std::function<void()>& on_poll);

}  // namespace tsn
