// Confining this process to the few files it was started for, and out of every other process
// and the network, before it reads untrusted bytes.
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

// From now on this process, and every thread it has or starts, can make no socket of any
// family, connect, bind, listen or send to an address through one it already holds, trace or
// reach into another process, signal any process but itself, or start a program or a process.
// Threads and signals to itself work as before. False when the filter could not be set up.
// Cannot be undone.
bool refuse_reaching_out();

// The confinement of a process about to decode untrusted bytes: confine_to_files, together
// with the kernel's own refusal of TCP, abstract sockets and signals outside the process where
// its version offers them, then refuse_reaching_out. Answers as confine_to_files does for the
// files, but Failed also when the filter could not be set up: the filter never depends on the
// kernel's file confinement.
Confinement confine_decoder(const std::vector<std::string>& read,
                            const std::vector<std::string>& write);

}  // namespace tsn
