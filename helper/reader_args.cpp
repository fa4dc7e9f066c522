/*
 * Turns the reader's command line into ReaderArgs and back, and decides which user it serves.
 * Options come in name-value pairs in any order, a repeated option keeps its last value, and all
 * four are required. reader_arguments writes exactly the pairs parse_reader_args reads.
 * reader_user lets PKEXEC_UID, when present, override nothing: --uid must match it.
 */
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"
#include "helper/reader.h"

namespace tsn {
namespace {

// A leading '+' is allowed; the value must fit 32 bits, so 4294967295 is accepted and 4294967296
// refused.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::optional<std::uint64_t> n = parse_decimal(text);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int32_t> parse_pid(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::optional<std::uint64_t> n = parse_decimal(text);
  // A negative value may reach one more, so "-2147483648" parses while "2147483648" is refused.
  const std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + negative;
  if (!n || *n > limit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*n)
                                            : static_cast<std::int64_t>(*n));
}

}  // namespace

TextResult<ReaderArgs> parse_reader_args(std::span<const std::string> args) {
  using R = TextResult<ReaderArgs>;
  std::optional<std::string> device, socket;
  std::optional<std::uint32_t> uid;
  std::optional<std::int32_t> parent_pid;
  // Steps by two because each name is followed by its value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // The value is taken before the name is looked at, so a lone unknown option also lacks one.
    if (i + 1 >= args.size()) return R::failure(fmt::format("{} needs a value", name));
    const std::string& value = args[i + 1];
    if (name == "--device") {
      device = value;
    } else if (name == "--socket") {
      socket = value;
    } else if (name == "--uid") {
      // A later invalid --uid resets uid to none, so it ends as "--uid is required" rather than
      // keeping an earlier valid value.
      uid = parse_uid(value);
    } else if (name == "--parent-pid") {
      parent_pid = parse_pid(value);
    } else {
      return R::failure(fmt::format("unknown argument {}", name));
    }
  }
  // Checked in this order, so the first missing option is the one reported.
  if (!device) return R::failure("--device is required");
  if (!socket) return R::failure("--socket is required");
  if (!uid) return R::failure("--uid is required");
  if (!parent_pid) return R::failure("--parent-pid is required");
  return ReaderArgs{*device, *socket, *uid, *parent_pid};
}

TextResult<uid_t> reader_user(const ReaderArgs& args, std::optional<std::string_view> pkexec_uid) {
  using R = TextResult<uid_t>;
  // With no PKEXEC_UID, the command line alone decides the user.
  if (!pkexec_uid) return args.uid;
  const std::optional<std::uint32_t> asked_by = parse_uid(*pkexec_uid);
  if (!asked_by) return R::failure("PKEXEC_UID is not a user id");
  if (*asked_by != args.uid) {
    return R::failure(
        fmt::format("--uid {} is not the user who asked for the helper ({})", args.uid, *asked_by));
  }
  return *asked_by;
}

std::vector<std::string> reader_arguments(const ReaderArgs& args) {
  return {"--device",     args.device,
          "--socket",     args.socket,
          "--uid",        std::to_string(args.uid),
          "--parent-pid", std::to_string(args.parent_pid)};
}

}  // namespace tsn
