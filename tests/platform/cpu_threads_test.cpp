/*
 * Checks how the number of usable threads is worked out, from made-up facts up to the real
 * affinity mask of the running thread. read_cpu_facts gathers the facts, cpu_thread_count reduces
 * them to a number, and usable_cpu_threads gives the result for the caller. The CPU quota is one
 * of these facts; its parser is fed plain text, and its search through the groups a CgroupTree, so
 * those results do not depend on the machine's own limits.
 */
#include "platform/cpu_threads.h"

#include <sched.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace murmlet::platform {
namespace {

namespace fs = std::filesystem;

TEST(CpuThreads, OneThreadPerCoreTheProcessMayUse) {
  struct Case {
    const char* name;
    CpuFacts facts;
    std::optional<std::uint32_t> threads;
  };
  // The count starts from the mask or, if that is missing or 0, from the online processors; with
  // neither there is no answer, whatever else is known. Known physical cores and the quota can
  // then lower it but never raise it. The quota is rounded down, so 16 processors with 2.5 give 2,
  // and the floor of 1 turns 0.25 into 1 instead of 0.
  const Case cases[] = {
      {"a mask of 3 of 16 cores", {.affinity_cpus = 3, .online_cpus = 16, .physical_cores = 16}, 3},
      {"the whole machine", {.affinity_cpus = 16, .online_cpus = 16, .physical_cores = 16}, 16},
      {"a mask wider than the physical cores (hyperthreads)",
       {.affinity_cpus = 16, .online_cpus = 16, .physical_cores = 8},
       8},
      {"a quota of 2.5 CPUs keeps whole processors",
       {.affinity_cpus = 16, .online_cpus = 16, .physical_cores = 16, .quota_cpus = 2.5},
       2},
      {"a quota wider than the mask",
       {.affinity_cpus = 4, .online_cpus = 16, .physical_cores = 16, .quota_cpus = 8.0},
       4},
      {"a quota below one CPU still runs one thread",
       {.affinity_cpus = 16, .online_cpus = 16, .physical_cores = 16, .quota_cpus = 0.25},
       1},
      {"an unreadable mask falls back to the reported count", {.online_cpus = 12, .physical_cores = 12}, 12},
      {"an unreadable mask, the reported count above the physical cores", {.online_cpus = 12, .physical_cores = 6}, 6},
      {"an empty mask counts as unreadable", {.affinity_cpus = 0, .online_cpus = 4}, 4},
      {"unknown physical cores leave the mask", {.affinity_cpus = 6, .online_cpus = 16}, 6},
      {"zero physical cores are unknown ones", {.affinity_cpus = 6, .online_cpus = 16, .physical_cores = 0}, 6},
      {"a mask, no count, a quota", {.affinity_cpus = 8, .quota_cpus = 3.0}, 3},
      {"nothing known", {.physical_cores = 8, .quota_cpus = 2.0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_thread_count(c.facts), c.threads) << c.name;
}

TEST(CpuThreads, ReadsCpuMaxOfCgroupV2) {
  struct Case {
    const char* text;
    std::optional<double> cpus;
  };
  // The text is a quota and a period, and the result their quotient: 250000 / 100000 = 2.5. The
  // word max, a missing part, a word in place of a number, and a quota or period that is not above
  // zero all mean no limit. The quotients here are exact in binary, so comparing doubles for
  // equality works.
  const Case cases[] = {
      {"250000 100000\n", 2.5},        {"100000 100000", 1.0},       {"50000 100000\n", 0.5},
      {"max 100000\n", std::nullopt},  {"max\n", std::nullopt},      {"0 100000\n", std::nullopt},
      {"-1 100000\n", std::nullopt},   {"250000 0\n", std::nullopt}, {"250000\n", std::nullopt},
      {"lots 100000\n", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cgroup_cpu_max(c.text), c.cpus) << c.text;
}

// A mount table and a process's groups written into a temporary folder, with the hierarchies
// mounted inside it.
struct CgroupTree {
  testing::TempDir folder;
  // Lines in the format of /proc/self/mountinfo, added to by the mount calls.
  std::string mounts;
  // Lines in the format of /proc/self/cgroup: number, controllers, path. Version 2 has number 0
  // and no controllers.
  std::string groups;

  // `root` is the part of the hierarchy that the mount shows, `place` the folder where it appears
  // inside the temporary one.
  void mount_v2(const std::string& root, const std::string& place) {
    mounts += "30 25 0:26 " + root + " " + (folder / place).string() + " rw,nosuid,nodev - cgroup2 cgroup2 rw\n";
  }
  // Version 1 names its controllers in the last field. The optional field shared:9 shifts the
  // later ones, so a reader has to look for the lone dash and cannot count columns.
  void mount_v1(const std::string& root, const std::string& place, const std::string& controllers) {
    mounts += "33 25 0:29 " + root + " " + (folder / place).string() + " rw,relatime shared:9 - cgroup cgroup rw," +
              controllers + "\n";
  }
  void set(const std::string& file, const std::string& text) { testing::write_file(folder / file, text); }
  // Both files are written afresh on each call, so a test can change a limit and ask again. The
  // table opens with an ordinary disk mount that the reader has to pass over.
  std::optional<double> quota() {
    testing::write_file(folder / "mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" + mounts);
    testing::write_file(folder / "cgroup", groups);
    return read_cgroup_cpu_quota({.process_cgroups = folder / "cgroup", .mount_table = folder / "mountinfo"});
  }
};

TEST(CpuThreads, TakesTheTightestQuotaOnTheWayUpTheProcessesGroups) {
  {
    CgroupTree v2;
    v2.mount_v2("/", "unified");
    v2.groups = "0::/user.slice/app.scope\n";
    v2.set("unified/cpu.max", "max 100000\n");
    v2.set("unified/user.slice/cpu.max", "300000 100000\n");
    v2.set("unified/user.slice/app.scope/cpu.max", "max 100000\n");
    EXPECT_EQ(v2.quota(), 3.0) << "a parent's limit binds the group below it";
    v2.set("unified/user.slice/app.scope/cpu.max", "150000 100000\n");
    EXPECT_EQ(v2.quota(), 1.5);
  }
  {
    // The name cpuset begins with cpu but is another controller. The limit comes from the group on
    // the cpu,cpuacct line: 250000 / 100000 = 2.5, while the -1 at the root adds none.
    CgroupTree v1;
    v1.mount_v1("/", "cpu,cpuacct", "cpu,cpuacct");
    v1.mount_v1("/", "cpuset", "cpuset");
    v1.groups = "5:cpuset:/\n4:cpu,cpuacct:/docker/abc\n0::/\n";
    v1.set("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    v1.set("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    v1.set("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
    v1.set("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(v1.quota(), 2.5);
    v1.set("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(v1.quota(), std::nullopt) << "-1 is no limit";
  }
  {
    // A container sees its own group as the root of the mount, which may also hold a space.
    CgroupTree container;
    // The mount's root equals the group's path, so nothing is left to descend and the files lie
    // directly in the mount folder. A space would split the fields of the table, so it is written
    // there as octal 040.
    container.mount_v1("/docker/abc", "cpu\\040controller", "cpu");
    container.groups = "4:cpu:/docker/abc\n";
    container.set("cpu controller/cpu.cfs_quota_us", "400000\n");
    container.set("cpu controller/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(container.quota(), 4.0);
  }
  {
    // Both hierarchies at once: the tighter one holds.
    CgroupTree hybrid;
    // Version 1 allows 600000 / 100000 = 6 and version 2 allows 2, so the result is 2.
    hybrid.mount_v1("/", "cpu", "cpu");
    hybrid.mount_v2("/", "unified");
    hybrid.groups = "1:cpu:/\n0::/session\n";
    hybrid.set("cpu/cpu.cfs_quota_us", "600000\n");
    hybrid.set("cpu/cpu.cfs_period_us", "100000\n");
    hybrid.set("unified/session/cpu.max", "200000 100000\n");
    EXPECT_EQ(hybrid.quota(), 2.0);
  }
  {
    // No cpu controller, no files, no mount: no quota.
    CgroupTree none;
    // The quota files under memory would give 1.0 if they were read, but that mount does not carry
    // the cpu controller. The version 2 group has no mount to be looked up in.
    none.mount_v1("/", "memory", "memory");
    none.groups = "4:memory:/app\n0::/app\n";
    none.set("memory/app/cpu.cfs_quota_us", "100000\n");
    none.set("memory/app/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(none.quota(), std::nullopt);
  }
  // A file that cannot be opened reads as no quota, not as an error.
  EXPECT_EQ(read_cgroup_cpu_quota({.process_cgroups = "/nonexistent/cgroup", .mount_table = "/proc/self/mountinfo"}),
            std::nullopt);
}

TEST(CpuThreads, FollowsTheAffinityMaskOfThisThread) {
  cpu_set_t all;
  // Process id 0 stands for the calling thread, the same one that read_cpu_facts asks about.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const CpuFacts facts = read_cpu_facts();
  ASSERT_TRUE(facts.affinity_cpus);
  EXPECT_EQ(*facts.affinity_cpus, static_cast<std::uint32_t>(CPU_COUNT(&all)));
  ASSERT_TRUE(usable_cpu_threads());
  EXPECT_GE(*usable_cpu_threads(), 1u);
  // A range and not an equality, because the machine's physical cores or a quota may lower the
  // number below the mask.
  EXPECT_LE(*usable_cpu_threads(), *facts.affinity_cpus);

  // Pinned to the first processor it may use, the thread counts one; the mask is put back after.
  cpu_set_t one;
  // A local cpu_set_t starts with undefined bits, so it is cleared before one is set. The
  // processor is picked from the present mask because the kernel refuses a mask with no processor
  // the thread may use.
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Kept and compared after the old mask is back, so that no check stands between the two changes.
  const std::optional<std::uint32_t> pinned = usable_cpu_threads();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace murmlet::platform
