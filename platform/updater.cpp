/*
 * Fetches an https JSON feed that names the newest version and, when that version is newer than
 * the running one, downloads the platform's gzip tar archive. It checks the archive's minisign
 * Ed25519 signature, unpacks it into a staging folder beside the installed tree, and exchanges the
 * two folders in one rename. Updater::build checks the options and the public key once, check
 * turns the feed into an OfferedUpdate, and download_and_install passes that update to
 * install_locked. install_locked runs the permission check, signed-comment check, download, file
 * check, unpack and swap in that order, stopping at the first failure. Every failure returns as a
 * readable text. The curl global setup and the install mutex are shared by the whole process.
 */
#include "platform/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/io_error.h"
#include "base/text.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

using Failure = std::string;
using Done = Expected<void, Failure>;

// Shorthand so each step can return a failure text directly as a Done.
Done fail(std::string text) {
  return Done::failure(std::move(text));
}

// --- minisign keys and signatures ---

constexpr std::size_t kKeyIdBytes = 8;
// Prefix of a minisign file's first line; parsers use it to tell file text from a bare key or from
// Base64.
constexpr std::string_view kUntrusted = "untrusted comment:";
// Prefix of a signature's third line; the rest of that line is the signed comment.
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::string> base64_decode(std::string_view given) {
  const std::string text = trim(given);
  // Sized for the largest decode of the trimmed text plus slack; resized to the real length after
  // decoding. The null ignore set means inner whitespace makes decoding fail.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line, so
// "a\nb\n" gives ["a","b"], while "a\n\nb" keeps the empty middle line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A minisign file is its text or, as feeds and settings often carry it, the Base64 of its
// text; either way the result is the text.
std::string minisign_file_text(std::string_view given) {
  std::string text = trim(given);
  // Checked before decoding, so plain file text is never run through Base64.
  if (text.starts_with(kUntrusted)) return text;
  if (auto decoded = base64_decode(text); decoded && decoded->starts_with(kUntrusted)) {
    return *decoded;
  }
  // Neither form matched, so the trimmed text is returned as given, and the parser that receives
  // it rejects it.
  return text;
}

// id is the 8-byte key id, and key is the 32 raw Ed25519 public-key bytes.
struct PublicKey {
  std::string id;
  std::string key;
};

std::optional<PublicKey> parse_public_key(std::string_view given) {
  const std::string text = minisign_file_text(given);
  std::string_view line = text;
  // A key file's key is on the line after its comment; a bare key is that line alone.
  if (auto lines = lines_of(text); lines.size() >= 2 && lines[0].starts_with(kUntrusted)) {
    line = lines[1];
  }
  auto bytes = base64_decode(line);
  // A decoded key is 2 algorithm bytes, 8 id bytes and 32 key bytes, 42 in all, and must start
  // with "Ed".
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      bytes->substr(0, 2) != "Ed") {
    return std::nullopt;
  }
  return PublicKey{bytes->substr(2, kKeyIdBytes), bytes->substr(2 + kKeyIdBytes)};
}

// prehashed is true for the "ED" algorithm. signature signs the archive, and global_signature
// signs signature followed by trusted_comment.
struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

std::optional<Signature> parse_signature(std::string_view given) {
  const std::string text = minisign_file_text(given);
  const auto lines = lines_of(text);
  // Lines are: untrusted comment, signature, trusted comment, global signature; lines past the
  // fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes, and the global line to exactly 64. These
  // sizes are what verify_detached relies on.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return std::nullopt;
  // "ED" marks a BLAKE2b-prehashed signature, and "Ed" one over the raw bytes.
  return Signature{algorithm == "ED", sig->substr(2, kKeyIdBytes), sig->substr(2 + kKeyIdBytes),
                   std::string(lines[2].substr(kTrusted.size())), *global};
}

