/*
 * Checks the disk space calculation by comparing the returned shortage with sums worked out by
 * hand, all in multiples of a package size S. Small tmpfs volumes of known size stand in for real
 * disks, and sparse files stand in for partial downloads, so the free byte count stays exact. The
 * needs of the partial file, the temporary directory and the download directory are added up for
 * each volume, a margin is added, and the first volume that is too small is reported. No value
 * means that there is room. A test is skipped where its tmpfs cannot be mounted.
 */
#include "release-setup/space.hpp"

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/volumes.hpp"
#include "test-support/files.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tmpfs.hpp"

namespace {

namespace fs = std::filesystem;
using release_setup::check_disk_space;
using release_setup::FactorSet;
using release_setup::SpaceShortage;

constexpr std::uint64_t MiB = 1024 * 1024;
// Added once per volume, not once per place: three places sharing one volume need 100 + 100 + 500
// + 64 = 764 MiB.
constexpr std::uint64_t margin = 64 * MiB;
constexpr std::uint64_t S = 100 * MiB;

// A file of `size` bytes that takes no room: the tmpfs volumes stay exactly as free.
void sparse_file(const fs::path& path, std::uint64_t size) {
  // resize_file needs an existing file, so an empty one is written first; growing it leaves a hole
  // instead of data.
  test_support::write_file(path, "");
  fs::resize_file(path, size);
}

std::uint64_t free_bytes(const fs::path& directory) {
  const auto space = platform::get_disk_free_space(directory);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void. A failed query is recorded and gives 0.
  EXPECT_TRUE(space);
  return space ? space->free_bytes_available_to_caller : 0;
}

// On a volume of 1 MiB every check falls short at the first place it tests, so the required
// count shows the summed needs of that volume.
TEST(DiskSpace, NeedsByFactorSetAndPartialFileAreSummedPerVolumeWithTheMargin) {
  test_support::ScopedTmpfs volume(MiB);
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  const fs::path dir = volume.path() / "dl";
  fs::create_directory(dir);
  const fs::path partial = dir / "setup.partial";
  sparse_file(volume.path() / "big", 60 * MiB);

  enum class Partial { Missing, Holds60, Holds150, HoldsAll, Directory, Link, NoPath, DeepMissing };
  struct Case {
    const char* name;
    FactorSet factors;
    std::uint64_t extra;
    Partial partial;
    std::uint64_t required;
  };
  // For set 1 the terms are what is left to download (S), the temporary directory (S) and the
  // download directory (5 S). A partial file of 60 MiB lowers the first term to 100 - 60 = 40. One
  // longer than the package is not subtracted, so the full 100 counts again. The two set 3 rows
  // differ only in their extra: 50 MiB is absorbed, giving 600, while 300 MiB raises that term to
  // 800, which fits 500 + max(100, extra).
  const Case cases[] = {
      {"set 0", FactorSet::Set0, 0, Partial::Missing, (100 + 100 + 600) * MiB},
      {"set 1", FactorSet::Set1, 0, Partial::Missing, (100 + 100 + 500) * MiB},
      {"set 2: nothing in the temporary directory", FactorSet::Set2, 0, Partial::Missing,
       (100 + 200) * MiB},
      {"set 3 with a small extra", FactorSet::Set3, 50 * MiB, Partial::Missing,
       (100 + 600 + 400) * MiB},
      {"set 3 with a large extra", FactorSet::Set3, 300 * MiB, Partial::Missing,
       (100 + 800 + 400) * MiB},
      {"partial file of 60 MiB", FactorSet::Set1, 0, Partial::Holds60, (40 + 100 + 500) * MiB},
      {"partial file longer than the package", FactorSet::Set1, 0, Partial::Holds150,
       (100 + 100 + 500) * MiB},
      // Nothing left to download: the first place tested is the temporary directory.
      {"complete partial file", FactorSet::Set1, 0, Partial::HoldsAll, (100 + 500) * MiB},
      {"partial path is a directory", FactorSet::Set1, 0, Partial::Directory,
       (100 + 100 + 500) * MiB},
      {"partial path is a link to 60 MiB", FactorSet::Set1, 0, Partial::Link,
       (100 + 100 + 500) * MiB},
      {"no partial path", FactorSet::Set1, 0, Partial::NoPath, (100 + 500) * MiB},
      {"partial file and download directory not made yet", FactorSet::Set1, 0, Partial::DeepMissing,
       (100 + 100 + 500) * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each row must start without the previous row's file, directory or link. remove_all deletes a
    // link itself, not its target, so "big" survives for the link row.
    fs::remove_all(partial, ignored);
    std::optional<fs::path> partial_path = partial;
    fs::path download = dir;
    switch (c.partial) {
      case Partial::Missing:
        break;
      case Partial::Holds60:
        sparse_file(partial, 60 * MiB);
        break;
      case Partial::Holds150:
        sparse_file(partial, 150 * MiB);
        break;
      case Partial::HoldsAll:
        sparse_file(partial, S);
        break;
      case Partial::Directory:
        fs::create_directory(partial);
        break;
      case Partial::Link:
        // Following the link would find 60 MiB and lower the first term to 40; the expected 100
        // shows that the target's size is not credited.
        fs::create_symlink(volume.path() / "big", partial);
        break;
      case Partial::NoPath:
        partial_path.reset();
        break;
      case Partial::DeepMissing:
        // Neither branch is ever created, so the volume can only be found by walking up to the
        // mount point.
        partial_path = volume.path() / "a" / "b" / "setup.partial";
        download = volume.path() / "x" / "y";
        break;
    }
    // The temporary directory "tmp" is never created either, so every row also relies on that
    // walk. An available count of exactly 1 MiB holds only because the sparse files use no blocks.
    EXPECT_EQ(
        check_disk_space(S, partial_path, volume.path() / "tmp", download, c.factors, c.extra),
        (SpaceShortage{.required = c.required + margin, .available = MiB}));
  }
}

TEST(DiskSpace, FreeBytesEqualToTheRequirementPassAndOneByteLessFallsShort) {
  test_support::ScopedTmpfs volume(256 * MiB);
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  const fs::path partial = volume.path() / "setup.partial";
  test_support::write_file(partial, "");
  const std::uint64_t free = free_bytes(volume.path());
  // 7·S - E + margin = free, with E at least 1.
  const std::uint64_t size = (free - margin) / 7 + 1;
  // The division rounds down and 1 is added, so this lies between 1 and 7 and can still shrink by
  // one byte below. With 256 MiB free, free - margin is 201326592, size is 28760942, and 7 * size
  // exceeds the difference by 2, so the partial file holds 2 bytes.
  const std::uint64_t existing = 7 * size + margin - free;
  fs::resize_file(partial, existing);
  // The expected values rest on the count taken earlier, so growing the partial file must not have
  // used any space.
  ASSERT_EQ(free_bytes(volume.path()), free);

  const fs::path tmp = volume.path();
  EXPECT_EQ(check_disk_space(size, partial, tmp, tmp, FactorSet::Set1), std::nullopt);
  // One byte less on disk is one byte more to download, which moves the requirement from free to
  // free + 1.
  fs::resize_file(partial, existing - 1);
  EXPECT_EQ(check_disk_space(size, partial, tmp, tmp, FactorSet::Set1),
            (SpaceShortage{.required = free + 1, .available = free}));
}

TEST(DiskSpace, TheTemporaryDirectoryOnAnotherVolumeIsCheckedApart) {
  struct Case {
    const char* name;
    std::uint64_t first;
    std::uint64_t second;
    std::optional<SpaceShortage> expected;
  };
  // Each volume gets its own margin: the first needs 600 + 64 = 664 MiB and the second, with only
  // the temporary directory on it, 100 + 64 = 164 MiB.
  const Case cases[] = {
      {"both have room", 700 * MiB, 200 * MiB, std::nullopt},
      // The partial file's directory is tested first: 100 + 500 on its volume.
      {"first volume short", 600 * MiB, 200 * MiB, SpaceShortage{664 * MiB, 600 * MiB}},
      {"second volume short", 700 * MiB, 150 * MiB, SpaceShortage{164 * MiB, 150 * MiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedTmpfs first(c.first);
    test_support::ScopedTmpfs second(c.second);
    if (!first.mounted()) GTEST_SKIP() << first.reason();
    if (!second.mounted()) GTEST_SKIP() << second.reason();
    EXPECT_EQ(check_disk_space(S, first.path() / "setup.partial", second.path(), first.path(),
                               FactorSet::Set1),
              c.expected);
  }
}

TEST(DiskSpace, TotalsSaturateInsteadOfWrapping) {
  test_support::TempDir dir;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t size;
    FactorSet factors;
    std::uint64_t extra;
  };
  // Sizes just past a limit would wrap to tiny totals and seem to fit. most / 5 + 1 times five is
  // most + 5, which wraps to 4. most / 7 + 1 still fits when taken five times, but the seven
  // shares of all the places together come to most + 6, which wraps to 5.
  const Case cases[] = {
      {"the package itself", most, FactorSet::Set1, 0},
      {"five times the package", most / 5 + 1, FactorSet::Set1, 0},
      {"the sum of the places", most / 7 + 1, FactorSet::Set1, 0},
      {"the extra count", 1, FactorSet::Set3, most},
      {"the margin", most - 64, FactorSet::Set2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shortage = check_disk_space(c.size, dir.path() / "setup.partial", dir.path(),
                                           dir.path(), c.factors, c.extra);
    ASSERT_TRUE(shortage);
    EXPECT_EQ(shortage->required, most);
    EXPECT_GT(shortage->available, 0u);
  }
}

TEST(DiskSpace, APlaceWithoutAVolumeIsNeitherTestedNorCounted) {
  test_support::ScopedTmpfs volume(MiB);
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  // A relative path whose every ancestor is missing ends the walk with no directory found.
  const fs::path nowhere = "no-such-relative-place/tmp";
  // The temporary directory's 100 MiB is left out, so 600 MiB plus the margin remains instead of
  // 700.
  EXPECT_EQ(
      check_disk_space(S, volume.path() / "setup.partial", nowhere, volume.path(), FactorSet::Set1),
      (SpaceShortage{.required = (100 + 500) * MiB + margin, .available = MiB}));
  // With no place on any volume there is nothing to compare, so even the largest size gives no
  // shortage.
  EXPECT_EQ(check_disk_space(std::numeric_limits<std::uint64_t>::max(), nowhere / "setup.partial",
                             nowhere, nowhere, FactorSet::Set1),
            std::nullopt);
  // A path the system cannot take counts as missing; its parents still lead to the volume.
  EXPECT_EQ(check_disk_space(S, std::nullopt, volume.path() / std::string("a\0b", 3), volume.path(),
                             FactorSet::Set1),
            (SpaceShortage{.required = (100 + 500) * MiB + margin, .available = MiB}));
}

TEST(DiskSpace, ThePrecheckUsesTheUsersTemporaryDirectory) {
  test_support::ScopedTmpfs volume(MiB);
  if (!volume.mounted()) GTEST_SKIP() << volume.reason();
  test_support::TempDir elsewhere;
  release_setup::DownloadCandidate candidate;
  candidate.size = S;
  const fs::path partial = volume.path() / "setup.partial";
  struct Case {
    const char* name;
    fs::path tmp;
    std::uint64_t required;
  };
  // The partial file's volume is tested first and has only 1 MiB, so it is the one reported in
  // both rows. Moving TMP to another volume takes exactly one S off its sum.
  const Case cases[] = {
      {"on the same volume", volume.path() / "tmp", (100 + 100 + 500) * MiB},
      {"on another volume", elsewhere.path(), (100 + 500) * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedVariable tmp("TMP", c.tmp.c_str());
    EXPECT_EQ(release_setup::precheck_disk_space(volume.path(), candidate, partial),
              (SpaceShortage{.required = c.required + margin, .available = MiB}));
  }
}

}  // namespace
