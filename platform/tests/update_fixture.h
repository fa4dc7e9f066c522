// What the updater's tests publish with: a local https server with its own certificate
// authority, a publisher's key pair made for the test, minisign signatures and tar.gz archives
// of any shape, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/waits.h"

extern char** environ;

namespace tsn::test {

namespace fs = std::filesystem;

inline std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_whole(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every file and link below a folder with what it holds (a link as "-> target"), so that a
// tree can be compared whole before and after.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      tree[rel] = read_whole(it->path());
    } else {
      tree[rel + "/"] = "";
    }
  }
  return tree;
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A publisher's minisign key pair, made afresh.
struct SigningKey {
  std::string id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    id.resize(8);
    randombytes_buf(id.data(), id.size());
    crypto_sign_keypair(pk.data(), sk.data());
  }

  // The key line of a public key file.
  std::string public_line() const {
    return base64("Ed" + id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size()));
  }
  // The Base64 of the whole public key file, as the program's setting holds it.
  std::string public_setting() const {
    return base64("untrusted comment: minisign public key\n" + public_line() + "\n");
  }

  std::string raw_sign(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return sig;
  }

  // A signature file over data, prehashed as current signers make them, or of the whole data.
  std::string sign(std::string_view data, std::string_view comment, bool prehashed = true) const {
    std::string signed_bytes(data);
    if (prehashed) {
      std::string digest(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      signed_bytes = digest;
    }
    const std::string sig = raw_sign(signed_bytes);
    const std::string global = raw_sign(sig + std::string(comment));
    return "untrusted comment: signature from minisign secret key\n" +
           base64((prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + std::string(comment) + "\n" + base64(global) + "\n";
  }
};

// The comment a publisher signs beside each archive.
inline std::string release_comment(std::string_view version, std::string_view platform) {
  return "timestamp:1700000000\tfile:tessarin-" + std::string(version) + "-" +
         std::string(platform) + ".tar.gz\tversion:" + std::string(version) +
         "\tplatform:" + std::string(platform);
}

struct ArchiveEntry {
  enum Kind { File, Dir, Link, HardLink };
  std::string path;
  Kind kind = File;
  std::string data;  // a file's bytes, or a link's target
  int mode = 0644;
};

// A tar.gz holding exactly the entries given, in that order, however they are named.
inline std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::vector<char> buffer(8u << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case ArchiveEntry::HardLink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// tools/fixtures/update_server.py, started for one test and stopped with it.
class UpdateServer {
 public:
  UpdateServer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(TSN_SOURCE_DIR) + "/tools/fixtures/update_server.py";
    const std::string folder = dir_.path().string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(folder.c_str()), nullptr};
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the update server");
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    // Making the authority's keys takes a moment; a server that never listens fails the test.
    constexpr int kLimit = std::chrono::milliseconds(testing::kHangLimit).count();
    while (::poll(&p, 1, kLimit) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the update server did not start");
  }
  ~UpdateServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(std::string_view path, std::string_view scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  // Publishes a file at path ("/updates/latest.json").
  void put(std::string_view path, std::string_view data) const {
    write_whole(dir_.path() / "www" / std::string(path.substr(1)), data);
  }
  // Ends every stalled request, now and later, by closing its connection unanswered.
  void release_stalls() const { write_whole(dir_.path() / "release", ""); }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_whole(dir_.path() / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tsn::test
