// The cards of the benchmark of the deep pass over files nested in one another: 256 MiB of
// noise (or, for one card, of nothing but headers; for the cards of cut recordings, 88 MiB; for
// the cards of headers declaring a size of their own, 128 MiB; for the cards of AVIs over one
// chain, 64 MiB) with files written into one another from the card's first megabyte on (the
// declaring headers from its twentieth), each made the same way every time.
#pragma once

#include <cstdint>

#include "bench/card_images.h"

namespace tsn::bench {

inline constexpr std::uint64_t kNestedCardSize = 256 * kMiB;

// `headers` films at consecutive sectors whose media boxes all reach one movie box of 64 MiB,
// whose one track names millions of samples.
Bytes nested_films(std::uint64_t headers);
// 1,000 AVIs at consecutive sectors whose chunk walks all run through one movie list of 5.2
// million tiny chunks.
Bytes nested_avis();
// `headers` TIFFs at consecutive sectors whose first directory is the same one, of a chain of
// 64 naming 1,048,576 strips each.
Bytes crafted_tiffs(std::uint64_t headers);

// `films` films at consecutive sectors, each an ftyp, an empty movie box and a media box that
// runs to the card's end.
Bytes tiny_films(std::uint64_t films);
// `films` films at consecutive sectors, each with a movie box of its own that leads through a
// box of its own to one shared track of millions of samples.
Bytes shared_track_films(std::uint64_t films);
// `films` films at consecutive sectors, each with a movie box and a track of its own whose
// 65,536 samples start on sectors.
Bytes own_track_films(std::uint64_t films);
// `films` films 300 KiB apart, each with a movie box naming 65,536 samples one a sector from
// just past it, and a media box that declares 33 MiB, far past the films after it.
Bytes tail_films(std::uint64_t films);
// `tiffs` TIFFs at consecutive sectors, each with a directory of its own, all naming one set of
// strip and tile lists of 1,048,576 entries each.
Bytes shared_list_tiffs(std::uint64_t tiffs);
// `tiffs` TIFFs at consecutive sectors, each with a directory of its own and a strip near the
// card's end.
Bytes tiffs_to_end(std::uint64_t tiffs);
// `avis` AVIs at consecutive sectors, each with a movie list and chunks of its own, reaching the
// card's end.
Bytes own_list_avis(std::uint64_t avis);
// One film whose 64 MiB movie box is as many tracks as fit, each with an empty table.
Bytes packed_movie_film();
// An ftyp at every sector, filled out with empty free boxes, and no other box anywhere.
Bytes endless_ftyps();

// The cards of recordings cut off at every sector are smaller: their headers fill 64 MiB of
// them from the first megabyte on, and the rest is noise.
inline constexpr std::uint64_t kCutHeaderCardSize = 88 * kMiB;

// `wavs` WAVs at consecutive sectors of the smaller card, each a header with a recorder's
// placeholder sizes, its data running to near the card's end.
Bytes cut_wavs(std::uint64_t wavs);
// Bursts of `burst` such WAVs at consecutive sectors, a burst every kBurstPeriod over the
// first kCutHeaderSpan of headers: a burst of 1 is a header every 64 KiB.
inline constexpr std::uint64_t kBurstPeriod = 64 << 10;
inline constexpr std::uint64_t kCutHeaderSpan = 64 * kMiB;
Bytes cut_wav_bursts(std::uint64_t burst);
// WAVs at consecutive sectors over the first kCutHeaderSpan of headers, by turns a header as
// cut_wavs has and a whole WAV of one sector whose data chunk is last, which ends where the next
// header starts: kAlternatingWholeWavs of them.
inline constexpr std::uint64_t kAlternatingWholeWavs = kCutHeaderSpan / kSector / 2;
Bytes cut_wavs_alternating();
// `films` films at consecutive sectors of the smaller card, each an ftyp, an empty movie box and
// a media box that runs to near the card's end.
Bytes cut_films(std::uint64_t films);
// As cut_films, each media box of size 0: it runs to the end of the file, the card's.
Bytes films_to_the_end(std::uint64_t films);

// The cards of headers that declare a size of their own, no cut recording before them, are
// 128 MiB, with a header at every sector from kDeclaringHeadersAt on as far as its declared
// size fits on the card; the rest is noise.
inline constexpr std::uint64_t kDeclaringCardSize = 128 * kMiB;
inline constexpr std::uint64_t kDeclaringHeadersAt = 20 * kMiB;

// WAV headers whose sizes declare exactly `declared` bytes, their data chunk last.
Bytes declaring_wavs(std::uint64_t declared);
// WAV, AIFF and film headers by turns, each declaring exactly `declared` bytes, its sound data
// or its media box last.
Bytes declaring_kinds(std::uint64_t declared);
// Bursts of `burst` such WAV headers at consecutive sectors, each declaring exactly 64 KiB, each
// burst kBurstPeriod after the last header of the burst before it.
Bytes declaring_wav_bursts(std::uint64_t burst);

// The cards of AVIs over one chain are smaller still.
inline constexpr std::uint64_t kChainCardSize = 64 * kMiB;

// An AVI whose header list leads straight to its movie list, and `headers` AVIs at the
// consecutive sectors after it, inside that list, each of whose header lists ends where one
// chain of 8 MiB of empty chunks begins; the chain ends at the first AVI's movie list.
Bytes avis_over_one_chain(std::uint64_t headers);

}  // namespace tsn::bench
