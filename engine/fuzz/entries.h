// What each of the engine's fuzz targets does with one input. The libFuzzer programs call
// these, and so does the test that replays the seed corpora in every build, so an input that
// once broke a walk, a carver or a structure check keeps being checked under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tsn::fuzz {

// The input as a whole drive: finds its volumes and walks every FAT and exFAT one to the
// end, as a scan's quick pass does.
void volumes_one(const std::uint8_t* data, std::size_t size);

// The input as a whole drive searched by the deep pass alone, every carver included.
void deep_one(const std::uint8_t* data, std::size_t size);

// The deep pass over a drive of a few to tens of MiB grown from a small pattern, so a carver
// whose work grows faster than the drive shows as a timeout. The first byte gives how many
// sectors the pattern spans (the block every repeat starts a new sector with) and whether
// the rest of each block is zeros or the pattern again; the second gives the drive's size in
// MiB; the rest is the pattern.
void deep_scaled_one(const std::uint8_t* data, std::size_t size);

// Everything after the first byte as a whole found file, put through the structure check
// of the family whose extension the first byte picks.
void structure_one(const std::uint8_t* data, std::size_t size);

// The first byte that makes structure_one check a file as this extension; nullopt for an
// extension without a structure check.
std::optional<std::uint8_t> structure_selector(std::string_view ext);

}  // namespace tsn::fuzz
