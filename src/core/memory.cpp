/*
 * Settles how many bytes the program may use and measures requests and resident memory against
 * that figure. A budget comes from an explicit value, else from environment variables, else from
 * 0.8 of the detected memory, else from a fixed fallback. Detection works on the text of cgroup
 * and /proc files obtained through a FileReader, so the same logic runs on the real system or on a
 * reader the caller supplies. Integer sums and products saturate, so an oversized request does not
 * wrap round to a small one.
 */
#include "quelix/core/memory.hpp"
#include "quelix/core/memory_budget.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "quelix/core/config.hpp"
#include "quelix/core/error.hpp"
#include "quelix/core/format.hpp"
#include "quelix/core/front.hpp"
#include "quelix/core/log.hpp"
#include "quelix/core/parse.hpp"

namespace quelix::core {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFallbackBytes = 2147483648ULL;  // 2 GiB
// 2^64 as a double. kMax has no exact double and would round up to this same value, so range tests
// compare against it with >=.
constexpr double kTwoPow64 = 18446744073709551616.0;

// The first white-space-separated field of `text`, or the empty text.
std::string_view first_field(std::string_view text) {
  const std::vector<std::string_view> fields = split_whitespace(text);
  return fields.empty() ? std::string_view() : fields.front();
}

// The kB value of the first line of `text` starting with `key`, in bytes.
std::optional<std::uint64_t> parse_kb_line(std::string_view text, std::string_view key,
                                           std::size_t min_length) {
  for (std::string_view line : split_lines(text)) {
    // Both callers pass the key's own length as min_length, so a line cut off inside the key is
    // skipped.
    if (line.size() < min_length || line.substr(0, key.size()) != key) continue;
    // Only the number after the key is read and the unit is taken to be kB: "VmRSS:  2048 kB"
    // gives 2048 * 1024 = 2097152 bytes.
    Outcome<std::uint64_t> kb = parse_u64(first_field(line.substr(key.size())));
    // The first matching line decides; a bad number there ends the search.
    if (!kb) return std::nullopt;
    // 2^54 kB times 1024 is 2^64, one more than fits, so anything from there on saturates.
    if (kb.value() >= (1ULL << 54)) return kMax;
    return kb.value() * 1024;
  }
  return std::nullopt;
}

// An absent value sets no bound: the other one wins, and the result is empty only when both are.
std::optional<std::uint64_t> min_opt(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (a && b) return *a < *b ? *a : *b;
  return a ? a : b;
}

std::optional<std::uint64_t> cgroup_v2_limit(const FileReader& files) {
  std::optional<std::string> cgroup = files("/proc/self/cgroup");
  if (!cgroup) return std::nullopt;
  std::optional<std::string> path;
  for (std::string_view line : split_lines(*cgroup)) {
    // The unified (v2) hierarchy is the entry with ID 0 and no controller names, hence the fixed
    // prefix.
    if (line.substr(0, 3) == "0::") {
      path = std::string(trim(line.substr(3)));
      break;
    }
  }
  // Trailing slashes are stripped next, so the root path "/" becomes empty and the file names
  // built below contain no double slash.
  if (!path) return std::nullopt;
  while (!path->empty() && path->back() == '/') path->pop_back();
  std::optional<std::uint64_t> limit;
  // A limit on any ancestor also binds this process, so the walk goes upwards and keeps the
  // smallest. For "/a/b" it reads the files of /a/b and then /a; the top-level file is read only
  // when the path itself is empty.
  for (;;) {
    if (std::optional<std::string> text = files("/sys/fs/cgroup" + *path + "/memory.max")) {
      limit = min_opt(limit, parse_cgroup_v2_max(*text));
    }
    const std::size_t slash = path->rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    path->resize(slash);
  }
  return limit;
}

// A v1 limit file counts only for 1 <= value < 2^60; larger values mean "unlimited".
std::optional<std::uint64_t> v1_limit_file(const FileReader& files, const std::string& path) {
  std::optional<std::string> text = files(path);
  if (!text) return std::nullopt;
  Outcome<std::uint64_t> v = parse_u64(trim(*text));
  if (!v || v.value() < 1 || v.value() >= (1ULL << 60)) return std::nullopt;
  return v.value();
}

std::optional<std::uint64_t> cgroup_v1_limit(const FileReader& files) {
  std::optional<std::string> path;
  if (std::optional<std::string> cgroup = files("/proc/self/cgroup")) {
    for (std::string_view line : split_lines(*cgroup)) {
      // A line has the form "4:cpu,memory:/path". The first two colons delimit the controller
      // list, and later colons belong to the path. A line without two colons ends the search,
      // leaving just the top-level file.
      const std::size_t c1 = line.find(':');
      if (c1 == std::string_view::npos) break;
      const std::size_t c2 = line.find(':', c1 + 1);
      if (c2 == std::string_view::npos) break;
      std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
      bool memory = false;
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = controllers.find(',', start);
        std::string_view name = controllers.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Whole names are compared, so a controller whose name merely contains "memory" does not
        // match.
        if (name == "memory") memory = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (memory) {
        path = std::string(trim(line.substr(c2 + 1)));
        break;
      }
    }
  }
  if (path) {
    // When the process's own group has no usable limit, the top-level file is tried instead.
    if (auto v = v1_limit_file(files, "/sys/fs/cgroup/memory" + *path + "/memory.limit_in_bytes")) {
      return v;
    }
  }
  return v1_limit_file(files, "/sys/fs/cgroup/memory/memory.limit_in_bytes");
}

FileReader system_files() {
  return &read_system_file;
}

}  // namespace

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t f64_to_u64_sat(double x) noexcept {
  // Converting a NaN, negative or too large double to an unsigned integer is undefined behaviour,
  // so these cases are settled before the cast. The test also sends zero and negative infinity to
  // 0.
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= kTwoPow64) return kMax;
  return static_cast<std::uint64_t>(x);
}

