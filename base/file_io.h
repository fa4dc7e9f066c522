// Whole-file reads and complete writes, as the service's files, recovered and enhanced copies
// and the image tool's exchange files need them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

// The file's whole text, or nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The file's whole contents, or nullopt when it cannot be opened or read or holds more than
// max_bytes.
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                         std::size_t max_bytes);

// The whole text of the plain file at path, or nullopt. What stands at the path is taken only
// when it is a regular file: a link there is not followed, and a FIFO or a device is neither
// waited on nor read. A file of more than max_bytes is refused by its size, before any of it is
// read.
std::optional<std::string> read_plain_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

// Opens a folder for the calls below. Links are followed here, and only here: the folder a
// person chose may be reached through one. -1 with errno set otherwise.
int open_folder(const std::filesystem::path& path);

// Opens a new file named name inside the folder dir for writing (0666 as the creation mask
// allows), never one that exists and never through a link: -1 with errno set (EEXIST when the
// name is taken, by a link too, even one that leads nowhere).
int create_new_file_in(int dir, const std::string& name);

// Creates the first free name of name_of(1), name_of(2), ... name_of(last) inside dir as
// create_new_file_in does, and puts that name in made. Only a taken name moves on to the next;
// any other failure ends the search. -1 with errno set when none was made (EEXIST: every name
// was taken).
int create_first_free(int dir, const std::function<std::string(std::uint32_t)>& name_of,
                      std::uint32_t last, std::string& made);

// Opens the folder name_of(1) inside dir, making it when it is missing. A name taken by a link
// or by anything but a folder moves on to the next, up to name_of(last), so nothing is ever
// put where a link leads; the opened name goes in made. -1 with errno set when none could be
// had (EEXIST: every name was taken).
int open_or_make_folder(int dir, const std::function<std::string(std::uint32_t)>& name_of,
                        std::uint32_t last, std::string& made);

// Writes all of the bytes, retrying short and interrupted writes; false on any failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Waits until what was written to fd is on the drive; false when the system says it is not.
bool sync_fd(int fd);

inline bool write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Puts text at path in one step: written to a new private file (0600) of its own beside it,
// flushed to the drive and renamed over path. On any failure that file is removed and path
// keeps what it held, so a crash or a full disk never leaves a half-written file under the
// name, and writers never share a temporary file.
bool replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tsn
