#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace platform {
namespace {

// The numbers are the Windows codes themselves, not the names, so that a wrong constant
// fails here too.
TEST(ErrorFromErrno, MapsTheTableAndKeepsTheErrno) {
  struct Case {
    int err;
    bool directory;
    std::uint32_t code;
  };
  const Case cases[] = {
      {EACCES, false, 5},    {EPERM, false, 5},        {EISDIR, false, 5},  {ENOSPC, false, 112},
      {ENOENT, false, 2},    {ENOTDIR, false, 3},      {EEXIST, false, 80}, {EEXIST, true, 183},
      {EPIPE, false, 109},   {EWOULDBLOCK, false, 32},
#ifdef EDQUOT  // not among the Windows C runtime's values
      {EDQUOT, false, 1295},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(error_from_errno(c.err, c.directory), (Error{c.code, c.err}));
  }
}

TEST(ErrorFromErrno, AnyOtherErrnoHasACodeOfItsOwn) {
  const std::set<std::uint32_t> mapped = {2,   3,   5,   13,  32,  33,  39,   80,
                                          109, 112, 183, 193, 203, 234, 1295, 1630};
  std::set<std::uint32_t> seen;
  for (int err : {EIO, EINVAL, EROFS, EBUSY, ENAMETOOLONG, ELOOP, EMFILE, ENXIO, EXDEV}) {
    SCOPED_TRACE(err);
    const Error error = error_from_errno(err);
    EXPECT_EQ(error.cause, err);
    EXPECT_FALSE(mapped.contains(error.code)) << error.code;
    EXPECT_TRUE(seen.insert(error.code).second) << "two errno values share " << error.code;
  }
}

TEST(NotFound, IsAMissingFileOrAMissingDirectoryAboveIt) {
  EXPECT_TRUE(is_not_found({win32_error::file_not_found, ENOENT}));
  EXPECT_TRUE(is_not_found({win32_error::path_not_found, ENOTDIR}));
  EXPECT_FALSE(is_not_found({win32_error::access_denied, EACCES}));
}

}  // namespace
}  // namespace platform