const char* budget_source_label(BudgetSource source) noexcept {
  switch (source) {
    case BudgetSource::Explicit:
      return "explicit (config/TOML/kwarg)";
    case BudgetSource::MemBudgetEnv:
      return "QUELIX_MEM_BUDGET_GB";
    case BudgetSource::OocBudgetEnv:
      return "QUELIX_OOC_BUDGET_GB (legacy)";
    case BudgetSource::Eri3BudgetEnv:
      return "QUELIX_ERI3_BUDGET_GB (legacy)";
    case BudgetSource::Auto:
      return "auto (0.8 \u00d7 available RAM)";
    case BudgetSource::Fallback:
      return "fallback (2 GiB)";
  }
  return "";
}

std::string BudgetResolution::audit_line() const {
  return fmt::format("memory budget: {} GiB  [source: {}]",
                     fixed(static_cast<double>(bytes) / 1073741824.0, 2),
                     budget_source_label(source));
}

// Copies the stream to its end without asking for a size first, since /proc files report a size of
// 0. An empty file gives an empty string, not an absent result.
std::optional<std::string> read_system_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

MemoryBudget MemoryBudget::from_gib(std::optional<double> gib) noexcept {
  // The negated comparison also catches NaN, for which every ordering test is false.
  if (!gib || !(*gib > 0.0)) return {};  // absent, zero, negative or NaN
  const double bytes = *gib * kBytesPerGiB;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (bytes >= kTwoPow64) return {kMax};
  return {static_cast<std::uint64_t>(bytes)};
}

// Returns a value only for a usable setting. An unset variable is silently absent, while a
// rejected one is reported and then treated as absent, so resolve_budget moves on to its next
// source.
std::optional<std::uint64_t> env_gib_bytes(std::string_view name) {
  std::optional<std::string> text = env_lookup(name);
  if (!text) return std::nullopt;
  Outcome<double> gib = parse_f64(trim(*text));
  std::string problem;
  if (!gib) {
    problem = gib.error();
  } else if (!(gib.value() > 0.0)) {
    problem = "must be > 0";
  } else if (std::isinf(gib.value())) {
    // One rule with [memory] budget_gb, which refuses inf: an infinite budget is no
    // budget, and saturating it to 2^64 bytes would turn every memory check off.
    problem = "must be finite";
  } else if (const MemoryBudget b = MemoryBudget::from_gib(gib.value()); !b.automatic()) {
    return b.bytes;
  } else {
    // Reached by positive values worth less than one byte: 1e-10 GiB is about 0.1 bytes and
    // truncates to 0.
    problem = "rounds to 0 bytes";
  }
  detail::report_rejected(name, problem, "automatic");
  return std::nullopt;
}