// Both signature and key must already have libsodium's fixed lengths; the parsers have checked
// this.
bool verify_detached(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// The trusted comment is "key:value" fields apart by blanks or tabs; the ones that matter
// here name the version and the platform the archive is for.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // The length check and the ':' test stop "versions:x" from matching "version". "version:"
    // alone matches and yields an empty value.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    // Runs of blanks give empty fields, which never match and are skipped. For "timestamp:1
    // version:2.0 platform:linux-x86_64", asking for "platform" yields "linux-x86_64".
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Everything that can be checked before a byte of the archive is fetched: the key, the
// comment's own signature, and that the comment names this version and platform.
Expected<Signature, Failure> checked_signature(const OfferedUpdate& update, const PublicKey& key,
                                               std::string_view platform) {
  using R = Expected<Signature, Failure>;
  auto sig = parse_signature(update.signature);
  if (!sig) return R::failure("The update's signature could not be read.");
  // Comparing key ids first gives a clearer failure than a signature that merely fails to verify.
  if (sig->key_id != key.id) return R::failure("The update is signed with another key.");
  // The global signature covers the file signature followed by the comment, so neither can be
  // swapped without breaking it.
  if (!verify_detached(sig->global_signature, sig->signature + sig->trusted_comment, key.key)) {
    return R::failure("The update's signed comment does not verify.");
  }
  // A missing field compares unequal to the wanted text, so a comment without version or platform
  // is refused.
  if (comment_field(sig->trusted_comment, "version") != update.version ||
      comment_field(sig->trusted_comment, "platform") != platform) {
    return R::failure(fmt::format("The update's signature is not for version {} on {}.",
                                  update.version, platform));
  }
  return std::move(*sig);
}

// The whole file is signed or, prehashed, its BLAKE2b-512 digest.
Done verify_file(int fd, const Signature& sig, const PublicKey& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap of zero bytes fails, so an empty file is treated as an empty view and nothing is
  // unmapped.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (map == MAP_FAILED) return fail(os_error_text(errno));
  const std::string_view bytes(static_cast<const char*>(map), size);
  bool good = false;
  if (sig.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, which makes this BLAKE2b-512, the digest a prehashed
    // signature signs.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    good = verify_detached(sig.signature,
                           std::string_view(reinterpret_cast<char*>(digest.data()), digest.size()),
                           key.key);
  } else {
    good = verify_detached(sig.signature, bytes, key.key);
  }
  // Unmapped before returning on either outcome, so no mapping leaks past a failed check.
  if (map) ::munmap(map, size);
  if (!good) return fail("The update's signature does not match the downloaded archive.");
  return {};
}

// --- https transfers ---

