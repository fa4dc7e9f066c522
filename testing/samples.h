// Samples made by the scripts in tools/fixtures, made once into the build tree and kept for
// every later test program and run. A test program that ran its cases one process each would
// otherwise make the same samples once per case. The folders are named after the script's
// text, so an edited script makes its samples anew. Tests read them and never write to them:
// a test that changes one copies it first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tsn::testing {

// The disk image of this kind (tools/fixtures/make_fat_image.py), made now when it is not
// there yet; empty when it could not be made.
std::filesystem::path fat_image(const std::string& kind);

// The folder of the photos the image tool's tests decode, whole and cut short
// (tools/fixtures/make_imgtool_samples.py), made now when it is not there yet; empty when
// they could not be made.
std::filesystem::path image_tool_samples();

// Makes the image of every kind the script knows, a few at once; the kinds that could not be
// made. Run once before a test program's cases, so none of them waits on a script.
std::vector<std::string> make_every_fat_image();

}  // namespace tsn::testing