std::optional<std::uint64_t> parse_cgroup_v2_max(std::string_view memory_max_text) {
  std::string_view t = trim(memory_max_text);
  // "max" is the kernel's word for no limit. Text that does not parse and a limit of 0 are
  // likewise treated as no limit.
  if (t.empty() || t == "max") return std::nullopt;
  Outcome<std::uint64_t> v = parse_u64(t);
  if (!v || v.value() == 0) return std::nullopt;
  return v.value();
}

std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo_text) {
  return parse_kb_line(meminfo_text, "MemAvailable:", 13);
}

std::optional<std::uint64_t> parse_vm_rss_bytes(std::string_view status_text) {
  return parse_kb_line(status_text, "VmRSS:", 6);
}

std::optional<std::uint64_t> detect_available_bytes(const FileReader& files) {
  std::optional<std::uint64_t> limit = cgroup_v2_limit(files);
  // The v1 files are consulted only if v2 gave no limit.
  if (!limit) limit = cgroup_v1_limit(files);
  std::optional<std::uint64_t> available;
  if (std::optional<std::string> meminfo = files("/proc/meminfo")) {
    available = parse_meminfo_available(*meminfo);
  }
  // The tighter figure counts: with a limit of 8 GiB and 5 GiB available, the result is 5 GiB.
  return min_opt(limit, available);
}

std::optional<std::uint64_t> detect_available_bytes() {
  return detect_available_bytes(system_files());
}

std::optional<std::uint64_t> read_own_rss_bytes(const FileReader& files) {
  std::optional<std::string> status = files("/proc/self/status");
  if (!status) return std::nullopt;
  return parse_vm_rss_bytes(*status);
}

std::optional<std::uint64_t> read_own_rss_bytes() {
  return read_own_rss_bytes(system_files());
}

// Tries the sources in a fixed order and returns the first usable one together with its origin,
// which audit_line prints.
BudgetResolution resolve_budget(std::optional<std::uint64_t> explicit_bytes,
                                const FileReader& files) {
  // An explicit 0 means "not set" and falls through to the environment.
  if (explicit_bytes && *explicit_bytes != 0) return {*explicit_bytes, BudgetSource::Explicit};
  // Returning here leaves the two legacy variables unread, so a bad value in them is not reported
  // when this one is usable.
  if (auto b = env_gib_bytes("QUELIX_MEM_BUDGET_GB")) return {*b, BudgetSource::MemBudgetEnv};
  const std::optional<std::uint64_t> ooc = env_gib_bytes("QUELIX_OOC_BUDGET_GB");
  const std::optional<std::uint64_t> eri3 = env_gib_bytes("QUELIX_ERI3_BUDGET_GB");
  if (ooc && eri3) {
    // With both legacy variables set the smaller wins, so neither limit is exceeded; on a tie the
    // OOC variable is named as the source.
    return *eri3 < *ooc ? BudgetResolution{*eri3, BudgetSource::Eri3BudgetEnv}
                        : BudgetResolution{*ooc, BudgetSource::OocBudgetEnv};
  }
  if (ooc) return {*ooc, BudgetSource::OocBudgetEnv};
  if (eri3) return {*eri3, BudgetSource::Eri3BudgetEnv};
  if (std::optional<std::uint64_t> available = detect_available_bytes(files)) {
    const std::uint64_t b = f64_to_u64_sat(0.8 * static_cast<double>(*available));
    // A single available byte gives 0.8, truncated to 0. A budget of 0 is not returned; the
    // fallback takes over.
    if (b != 0) return {b, BudgetSource::Auto};
  }
  return {kFallbackBytes, BudgetSource::Fallback};
}

