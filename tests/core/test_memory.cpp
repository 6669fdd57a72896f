/*
 * Pins down how a memory budget is chosen, how available memory is read from text, and how stages
 * are held to the budget. Resolution runs from an explicit size through the environment variables
 * and detected memory to a 2 GiB fallback, and each result carries its source for the audit line.
 * Most tests pass in a map-backed file reader, so the same parsing and detection code runs on
 * fixed text instead of the host's /proc and cgroup files. Tests that resolve without an explicit
 * size also fix the three budget variables first, since a value inherited from the shell would win
 * over detection.
 */
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quelix/core/error.hpp"
#include "quelix/core/memory.hpp"
#include "env_guard.hpp"

namespace core = quelix::core;
using core::BudgetSource;

namespace {

// The value that saturating conversions and products settle on instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

using quelix_test::EnvGuard;

// The three budget variables, set for one scope (nullptr: unset).
struct BudgetEnv {
  BudgetEnv(const char* mem, const char* ooc, const char* eri3)
      : mem_("QUELIX_MEM_BUDGET_GB", mem),
        ooc_("QUELIX_OOC_BUDGET_GB", ooc),
        eri3_("QUELIX_ERI3_BUDGET_GB", eri3) {}
  EnvGuard mem_, ooc_, eri3_;
};

// A fake file system: path -> text; everything else is unreadable.
core::FileReader fake(std::map<std::string, std::string> files) {
  // The lambda owns the map, so the reader stays valid after the argument is gone. The captured
  // map is const inside the call, which is why lookup uses find and not operator[].
  return [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    // An unreadable file is nullopt, which stays distinct from a readable file with empty text.
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

const core::FileReader kNoFiles = fake({});

}  // namespace

// A requested size of 0 counts as no request, so it ends at the same fallback as nullopt once the
// environment and the files give nothing.
TEST(MemoryBudget, ExplicitZeroWithNothingElseFallsBack) {
  BudgetEnv env(nullptr, nullptr, nullptr);
  core::BudgetResolution r = core::resolve_budget(0, kNoFiles);
  EXPECT_EQ(r.bytes, 2147483648u);
  EXPECT_EQ(r.source, BudgetSource::Fallback);
  EXPECT_EQ(r.audit_line(), "memory budget: 2.00 GiB  [source: fallback (2 GiB)]");
  r = core::resolve_budget(std::nullopt, kNoFiles);
  EXPECT_EQ(r.source, BudgetSource::Fallback);
}

TEST(MemoryBudget, ExplicitWins) {
  BudgetEnv env("1", "1", "1");
  core::BudgetResolution r = core::resolve_budget(3 * kGiB, kNoFiles);
  EXPECT_EQ(r.bytes, 3 * kGiB);
  EXPECT_EQ(r.source, BudgetSource::Explicit);
  EXPECT_EQ(r.audit_line(), "memory budget: 3.00 GiB  [source: explicit (config/TOML/kwarg)]");
  // No reader is passed here; the explicit size comes back unchanged.
  EXPECT_EQ(core::resolve_budget_bytes(12345), 12345u);
}

// QUELIX_MEM_BUDGET_GB decides alone when it is usable, even if the others are set. Otherwise the
// smaller of the other two wins, and a tie is credited to the OOC variable: 4 and 3 give 3 GiB
// from ERI3, 4 and 4 give 4 GiB from OOC. Negative, zero, NaN, infinite or unparsable text is
// passed over as if unset. So is 1e-12, because 1e-12 x 2^30 is about 0.001 bytes and truncates to
// 0, while the finite 1e30 saturates.
TEST(MemoryBudget, EnvironmentTable) {
  struct Case {
    const char* mem;
    const char* ooc;
    const char* eri3;
    std::uint64_t bytes;
    BudgetSource source;
  };
  const Case cases[] = {
      {"0.5", "4", "3", 536870912, BudgetSource::MemBudgetEnv},
      {" 2 ", nullptr, nullptr, 2 * kGiB, BudgetSource::MemBudgetEnv},
      {nullptr, "4", "4", 4 * kGiB, BudgetSource::OocBudgetEnv},
      {nullptr, "4", "3", 3 * kGiB, BudgetSource::Eri3BudgetEnv},
      {nullptr, "3", "4", 3 * kGiB, BudgetSource::OocBudgetEnv},
      {nullptr, nullptr, "5", 5 * kGiB, BudgetSource::Eri3BudgetEnv},
      {"-2", "1", nullptr, kGiB, BudgetSource::OocBudgetEnv},
      {"0", "1", nullptr, kGiB, BudgetSource::OocBudgetEnv},
      {"nan", "1", nullptr, kGiB, BudgetSource::OocBudgetEnv},
      {"lots", "1", nullptr, kGiB, BudgetSource::OocBudgetEnv},
      {"1e-12", "1", nullptr, kGiB, BudgetSource::OocBudgetEnv},
      {"inf", "1", nullptr, kGiB, BudgetSource::OocBudgetEnv},  // refused, as budget_gb = inf
      {"1e30", nullptr, nullptr, kMax, BudgetSource::MemBudgetEnv},
      {"-2", "x", "0", 2147483648u, BudgetSource::Fallback},
  };
  for (const Case& c : cases) {
    // Built inside the loop so that each row sets all three variables afresh, with nullptr
    // clearing what an earlier row may have set.
    BudgetEnv env(c.mem, c.ooc, c.eri3);
    core::BudgetResolution r = core::resolve_budget(std::nullopt, kNoFiles);
    EXPECT_EQ(r.bytes, c.bytes) << (c.mem ? c.mem : "-") << " " << (c.ooc ? c.ooc : "-");
    EXPECT_EQ(r.source, c.source) << (c.mem ? c.mem : "-") << " " << (c.ooc ? c.ooc : "-");
  }
  BudgetEnv env("0.5", nullptr, nullptr);
  EXPECT_EQ(core::resolve_budget(std::nullopt, kNoFiles).audit_line(),
            "memory budget: 0.50 GiB  [source: QUELIX_MEM_BUDGET_GB]");
}

TEST(MemoryBudget, Parsers) {
  EXPECT_EQ(core::parse_meminfo_available("MemTotal: 10 kB\nMemAvailable:    2048 kB\n"), 2097152u);
  EXPECT_EQ(core::parse_meminfo_available("MemAvailable: +1 kB\r\n"), 1024u);
  // 18014398509481984 is 2^54, and times 1024 that is 2^64, one past the largest value, so it
  // saturates. The next case, one kB less, still fits exactly.
  EXPECT_EQ(core::parse_meminfo_available("MemAvailable: 18014398509481984 kB\n"), kMax);
  EXPECT_EQ(core::parse_meminfo_available("MemAvailable: 18014398509481983 kB\n"),
            18014398509481983ULL * 1024);
  // The first MemAvailable line decides: when its number is bad, a later good line is not tried.
  EXPECT_EQ(core::parse_meminfo_available("MemAvailable: x kB\nMemAvailable: 5 kB\n"),
            std::nullopt);
  EXPECT_EQ(core::parse_meminfo_available("MemAvailable:\n"), std::nullopt);
  EXPECT_EQ(core::parse_meminfo_available("MemFree: 5 kB\n"), std::nullopt);
  EXPECT_EQ(core::parse_vm_rss_bytes("Name:\tx\nVmRSS:\t   4096 kB\n"), 4194304u);
  EXPECT_EQ(core::parse_vm_rss_bytes("VmHWM: 1 kB\n"), std::nullopt);
  // "max", empty text, zero and negative numbers all mean no limit, so none of them can turn into
  // a budget of 0.
  EXPECT_EQ(core::parse_cgroup_v2_max("max\n"), std::nullopt);
  EXPECT_EQ(core::parse_cgroup_v2_max(""), std::nullopt);
  EXPECT_EQ(core::parse_cgroup_v2_max("0\n"), std::nullopt);
  EXPECT_EQ(core::parse_cgroup_v2_max("-5"), std::nullopt);
  EXPECT_EQ(core::parse_cgroup_v2_max(" 536870912\n"), 536870912u);
  EXPECT_EQ(core::parse_cgroup_v2_max("+512"), 512u);
}

// The result is the smaller of MemAvailable and the cgroup limit: 1 kB against a limit of 512
// gives 512. Either one is enough alone, and with neither the result is nullopt.
TEST(MemoryBudget, DetectionOnFakeFiles) {
  BudgetEnv env(nullptr, nullptr, nullptr);
  const std::string meminfo_1k = "MemTotal:  100 kB\nMemAvailable:       1 kB\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> available;
  };
  // The first two rows are used again by index after the loop, so they must stay in front.
  const Case cases[] = {
      {"meminfo only", {{"/proc/meminfo", meminfo_1k}}, 1024},
      {"v2 limit tighter",
       {{"/proc/meminfo", meminfo_1k},
        {"/proc/self/cgroup", "0::/user.slice/app.scope/\n"},
        {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "512\n"}},
       512},
      // The tightest level below the root wins; the root file is not read.
      {"v2 ancestors",
       {{"/proc/self/cgroup", "0::/a/b/c\n"},
        {"/sys/fs/cgroup/memory.max", "100\n"},
        {"/sys/fs/cgroup/a/b/c/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "3000\n"},
        {"/sys/fs/cgroup/a/memory.max", "2000\n"}},
       2000},
      {"v2 root group",
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/memory.max", "4096\n"}},
       4096},
      // "max" at every level: v1 is consulted next.
      {"v2 max everywhere, v1 limit",
       {{"/proc/self/cgroup", "4:memory:/grp\n0::/x\n"},
        {"/sys/fs/cgroup/x/memory.max", "max\n"},
        {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "700\n"}},
       700},
      {"v1 unlimited value is no limit",
       {{"/proc/self/cgroup", "4:cpu,memory:/grp\n"},
        {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/proc/meminfo", meminfo_1k}},
       1024},
      {"v1 2^60 is no limit",
       {{"/proc/self/cgroup", "4:memory:/grp\n"},
        {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "1152921504606846976"}},
       std::nullopt},
      {"v1 just below 2^60",
       {{"/proc/self/cgroup", "4:memory:/grp\n"},
        {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "1152921504606846975"}},
       1152921504606846975ULL},
      {"v1 falls back to the hierarchy root",
       {{"/proc/self/cgroup", "3:cpuset:/\n5:memory:/grp\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "+800\n"}},
       800},
      {"v1 controller must match exactly",
       {{"/proc/self/cgroup", "5:memoryx:/grp\n"},
        {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "800\n"}},
       std::nullopt},
      {"v1 short line ends the search",
       {{"/proc/self/cgroup", "garbage\n5:memory:/grp\n"},
        {"/sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "800\n"}},
       std::nullopt},
      {"nothing readable", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const core::FileReader files = fake(c.files);
    EXPECT_EQ(core::detect_available_bytes(files), c.available) << c.what;
  }

  // Automatic budgets: 0.8 x available, truncated.
  core::BudgetResolution r = core::resolve_budget(std::nullopt, fake(cases[0].files));
  // 0.8 x 1024 = 819.2 is cut to 819; below, 0.8 x 512 = 409.6 is cut to 409.
  EXPECT_EQ(r.bytes, 819u);
  EXPECT_EQ(r.source, BudgetSource::Auto);
  r = core::resolve_budget(std::nullopt, fake(cases[1].files));
  EXPECT_EQ(r.bytes, 409u);
  EXPECT_EQ(r.source, BudgetSource::Auto);
  EXPECT_EQ(r.audit_line(), "memory budget: 0.00 GiB  [source: auto (0.8 \u00d7 available RAM)]");
  // A product that truncates to zero falls back.
  r = core::resolve_budget(
      std::nullopt, fake({{"/proc/self/cgroup", "0::/g\n"}, {"/sys/fs/cgroup/g/memory.max", "1"}}));
  // A limit of 1 byte gives 0.8, which truncates to 0, and a zero budget is not handed out.
  EXPECT_EQ(r.source, BudgetSource::Fallback);
  EXPECT_EQ(r.bytes, 2147483648u);
}

TEST(MemoryBudget, CheckAllocRefusesWithRemedy) {
  // A request equal to the budget passes; only a larger one is refused.
  EXPECT_NO_THROW(core::check_alloc("x", 100, 100));
  try {
    // The message counts in decimal GB (10^9 bytes), unlike the audit line, which uses GiB.
    core::check_alloc("RI-MP2 (ia|P) tensor", 3'500'000'000ULL, 2'000'000'000ULL);
    FAIL() << "no refusal";
  } catch (const quelix::QuelixError& e) {
    EXPECT_EQ(e.kind(), quelix::ErrorKind::General);
    EXPECT_EQ(e.message(),
              "RI-MP2 (ia|P) tensor requires 3.50 GB; budget is 2.00 GB \u2014 raise [memory] "
              "budget_gb / QUELIX_MEM_BUDGET_GB or shrink the system");
  }
}

TEST(MemoryBudget, RssWarningAndAvailableNow) {
  // 2000000 kB is taken as units of 1024 bytes, giving 2,048,000,000 bytes.
  const core::FileReader files = fake({{"/proc/self/status", "VmRSS:\t 2000000 kB\n"}});
  // Resident 2.048 GB against a 1 GB budget.
  testing::internal::CaptureStderr();
  // The threshold is 1.1 x 1.0e9 = 1.1e9 bytes, which 2.048e9 exceeds.
  core::warn_if_rss_over("rpa", 1'000'000'000ULL, 1.1, files);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quelix WARNING [rpa]: resident memory 2.05 GB exceeds 110% of the 1.00 GB budget "
            "(observability only \u2014 this stage already ran; if this recurs, raise [memory] "
            "budget_gb / QUELIX_MEM_BUDGET_GB or shrink the system)\n");
  // One capture spans both calls, so a line from either would fail the check. The first threshold
  // is 2.2e9, above the resident size; the second budget of 1 byte would warn if a size could be
  // read.
  testing::internal::CaptureStderr();
  core::warn_if_rss_over("rpa", 2'000'000'000ULL, 1.1, files);  // under 110 %
  core::warn_if_rss_over("rpa", 1, 1.1, kNoFiles);              // unreadable: silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Nine tenths of what the resident size leaves: (3.048e9 - 2.048e9) x 0.9 = 9.0e8. A budget
  // below the resident size gives 0 instead of wrapping, and an unreadable size counts as 0, so
  // 1000 gives 900.
  EXPECT_EQ(core::available_budget_now(3'048'000'000ULL, files), 900'000'000u);
  EXPECT_EQ(core::available_budget_now(1000, files), 0u);
  EXPECT_EQ(core::available_budget_now(1000, kNoFiles), 900u);
  // The real process has a readable resident size.
  EXPECT_TRUE(core::read_own_rss_bytes().has_value());
}

// The second argument selects a quarter, a half or the whole of the budget for 0, 1 and 2. The
// share is never below 1 in these cases: 3 / 4 truncates to 0 and is raised to 1, as is a budget
// of 0.
TEST(MemoryBudget, TransientShareAndSaturation) {
  EXPECT_EQ(core::transient_share(3, 0), 1u);
  EXPECT_EQ(core::transient_share(1000, 0), 250u);
  EXPECT_EQ(core::transient_share(1000, 1), 500u);
  EXPECT_EQ(core::transient_share(1000, 2), 1000u);
  EXPECT_EQ(core::transient_share(0, 2), 1u);
  // 2^40 x 2^40 = 2^80 does not fit in 64 bits, so the product is clamped.
  EXPECT_EQ(core::sat_mul(std::uint64_t{1} << 40, std::uint64_t{1} << 40), kMax);
  EXPECT_EQ(core::sat_add(kMax, 1), kMax);
  // A plain C++ cast of an out-of-range double or a NaN to an integer is undefined, so these
  // inputs need fixed results: the maximum when too large, 0 for negatives and NaN.
  EXPECT_EQ(core::f64_to_u64_sat(1e30), kMax);
  EXPECT_EQ(core::f64_to_u64_sat(-1.0), 0u);
  EXPECT_EQ(core::f64_to_u64_sat(std::nan("")), 0u);
}
