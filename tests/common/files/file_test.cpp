// Files and folders under a temporary root: folder walks, open modes, search, copy, tokens,
// the device id and the 260-character path bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "common/file.h"
#include "common/os/os_path.h"
#include "common/result_codes.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace {

// False for a missing path as well as for a plain file.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Takes a host path and goes around the file layer under test. An existing file is replaced, and
// the folder must already exist.
void WriteHost(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A missing file also reads as an empty string, so an empty result alone does not prove that the
// file exists.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Files : public ::testing::Test {
 protected:
  // Built anew for each test. The Qk calls take handset paths, while Host gives the matching real
  // path for checks made outside the file layer.
  TempRoot root_;
};

TEST_F(Files, MkDirWalksEveryLevelBeforeTheLastDelimiter) {
  EXPECT_EQ(QkFileMkDir("/data/a/b/"), 0);
  EXPECT_TRUE(IsFolder(root_.Host("/data")));
  EXPECT_TRUE(IsFolder(root_.Host("/data/a/b")));
  // Only a last level that already exists gives this code; /data exists in the next call too, and
  // that one returns 0.
  EXPECT_EQ(QkFileMkDir("/data/a/b/"), EQkAlreadyExists);
  // Without the final delimiter the last name is not a folder to make.
  EXPECT_EQ(QkFileMkDir("/data/x/y"), 0);
  EXPECT_TRUE(IsFolder(root_.Host("/data/x")));
  EXPECT_FALSE(IsFolder(root_.Host("/data/x/y")));
  // A file in the way stops the walk with its error.
  WriteHost(root_.Host("/data/file"), "x");
  EXPECT_LT(QkFileMkDir("/data/file/sub/"), 0);
  EXPECT_NE(QkFileMkDir("/data/file/sub/"), EQkAlreadyExists);

  // Capture starts here, so the counts below cover just the three refused calls.
  LogCapture log;
  EXPECT_EQ(QkFileMkDir(nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkFileMkDir(""), EQkInvalidArgument);
  // One slash and 259 letters make 260 characters, which leaves no room for the terminator in a
  // 260-byte path.
  EXPECT_EQ(QkFileMkDir(("/" + std::string(259, 'd')).c_str()), EQkInvalidArgument);
  EXPECT_EQ(log.Count("acb"), 1u);
  EXPECT_EQ(log.Count("aca"), 1u);
}

TEST_F(Files, ModeTextFromTypeAndAccess) {
  struct Case { u32 type, access; const char* mode; };
  // The type letter goes before the plus, as in "rb+"; type 2 adds no letter. Access 4 is accepted
  // but gives an empty mode, whereas 5 is refused.
  const Case cases[] = {{0, 0, "rb"}, {1, 1, "wt"}, {0, 2, "ab"}, {0, 3, "rb+"},
                        {1, 3, "rt+"}, {2, 1, "w"},  {2, 3, "r+"}, {0, 4, ""}};
  for (const Case& c : cases) {
    // Filled beforehand so that the empty mode has to be written; four bytes just hold "rb+" and
    // its terminator.
    char mode[4] = "xxx";
    ASSERT_EQ(QkFileModeText(c.type, c.access, mode), 0);
    EXPECT_STREQ(mode, c.mode) << c.type << "/" << c.access;
  }
  char mode[4];
  EXPECT_EQ(QkFileModeText(3, 0, mode), EQkInvalidArgument);
  EXPECT_EQ(QkFileModeText(0, 5, mode), EQkInvalidArgument);
}

TEST_F(Files, OpenChecksArgumentsAndOpensForUpdate) {
  QkFileMkDir("/data/");
  // A non-null filler, never dereferenced: the check below proves that a failed open clears the
  // pointer.
  FILE* f = reinterpret_cast<FILE*>(1);
  // Access 4 passes the argument check with an empty mode text, so the failure is EQkFileOpen and
  // not EQkInvalidArgument.
  EXPECT_EQ(QkFileOpen("/data/u.txt", &f, 0, 4), EQkFileOpen);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(QkFileOpen("/data/u.txt", &f, 3, 0), EQkInvalidArgument);
  EXPECT_EQ(QkFileOpen("", &f, 0, 0), EQkInvalidArgument);
  EXPECT_EQ(QkFileOpen("/data/u.txt", nullptr, 0, 0), EQkInvalidArgument);
  EXPECT_EQ(QkFileOpen("/data/missing", &f, 0, 0), EQkFileOpen);

  WriteHost(root_.Host("/data/u.txt"), "hello");
  ASSERT_EQ(QkFileOpen("/data/u.txt", &f, kQkFileTypeText, kQkFileAccessUpdate), 0);
  char got[6] = {};
  EXPECT_EQ(QkFileRead(got, 1, 5, f), 5u);  // update reads
  EXPECT_STREQ(got, "hello");
  // An update stream needs a reposition between a read and a write; going back to the start also
  // makes the J replace the h.
  EXPECT_EQ(QkFileSeek(f, 0, 0), 0);
  EXPECT_EQ(QkFileWrite("J", 1, 1, f), 1u);  // and writes in place
  EXPECT_EQ(QkFileClose(&f), 0);
  EXPECT_EQ(f, nullptr);
  // The first close set the pointer to null, and closing a null file is no error.
  EXPECT_EQ(QkFileClose(&f), 0);
  // Read after the close, because a buffered write need not be on disk before it.
  EXPECT_EQ(ReadHost(root_.Host("/data/u.txt")), "Jello");
  u32 size = 0;
  EXPECT_EQ(QkFileSize("/data/u.txt", &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(QkFileIsExists("/data/u.txt"), 1);
  EXPECT_EQ(QkFileIsExists("/data/none"), 0);
}

TEST_F(Files, LongPathsAreRefusedBeforeAnyCopy) {
  // 6 + 200 + 1 + 52 gives 259 characters, the longest path that fits in 260 bytes with its
  // terminator.
  const std::string longest = "/data/" + std::string(200, 'p') + "/" + std::string(52, 'q');
  ASSERT_EQ(longest.size(), 259u);
  const std::string tooLong = longest + "p";
  FILE* f = nullptr;
  u32 size = 0;
  EXPECT_EQ(QkFileOpen(tooLong.c_str(), &f, 0, 1), EQkInvalidArgument);
  // Delete and size report a path that is too long as EQkGeneralError, while open, rename and copy
  // report EQkInvalidArgument.
  EXPECT_EQ(QkFileDelete(tooLong.c_str()), EQkGeneralError);
  EXPECT_EQ(QkFileDelete(""), EQkGeneralError);
  EXPECT_EQ(QkFileDelete(nullptr), EQkInvalidArgument);
  EXPECT_EQ(QkFileSize(tooLong.c_str(), &size), EQkGeneralError);
  EXPECT_EQ(QkFileRename(tooLong.c_str(), "/x"), EQkInvalidArgument);
  EXPECT_EQ(QkFileCopy("/x", tooLong.c_str()), EQkInvalidArgument);
  // The longest path passes the length check and gets as far as the lookup, which finds no such
  // file.
  EXPECT_EQ(QkFileDelete(longest.c_str()), EQkFileNotFound);
  char name[kQkFilePathMax];
  // The name copy cuts where the other calls refuse: 264 characters go in, 259 are kept, and the
  // result is still 0.
  EXPECT_EQ(QkFileNameCopy(name, (tooLong + "tail").c_str()), 0);
  EXPECT_EQ(std::string(name), tooLong.substr(0, 259));
}

TEST_F(Files, RenameDeleteAndCopy) {
  QkFileMkDir("/data/");
  WriteHost(root_.Host("/data/r"), "keep");
  // Renaming a file to itself must succeed and keep the contents, unlike copying a file onto
  // itself further down.
  EXPECT_EQ(QkFileRename("/data/r", "/data/r"), 0);
  EXPECT_EQ(ReadHost(root_.Host("/data/r")), "keep");
  EXPECT_EQ(QkFileRename("/data/r", "/data/s"), 0);
  EXPECT_EQ(ReadHost(root_.Host("/data/s")), "keep");

  // An empty source must still empty a destination that had contents.
  WriteHost(root_.Host("/data/empty"), "");
  WriteHost(root_.Host("/data/dest"), "old contents");
  EXPECT_EQ(QkFileCopy("/data/empty", "/data/dest"), 0);
  EXPECT_TRUE(ReadHost(root_.Host("/data/dest")).empty());
  std::string big(10000, '\0');
  // Steps of 7 reach all 256 byte values, zero and line ends included, so a copy that treated the
  // data as text would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteHost(root_.Host("/data/big"), big);
  EXPECT_EQ(QkFileCopy("/data/big", "/data/big2"), 0);
  EXPECT_EQ(ReadHost(root_.Host("/data/big2")), big);
  EXPECT_EQ(QkFileCopy("/data/none", "/data/x"), EQkFileOpen);
  EXPECT_EQ(QkFileCopy("/data/big", "/data/big"), EQkInvalidArgument);
  // Copy does not make the missing parent folder.
  EXPECT_EQ(QkFileCopy("/data/big", "/nofolder/x"), EQkFileOpen);

  EXPECT_EQ(QkFileDelete("/data/s"), 0);
  EXPECT_EQ(QkFileDelete("/data/s"), EQkFileNotFound);
}

TEST_F(Files, FindReportsSortedMatchesThenNoMoreFiles) {
  QkFileMkDir("/data/f/");
  // Created out of order, so the sorted names expected below cannot come from the order of
  // creation.
  for (const char* n : {"b.zip", "c.txt", "a.zip", "fs_conf.xml", "x.qkx"}) WriteHost(root_.Host(std::string("/data/f/") + n), "");
  struct Case { const char* pattern; std::vector<std::string> names; };
  // The pattern has to cover the whole name: ".zip" without a star finds nothing. The "*.txt" case
  // expects no names even with c.txt in the folder.
  const Case cases[] = {{"*.zip", {"a.zip", "b.zip"}},
                        {"*.qkx", {"x.qkx"}},
                        {"fs*.xml", {"fs_conf.xml"}},
                        {"*.txt", {}},
                        {".zip", {}}};
  for (const Case& c : cases) {
    TQkFileFind* find = nullptr;
    char name[64] = {};
    std::vector<std::string> seen;
    // Create already delivers the first match, so the loop stores a name before it asks for the
    // next one.
    int rc = QkFileFindCreate(&find, "/data/f", c.pattern, name, sizeof(name));
    while (rc == 0) {
      seen.push_back(name);
      rc = QkFileFindNext(find, name, sizeof(name));
    }
    EXPECT_EQ(rc, EQkNoMoreFiles) << c.pattern;
    EXPECT_EQ(seen, c.names) << c.pattern;
    // Needed after a search without matches too; it also sets the pointer back to null.
    EXPECT_EQ(QkFileFindDestroy(&find), 0);
    EXPECT_EQ(find, nullptr);
  }
  TQkFileFind* find = nullptr;
  char name[64];
  EXPECT_EQ(QkFileFindCreate(&find, "/data/missing", "*.zip", name, sizeof(name)), EQkGeneralError);
  EXPECT_EQ(QkFileFindDestroy(&find), 0);
  QkFileMkDir("/data/empty/");
  // An empty folder gives the same error as a missing one, while a folder with files but no match
  // ends in EQkNoMoreFiles.
  EXPECT_EQ(QkFileFindCreate(&find, "/data/empty", "*.zip", name, sizeof(name)), EQkGeneralError);
  EXPECT_EQ(QkFileFindDestroy(&find), 0);
  EXPECT_EQ(QkFileFindCreate(&find, "/data/f", std::string(260, 'z').c_str(), name, sizeof(name)),
            EQkNoMemory);
  EXPECT_EQ(QkFileFindDestroy(&find), 0);
  EXPECT_EQ(QkFileFindCreate(nullptr, "/data/f", "*.zip", name, sizeof(name)), EQkInvalidArgument);
}

TEST_F(Files, TokensHonourTheirLength) {
  QkFileMkDir("/data/");
  // The zero is added as a separate character because a string literal would be cut there; the
  // reader must treat it as a delimiter between mn and op.
  WriteHost(root_.Host("/data/t"), std::string("  abc,,defghijkl mn") + '\0' + "op");
  FILE* f = nullptr;
  ASSERT_EQ(QkFileOpen("/data/t", &f, 0, 0), 0);
  struct Step { u32 length; int rc; const char* token; };
  // Leading spaces and the double comma are skipped. Length 4 leaves room for "def" and a
  // terminator; the rest, "ghijkl", is dropped, so the next token is "mn". At the end of the file
  // the token is empty.
  const Step steps[] = {{64, 0, "abc"}, {4, EQkOutOfBounds, "def"}, {64, 0, "mn"},
                        {64, 0, "op"},  {64, EQkNotFound, ""}};
  for (const Step& s : steps) {
    char token[64];
    std::memset(token, 0, sizeof(token));
    EXPECT_EQ(QkFileReadToken(f, token, s.length, " ,"), s.rc);
    EXPECT_STREQ(token, s.token);
  }
  QkFileClose(&f);
}

TEST_F(Files, DeviceIdIsCutAndTerminated) {
  QkFileMkDir("/productinfo/");
  WriteHost(root_.Host("/productinfo/id"), "0123456789abcdefghijklmnopqrstuvwxyzABCD");  // 40
  LogCapture log;
  ASSERT_EQ(QkSystemIdSetPath("/productinfo/id"), 0);
  // Room for 15 of the 40 characters plus the terminator, so the id ends at "e".
  char id[16];
  std::memset(id, 'x', sizeof(id));
  EXPECT_EQ(QkSystemIdGet(id, sizeof(id)), 0);
  EXPECT_EQ(std::string(id), "0123456789abcde");
  EXPECT_TRUE(log.Has("d1H,/productinfo/id,SUCCESS"));
  EXPECT_TRUE(log.Has("als,0123456789abcde"));
  // Neither the set file nor the fallback in the working folder.
  QkSystemIdSetPath("/productinfo/none");
  EXPECT_EQ(QkSystemIdGet(id, sizeof(id)), EQkFileOpen);
  // A failed read leaves an empty id, not the one from the earlier call.
  EXPECT_EQ(id[0], '\0');
  EXPECT_TRUE(log.Has("d1H,/productinfo/none,FAIL"));
  EXPECT_TRUE(log.Has("d1H,QKSYS.ID,FAIL"));
  // The path is not tied to any handle, so it is reset here to keep it from reaching later tests.
  QkSystemIdSetPath("");
}

TEST_F(Files, HandsetPathsLandUnderTheRoot) {
  EXPECT_EQ(QkFileMkDir("/data/qk/online/"), 0);
  FILE* f = nullptr;
  ASSERT_EQ(QkFileOpen("/data/qk/online/stasync", &f, 0, 1), 0);
  // Formatted output is cut at 511 characters; the return value counts what was written, not the
  // 600 asked for.
  EXPECT_EQ(QkFprintf(f, "%s", std::string(600, 'q').c_str()), 511);
  QkFileClose(&f);
  EXPECT_EQ(ReadHost(root_.Host("/data/qk/online/stasync")), std::string(511, 'q'));
  char resolved[kQkOsPathMax];
  // Paths under /proc and relative paths stay as they are even with a root set.
  ASSERT_EQ(QkOsPathResolve("/proc/self/stat", resolved, sizeof(resolved)), 0);
  EXPECT_STREQ(resolved, "/proc/self/stat");
  ASSERT_EQ(QkOsPathResolve("relative/x", resolved, sizeof(resolved)), 0);
  EXPECT_STREQ(resolved, "relative/x");
}

TEST(FileBasePath, IsTheExecutableFolder) {
  char base[kQkFilePathMax];
  ASSERT_EQ(QkFileBasePath(base, sizeof(base)), 0);
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the size less one provide it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  std::string e(exe);
  // The base path keeps its final slash, hence the + 1.
  EXPECT_EQ(std::string(base), e.substr(0, e.rfind('/') + 1));
  EXPECT_EQ(QkFileBasePath(base, 2), EQkOutOfBounds);
  char app[16];
  EXPECT_EQ(QkFileAppName(app, sizeof(app)), 0);
  EXPECT_STREQ(app, "<unknown>");
}

}  // namespace

namespace {

TEST(RootResolver, OverrideThenEnvironmentThenRealPaths) {
  // A null override or env means that the source is not set for that case.
  struct Case { const char* override; const char* env; const char* path; const char* host; };
  // A final slash on the root is dropped, and "/" adds no prefix. Prefixes match whole names only:
  // /tmp/r10 is not under /tmp/r1, and /procfs is not /proc, so both get the root.
  const Case cases[] = {
      {"/tmp/r1/", nullptr, "/data/qk/x", "/tmp/r1/data/qk/x"},
      {"/tmp/r1", "/tmp/env", "/dev/qkxdrv", "/tmp/r1/dev/qkxdrv"},
      {nullptr, "/tmp/env/", "/system/etc/a.xml", "/tmp/env/system/etc/a.xml"},
      {nullptr, nullptr, "/data/qk/x", "/data/qk/x"},
      {"/", nullptr, "/data/qk/x", "/data/qk/x"},
      {"/tmp/r1", nullptr, "/tmp/r1/data/x", "/tmp/r1/data/x"},   // already under the root
      {"/tmp/r1", nullptr, "/tmp/r10/data", "/tmp/r1/tmp/r10/data"},
      {"/tmp/r1", nullptr, "/proc/self/exe", "/proc/self/exe"},
      {"/tmp/r1", nullptr, "/procfs", "/tmp/r1/procfs"},
      {"/tmp/r1", nullptr, "rel/x", "rel/x"},
  };
  for (const Case& c : cases) {
    // Both sources are set or cleared on each pass, so no case inherits a root from the one
    // before.
    QkOsPathRootSet(c.override);
    if (c.env != nullptr) {
      setenv("SORVANE_ROOT", c.env, 1);
    } else {
      unsetenv("SORVANE_ROOT");
    }
    char host[kQkOsPathMax];
    ASSERT_EQ(QkOsPathResolve(c.path, host, sizeof(host)), 0) << c.path;
    EXPECT_STREQ(host, c.host) << c.path;
  }
  QkOsPathRootSet("/tmp/r1");
  // The bare path needs 11 bytes and would fit; with the root it is 17 characters plus the
  // terminator, which does not.
  char small[12];
  EXPECT_EQ(QkOsPathResolve("/data/qk/x", small, sizeof(small)), EQkOutOfBounds);
  // The root is process-wide, so it is cleared for the tests that follow.
  QkOsPathRootSet(nullptr);
  unsetenv("SORVANE_ROOT");
}

}  // namespace