BudgetResolution resolve_budget(std::optional<std::uint64_t> explicit_bytes) {
  return resolve_budget(explicit_bytes, system_files());
}

std::uint64_t resolve_budget_bytes(std::optional<std::uint64_t> explicit_bytes) {
  return resolve_budget(explicit_bytes).bytes;
}

std::uint64_t available_budget_now(std::uint64_t budget_bytes, const FileReader& files) {
  double left = static_cast<double>(budget_bytes);
  // If the resident size cannot be read, the whole budget counts as left.
  if (std::optional<std::uint64_t> rss = read_own_rss_bytes(files)) {
    // Compared before subtracting, because the unsigned difference would wrap when usage already
    // exceeds the budget.
    left = *rss > budget_bytes ? 0.0 : static_cast<double>(budget_bytes - *rss);
  }
  // Keeps a tenth of the remainder back: a 10 GB budget with 4 GB resident leaves 6 GB, of which
  // 5.4 GB is reported.
  return f64_to_u64_sat(left * 0.9);
}

std::uint64_t available_budget_now(std::uint64_t budget_bytes) {
  return available_budget_now(budget_bytes, system_files());
}

std::string refusal_size(std::uint64_t bytes) {
  const std::string gb = fixed(static_cast<double>(bytes) / 1e9, 2) + " GB";
  // Smaller sizes would print as "0.00 GB", so a second unit is added: 4,000,000 bytes reads "0.00
  // GB (3.81 MiB)" and 500 bytes reads "0.00 GB (500 bytes)".
  if (bytes >= 5'000'000) return gb;  // 0.005 GB and up show in the GB figure
  const double mib = static_cast<double>(bytes) / 1048576.0;
  if (mib >= 0.01) return gb + " (" + fixed(mib, 2) + " MiB)";
  return gb + " (" + std::to_string(bytes) + " bytes)";
}

void check_alloc(std::string_view what, std::uint64_t needed_bytes, std::uint64_t budget_bytes) {
  // A request exactly equal to the budget passes.
  if (needed_bytes <= budget_bytes) return;
  throw QuelixError::general(fmt::format("{} requires {}; budget is {} \u2014 raise {} or shrink "
                                         "the system",
                                         what, refusal_size(needed_bytes),
                                         refusal_size(budget_bytes), budget_setting()));
}

// Only writes a message and never throws for an excess. If the resident size is unknown it stays
// silent.
void warn_if_rss_over(std::string_view stage, std::uint64_t budget_bytes, double fraction,
                      const FileReader& files) {
  std::optional<std::uint64_t> rss = read_own_rss_bytes(files);
  if (!rss) return;
  const std::uint64_t threshold = f64_to_u64_sat(fraction * static_cast<double>(budget_bytes));
  if (*rss <= threshold) return;
  write_stderr(fmt::format(
      "quelix WARNING [{}]: resident memory {} GB exceeds {}% of the {} GB budget (observability "
      "only \u2014 this stage already ran; if this recurs, raise {} or shrink the system)\n",
      stage, fixed(static_cast<double>(*rss) / 1e9, 2), fixed(fraction * 100.0, 0),
      fixed(static_cast<double>(budget_bytes) / 1e9, 2), budget_setting()));
}

void warn_if_rss_over(std::string_view stage, std::uint64_t budget_bytes, double fraction) {
  warn_if_rss_over(stage, budget_bytes, fraction, system_files());
}

// Gives a quarter of the budget at level 0, half at level 1 and all of it from level 2 on: 1000
// bytes yield 250, 500 and 1000. The result is at least 1, even for a zero budget.
std::uint64_t transient_share(std::uint64_t budget_bytes, unsigned level) noexcept {
  // Levels of 2 and more are split off first, since 2 - level is unsigned and would wrap above 2.
  const unsigned shift = level >= 2 ? 0 : 2 - level;
  const std::uint64_t share = budget_bytes >> shift;
  return share == 0 ? 1 : share;
}

}  // namespace quelix::core
