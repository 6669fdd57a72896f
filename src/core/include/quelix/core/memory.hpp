#pragma once
// The process-wide byte budget for large allocations: its resolution (explicit
// value, environment, control-group and kernel limits, fallback), the check of a
// single allocation, the resident-size warning and the transient share.
//
// Inputs in GiB (2^30 bytes); everything inside is bytes (unsigned 64-bit, all
// products saturating); messages print "GB" of 10^9 bytes, the audit line GiB.
// Nothing is cached: every call reads the environment and the files afresh.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelix::core {

// Saturating u64 arithmetic: results stick at 2^64 - 1 instead of wrapping.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept;
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept;
// Truncating conversion of a double: NaN and negatives give 0, values from 2^64 on
// give 2^64 - 1.
std::uint64_t f64_to_u64_sat(double x) noexcept;

enum class BudgetSource : int {
  Explicit = 0,       // "explicit (config/TOML/kwarg)"
  MemBudgetEnv = 1,   // "QUELIX_MEM_BUDGET_GB"
  OocBudgetEnv = 2,   // "QUELIX_OOC_BUDGET_GB (legacy)"
  Eri3BudgetEnv = 3,  // "QUELIX_ERI3_BUDGET_GB (legacy)"
  Auto = 4,           // "auto (0.8 × available RAM)"
  Fallback = 5,       // "fallback (2 GiB)"
};

// The label the audit line prints for a source.
const char* budget_source_label(BudgetSource source) noexcept;

struct BudgetResolution {
  std::uint64_t bytes = 0;  // the budget
  BudgetSource source = BudgetSource::Fallback;

  // "memory budget: <GiB, 2 decimals> GiB  [source: <label>]"
  std::string audit_line() const;
};

// Reads a whole Linux file (/proc, /sys); nothing when it cannot be read. The
// resolution functions take one so that tests can feed them fake file texts.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The real file system.
std::optional<std::string> read_system_file(const std::string& path);

// The budget in bytes: explicit value (zero counts as absent), then
// QUELIX_MEM_BUDGET_GB, then the smaller of QUELIX_OOC_BUDGET_GB and
// QUELIX_ERI3_BUDGET_GB, then 0.8 x the detected available memory, then 2 GiB.
// Callers convert their own GiB value to bytes before passing it.
std::uint64_t resolve_budget_bytes(std::optional<std::uint64_t> explicit_bytes);
// The same resolution, also telling which source won.
BudgetResolution resolve_budget(std::optional<std::uint64_t> explicit_bytes);
BudgetResolution resolve_budget(std::optional<std::uint64_t> explicit_bytes,
                                const FileReader& files);

// A GiB-valued environment variable in bytes; nothing when absent, not UTF-8,
// unparsable, not > 0, or truncating to 0 bytes. Infinity gives 2^64 - 1.
std::optional<std::uint64_t> env_gib_bytes(std::string_view name);

// The memory the process may use: the tighter of the control-group limit (v2, else
// v1) and MemAvailable of /proc/meminfo; either alone; nothing when neither is found.
std::optional<std::uint64_t> detect_available_bytes();
std::optional<std::uint64_t> detect_available_bytes(const FileReader& files);

// Resident set size of this process from /proc/self/status.
std::optional<std::uint64_t> read_own_rss_bytes();
std::optional<std::uint64_t> read_own_rss_bytes(const FileReader& files);

// Parsers of the three file texts; each gives a byte count or nothing.
std::optional<std::uint64_t> parse_vm_rss_bytes(std::string_view status_text);
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo_text);
std::optional<std::uint64_t> parse_cgroup_v2_max(std::string_view memory_max_text);

// What is left of the budget now, less a 10 % margin.
std::uint64_t available_budget_now(std::uint64_t budget_bytes);
std::uint64_t available_budget_now(std::uint64_t budget_bytes, const FileReader& files);

// A size in a refusal: "{:.2} GB", and when that rounds to 0.00 the size beside it in
// MiB ("0.00 GB (1.25 MiB)") or, below 0.01 MiB, in bytes ("0.00 GB (6559 bytes)"), so
// that the need and the budget of a small plan can be compared.
std::string refusal_size(std::uint64_t bytes);

// Refuses a single allocation of `needed_bytes` larger than the budget with a
// General error naming `what` and the remedy.
void check_alloc(std::string_view what, std::uint64_t needed_bytes, std::uint64_t budget_bytes);

// Writes the "quelix WARNING [<stage>]: resident memory ..." line when the resident
// size exceeds fraction x budget; silent when the size cannot be read. Never fails.
void warn_if_rss_over(std::string_view stage, std::uint64_t budget_bytes, double fraction);
void warn_if_rss_over(std::string_view stage, std::uint64_t budget_bytes, double fraction,
                      const FileReader& files);

// Share of a budget for short-lived buffers: level 0 a quarter, 1 a half, 2 the
// whole; never below 1.
std::uint64_t transient_share(std::uint64_t budget_bytes, unsigned level) noexcept;

}  // namespace quelix::core
