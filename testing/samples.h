// Disk images made by tools/fixtures/make_fat_image.py, made once into the build tree and kept
// for every later test program and run. A test program that ran its cases one process each
// would otherwise make the same image once per case. The folder is named after the script's
// text, so an edited script makes its images anew.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tsn::testing {

// The image of this kind, made now when it is not there yet; empty when it could not be made.
// Tests read it and never write to it: a test that changes a card copies it first.
std::filesystem::path fat_image(const std::string& kind);

// Makes the image of every kind the script knows, a few at once; the kinds that could not be
// made. Run once before a test program's cases, so none of them waits on a script.
std::vector<std::string> make_every_fat_image();

}  // namespace tsn::testing