void init_curl_once() {
  // curl_global_init must run once per process, and before any easy handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// Where a transfer's body goes: a text in memory or a file, never past its cap.
struct Sink {
  // Exactly one destination is used: text when non-null, otherwise fd. written never exceeds cap,
  // and over_cap and write_errno record why the transfer stopped.
  std::string* text = nullptr;
  int fd = -1;
  std::uint64_t cap = 0;
  std::uint64_t written = 0;
  bool over_cap = false;
  int write_errno = 0;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Written as cap - written, which cannot underflow while written <= cap; written + n could
  // overflow instead.
  if (n > sink.cap - sink.written) {
    sink.over_cap = true;
    // Returning fewer bytes than given makes curl abort the transfer with a write error; over_cap
    // lets the caller report the real reason.
    return 0;
  }
  if (sink.text) {
    sink.text->append(data, n);
  } else {
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(sink.fd, data + done, n - done);
      // A write interrupted by a signal is retried; partial writes loop until all n bytes are out.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of zero bytes has no errno, so EIO stands in for it.
        sink.write_errno = w < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  sink.written += n;
  return n;
}

// code is curl's result, and status is the HTTP status, or 0 if no response arrived. error is
// curl's detailed message, or its generic text for code.
struct Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

Transfer fetch(const UpdaterOptions& options, const std::string& url, Sink& sink,
               std::chrono::milliseconds timeout) {
  init_curl_once();
  Transfer t;
  Curl curl(curl_easy_init());
  if (!curl) return {CURLE_OUT_OF_MEMORY, 0, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
  // This buffer must outlive curl_easy_perform, since curl writes into it during the transfer; it
  // does, because both are in this call.
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Redirects are followed, but never off https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Curl must not use signals for timeouts, because this can run on threads other than the main
  // one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Rounds the stall timeout up to whole seconds, at least 1, so 1500 ms gives 2 s and 0 ms gives
  // 1 s. A transfer below 1 byte/s for that long is aborted.
  const long stall_seconds =
      std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  // Lets curl refuse early when the announced length is already over the cap, before any body
  // arrives.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  t.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  t.error = error[0] ? error : curl_easy_strerror(t.code);
  // That early refusal never reaches write_body, so it is marked as over the cap here as well.
  if (t.code == CURLE_FILESIZE_EXCEEDED) sink.over_cap = true;
  return t;
}

// --- the feed ---

std::string url_scheme(CURLU* u) {
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string out = scheme;
  curl_free(scheme);
  return out;
}

// The address must be a URL, and an https one, before anything is fetched from it.
Done check_https_address(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(fmt::format("{} is not a valid address: {}", address, curl_url_strerror(rc)));
  }
  // An address without a scheme or with any other scheme is refused before a connection is tried.
  if (url_scheme(u.get()) != "https") {
    return fail(fmt::format("Updates are only fetched over https, and {} is not an https address.",
                            address));
  }
  return {};
}

bool is_version(std::string_view v) {
  // compare_versions returns nothing for text it cannot parse, so comparing a version with itself
  // tests only its form.
  return compare_versions(v, v).has_value();
}

// Yields a pointer into the JSON, or null when the key is missing or not a string; the pointer
// lives only as long as object does.
const std::string* text_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Expected<std::optional<OfferedUpdate>, Failure> read_feed(const std::string& body,
                                                          const UpdaterOptions& options) {
  using R = Expected<std::optional<OfferedUpdate>, Failure>;
  // Parsing without exceptions yields a discarded value on bad JSON, which the object test below
  // rejects.
  const auto feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object()) return R::failure("The update feed is not a JSON object.");
  const std::string* version = text_at(feed, "version");
  if (!version || !is_version(*version)) {
    return R::failure("The update feed does not name a version.");
  }
  // An offer that is not newer returns "no update" before the platform entry is looked at, so an
  // older feed without this platform is not an error.
  if (*compare_versions(*version, options.current_version) <= 0)
    return std::optional<OfferedUpdate>();
  OfferedUpdate update{*version, std::nullopt, {}, {}};
  if (const std::string* notes = text_at(feed, "notes")) update.notes = *notes;
  const nlohmann::json* entry = nullptr;
  if (auto platforms = feed.find("platforms"); platforms != feed.end() && platforms->is_object()) {
    if (auto it = platforms->find(options.platform); it != platforms->end() && it->is_object()) {
      entry = &*it;
    }
  }
  const std::string* url = entry ? text_at(*entry, "url") : nullptr;
  const std::string* signature = entry ? text_at(*entry, "signature") : nullptr;
  // A newer version without a url and signature for this platform is a failure rather than "no
  // update", so it is not silently skipped.
  if (!url || !signature) {
    return R::failure(fmt::format("The update feed has no download for {}.", options.platform));
  }
  update.url = *url;
  update.signature = *signature;
  return std::optional<OfferedUpdate>(std::move(update));
}

// --- unpacking ---

// An entry's path as the archive gives it, refused when it could land outside the tree.
bool safe_entry_path(std::string_view path) {
  // Refuses empty and absolute paths and any ".." part, so "a/../b" fails while "./a" and "a//b"
  // pass.
  if (path.empty() || path.front() == '/') return false;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t end = rest.find('/');
    if (rest.substr(0, end) == "..") return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

// A link is followed from its own folder and must end inside the tree. Its target may climb
// only at its start: a ".." after a name could climb out of a folder that is itself a link,
// which no reading of the text alone can rule out.
bool link_stays_inside(std::string_view path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Counts the folders the link sits in, ignoring empty and "." parts: "bin/tool" gives depth 1.
  long depth = -1;  // the link's own name is no folder
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (!part.empty() && part != ".") ++depth;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  bool named = false;
  for (std::string_view rest = target; !rest.empty();) {
    const std::size_t end = rest.find('/');
    const std::string_view part = rest.substr(0, end);
    if (part == "..") {
      // For link "bin/tool", "../lib/x" climbs to depth 0 and passes. "../../x" drops below 0, and
      // "lib/../x" climbs after a name, so both are refused.
      if (named || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Done check_entry(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  const std::string path = raw ? raw : "";
  if (!safe_entry_path(path)) {
    return fail(fmt::format("The update archive holds an entry outside its folder: {}", path));
  }
  const auto type = archive_entry_filetype(entry);
  // Hard links, devices, fifos and sockets are refused; only files, folders and symlinks may be
  // unpacked.
  if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
    return fail(fmt::format("The update archive holds an entry of a kind it may not: {}", path));
  }
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !link_stays_inside(path, target)) {
      return fail(fmt::format("The update archive holds a link that leads outside it: {}", path));
    }
  }
  // Modes are the program's own: no set-id bits, nothing writable by others.
  if (type == AE_IFDIR) {
    // Set on the entry before its header is written, so the disk writer applies these modes
    // because of ARCHIVE_EXTRACT_PERM.
    archive_entry_set_perm(entry, 0755);
  } else if (type == AE_IFREG) {
    // Any execute bit makes a file 0755, otherwise 0644; symlinks keep their own modes.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
  }
  return {};
}

// unpacked is a running total across every entry of the archive, not per entry, and it never
// exceeds max_unpacked_bytes.
Done copy_entry_data(archive* in, archive* out, std::uint64_t& unpacked,
                     const UpdaterOptions& options) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) {
      return fail(
          fmt::format("The update archive could not be unpacked: {}", archive_error_string(in)));
    }
    // Tested as a difference so the sum cannot overflow; the entry fails before its block is
    // written.
    if (size > options.max_unpacked_bytes - unpacked) {
      return fail("The update archive unpacks to more than it may.");
    }
    unpacked += size;
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return fail(fmt::format("The update could not be written: {}", archive_error_string(out)));
    }
  }
}

