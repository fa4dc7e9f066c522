// Confining this process to the few files it was started for, before it reads untrusted bytes.
#pragma once

#include <string>
#include <vector>

namespace tsn {

enum class Confinement {
  Applied,      // from now on only the listed files can be opened, and only as listed
  Unavailable,  // the kernel offers no file confinement; the process runs as before
  Failed,       // the kernel offers it but it could not be set up (a listed file is missing)
};

// Lets this process, and every process it starts, open only the files in read for reading
// and those in write for writing; a folder in read can be listed and read with all it holds.
// Every other path of the file system is refused. Descriptors already open stay usable.
// Cannot be undone.
Confinement confine_to_files(const std::vector<std::string>& read,
                             const std::vector<std::string>& write);

}  // namespace tsn