Done unpack_here(int archive_fd, const UpdaterOptions& options) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail(os_error_text(ENOMEM));
  // Only gzip-compressed tar is read; any other format fails at the first header.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The disk writer's own path checks back up check_entry, as the comment on unpack_into explains.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  // Reads from fd's current offset, which is why install_locked rewinds the archive after
  // downloading it.
  if (archive_read_open_fd(in.get(), archive_fd, 64 * 1024) != ARCHIVE_OK) {
    return fail(fmt::format("The update archive could not be unpacked: {}",
                            archive_error_string(in.get())));
  }
  std::uint64_t entries = 0, unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return fail(fmt::format("The update archive could not be unpacked: {}",
                              archive_error_string(in.get())));
    }
    // Counted before the entry is checked, so even refused entries count toward the limit.
    if (++entries > options.max_entries) return fail("The update archive holds too many entries.");
    if (auto checked = check_entry(entry); !checked) return checked;
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(
          fmt::format("The update could not be written: {}", archive_error_string(out.get())));
    }
    // Folders, links and empty files have no data to copy.
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_entry_data(in.get(), out.get(), unpacked, options); !copied) {
        return copied;
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(
          fmt::format("The update could not be written: {}", archive_error_string(out.get())));
    }
  }
  // Closing finishes any work still pending, such as deferred folder modes, and can fail on its
  // own.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(
        fmt::format("The update could not be written: {}", archive_error_string(out.get())));
  }
  return {};
}

// Unpacks into dir. The archive's paths are relative, so they are written from dir as the
// working folder, on a thread whose folder and umask are its own: the rest of the process
// keeps its working folder, and the secure options judge the paths as the archive gives them.
Done unpack_into(const fs::path& dir, int archive_fd, const UpdaterOptions& options) {
  // Stays the failure if the thread ends without setting result.
  Done result = fail("The update could not be unpacked.");
  std::thread worker([&] {
    try {
      // unshare(CLONE_FS) gives this thread its own working folder and umask, so chdir and umask
      // below leave other threads unchanged.
      if (::unshare(CLONE_FS) != 0 || ::chdir(dir.c_str()) != 0) {
        result = fail(os_error_text(errno));
        return;
      }
      ::umask(022);
      result = unpack_here(archive_fd, options);
    } catch (...) {
      result = fail("The update could not be unpacked.");
    }
  });
  // Joined before returning, since the lambda holds references to dir, the fd, options and result.
  worker.join();
  return result;
}

// --- putting it in place ---

// The folder beside the installed tree that holds the download and the new tree; whatever
// happens, it is removed at the end, and after the swap it holds the old tree.
class Staging {
 public:
  // Made in the installed tree's parent as ".<name>.update-XXXXXX", so it lies on the same
  // filesystem and the exchange rename can work.
  static Expected<std::unique_ptr<Staging>, Failure> make_beside(const fs::path& installed) {
    std::string pattern =
        (installed.parent_path() / ("." + installed.filename().string() + ".update-XXXXXX"))
            .string();
    if (!::mkdtemp(pattern.data())) {
      return Expected<std::unique_ptr<Staging>, Failure>::failure(
          fmt::format("Could not make room for the update: {}", os_error_text(errno)));
    }
    // Held by unique_ptr so the folder is removed exactly once, whichever path install_locked
    // returns by.
    return std::unique_ptr<Staging>(new Staging(pattern));
  }
  ~Staging() {
    std::error_code ec;
    // Errors are ignored here, because a destructor has no way to report them.
    fs::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Expected<fs::path, Failure> running_executable() {
  std::error_code ec;
  // The link names the running program's file, from which build takes defaults for install_dir and
  // program_name.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Expected<fs::path, Failure>::failure(os_error_text(ec.value()));
  return exe;
}

Done swap_in(const fs::path& fresh, const fs::path& installed) {
  // RENAME_EXCHANGE swaps the two names atomically: both must exist, and afterwards fresh names
  // the old tree, which Staging then removes.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(fmt::format("Could not put the update in place: {}", os_error_text(errno)));
  }
  return {};
}

Done download_archive(const UpdaterOptions& options, const OfferedUpdate& update, int fd) {
  if (auto https = check_https_address(update.url); !https) return https;
  Sink sink{nullptr, fd, options.max_archive_bytes};
  const Transfer t = fetch(options, update.url, sink, options.archive_timeout);
  // Tested before t.code, because a stop at the cap also surfaces from curl as a write error.
  if (sink.over_cap) {
    return fail(
        fmt::format("The update archive is larger than {} bytes.", options.max_archive_bytes));
  }
  if (sink.write_errno) {
    return fail(fmt::format("Could not save the update: {}", os_error_text(sink.write_errno)));
  }
  if (t.code != CURLE_OK) return fail(fmt::format("Could not download the update: {}", t.error));
  // A 404 or similar still arrived and was saved, so the status must be checked separately from
  // curl's code.
  if (t.status != 200)
    return fail(fmt::format("Download request failed with status: {}", t.status));
  return {};
}

// The swap renames the installed folder within its parent, and a renamed folder's ".."
// changes: both must be writable by this process. A copy installed for all users belongs to
// another user, and only the way it was installed can update it.
Done replaceable(const fs::path& install_dir) {
  std::error_code ec;
  const fs::path installed = fs::canonical(install_dir, ec);
  if (ec)
    return fail(fmt::format("Could not find the installed program: {}", os_error_text(ec.value())));
  for (const auto& [folder, mode] :
       {std::pair{installed.parent_path(), W_OK | X_OK}, std::pair{installed, W_OK | X_OK}}) {
    // AT_EACCESS tests with the effective ids, the ones the rename will run with.
    if (::faccessat(AT_FDCWD, folder.c_str(), mode, AT_EACCESS) == 0) continue;
    // These errors mean a lack of rights or a read-only mount, reported as the fixed
    // installed-for-all-users text.
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return fail(std::string(kInstalledForAllUsers));
    return fail(fmt::format("Could not make room for the update: {}", os_error_text(errno)));
  }
  return {};
}

Done install_locked(const UpdaterOptions& options, const OfferedUpdate& update,
                    const PublicKey& key) {
  // Checked before anything is fetched, so a tree that cannot be replaced costs no download.
  if (auto may = replaceable(options.install_dir); !may) return may;
  // The signed comment is checked before downloading, so an offer for another version or platform
  // fetches nothing.
  auto sig = checked_signature(update, key, options.platform);
  if (!sig) return fail(sig.error());
  std::error_code ec;
  const fs::path installed = fs::canonical(options.install_dir, ec);
  if (ec)
    return fail(fmt::format("Could not find the installed program: {}", os_error_text(ec.value())));
  // From here on, every return destroys staging, removing the archive and any partly unpacked
  // tree.
  auto staging = Staging::make_beside(installed);
  if (!staging) return fail(staging.error());
  const fs::path archive_path = staging.value()->path() / "archive";
  // O_EXCL with 0600 makes a new file only this user can read, inside the new staging folder.
  const Fd archive(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (archive.get() < 0)
    return fail(fmt::format("Could not save the update: {}", os_error_text(errno)));
  if (auto got = download_archive(options, update, archive.get()); !got) return got;
  if (auto verified = verify_file(archive.get(), sig.value(), key); !verified) return verified;
  // The download left the offset at the end; libarchive reads from the current offset.
  if (::lseek(archive.get(), 0, SEEK_SET) != 0) return fail(os_error_text(errno));

  const fs::path fresh = staging.value()->path() / "tree";
  // mkdir's mode is masked by the umask, so chmod sets exactly 0755 afterwards.
  if (::mkdir(fresh.c_str(), 0755) != 0 || ::chmod(fresh.c_str(), 0755) != 0) {
    return fail(fmt::format("Could not make room for the update: {}", os_error_text(errno)));
  }
  if (auto unpacked = unpack_into(fresh, archive.get(), options); !unpacked) return unpacked;
  // symlink_status does not follow links, so a link named like the program does not count as the
  // program.
  if (!fs::is_regular_file(fs::symlink_status(fresh / options.program_name, ec))) {
    return fail("The update archive does not hold the program.");
  }
  return swap_in(fresh, installed);
}

}  // namespace

std::string this_update_platform() {
  utsname u{};
  // Falls back to a fixed name, which is unlikely to match any feed entry.
  if (::uname(&u) != 0) return "linux-unknown";
  // For example "linux-x86_64", the key looked up under the feed's "platforms".
  return fmt::format("linux-{}", u.machine);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  // Parts are compared as numbers of any length: without leading zeros, a longer one is
  // greater, and two of one length compare as text.
  auto split = [](std::string_view v) -> std::optional<std::vector<std::string_view>> {
    std::vector<std::string_view> parts;
    for (;;) {
      const std::size_t end = v.find('.');
      std::string_view part = v.substr(0, end);
      // Each part must be 1 to 64 digits, so "1..2", "1.a" and "" are refused; more than 16 parts
      // is refused just below.
      if (part.empty() || part.size() > 64 ||
          !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
      parts.push_back(part);
      if (parts.size() > 16) return std::nullopt;
      if (end == std::string_view::npos) return parts;
      v.remove_prefix(end + 1);
    }
  };
  const auto pa = split(a), pb = split(b);
  if (!pa || !pb) return std::nullopt;
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    // Missing parts count as "0", so "1.0" equals "1", and "1.10" beats "1.9" because "10" is
    // longer.
    const std::string_view x = i < pa->size() ? (*pa)[i] : "0";
    const std::string_view y = i < pb->size() ? (*pb)[i] : "0";
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

TextResult<Updater> Updater::build(UpdaterOptions options) {
  using R = TextResult<Updater>;
  // libsodium must be set up before any of its calls; sodium_init returns a negative value only on
  // failure.
  if (sodium_init() < 0) return R::failure("No source of random bytes.");
  if (auto https = check_https_address(options.endpoint); !https) return R::failure(https.error());
  auto key = parse_public_key(options.public_key);
  if (!key) return R::failure("The update key is not a minisign public key.");
  if (!is_version(options.current_version)) {
    return R::failure(fmt::format("{} is not a version.", options.current_version));
  }
  // Filling these defaults here means every later step works with a concrete platform, folder and
  // program name.
  if (options.platform.empty()) options.platform = this_update_platform();
  if (options.install_dir.empty() || options.program_name.empty()) {
    auto exe = running_executable();
    if (!exe) return R::failure(exe.error());
    if (options.install_dir.empty()) options.install_dir = exe->parent_path();
    if (options.program_name.empty()) options.program_name = exe->filename().string();
  }
  Updater updater(std::move(options));
  // Stored apart as id and key, and joined into a PublicKey again for each install.
  updater.key_id_ = std::move(key->id);
  updater.key_ = std::move(key->key);
  return updater;
}

TextResult<std::optional<OfferedUpdate>> Updater::check() const {
  using R = TextResult<std::optional<OfferedUpdate>>;
  std::string body;
  // The feed body is kept in memory, capped at max_feed_bytes.
  Sink sink{&body, -1, options_.max_feed_bytes};
  const Transfer t = fetch(options_, options_.endpoint, sink, options_.feed_timeout);
  if (sink.over_cap) {
    return R::failure(
        fmt::format("The update feed is larger than {} bytes.", options_.max_feed_bytes));
  }
  if (t.code != CURLE_OK)
    return R::failure(fmt::format("Could not fetch the update feed: {}", t.error));
  if (t.status != 200) {
    return R::failure(fmt::format("The update feed answered with status {}.", t.status));
  }
  return read_feed(body, options_);
}

TextResult<void> Updater::check_replaceable() const {
  // Lets a caller learn ahead of time whether download_and_install could replace the tree.
  return replaceable(options_.install_dir);
}

TextResult<void> Updater::download_and_install(const OfferedUpdate& update) const {
  // The installed tree is one per process, and two swaps of it must never overlap.
  static std::mutex installing;
  // try_to_lock makes an overlapping call fail at once with kUpdateInProgress instead of waiting
  // to swap again.
  std::unique_lock lock(installing, std::try_to_lock);
  if (!lock.owns_lock()) return Done::failure(std::string(kUpdateInProgress));
  return install_locked(options_, update, PublicKey{key_id_, key_});
}

}  // namespace tsn
