#include "cliptransfer/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/support/temp_dir.h"

namespace kelto::cliptransfer {
namespace {

using kelto::testing::TempDir;

// Accepts exactly 32 lower-case hexadecimal digits, the text form of 16 bytes. An upper-case digit
// fails, so the check also pins the letter case of the IDs.
bool isOpaqueID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class StoreTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // Declared after clock because members are initialised in declaration order and the store is
  // built from the clock.
  Store store{clock};
  TempDir dir;
};

TEST(FileNames, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Device names are refused in either letter case, and with an extension or a space after them,
  // as in "NUL .txt". Only the whole part before the dot counts, so "console.txt" and "COM10"
  // pass. The bytes C2 B2 are a superscript two, which is refused like the plain digit in a port
  // name. FF never occurs in UTF-8, and C0 AF is an overlong form of the slash.
  const std::vector<Case> cases = {
      {"report.pdf", true},
      {".profile", true},
      {"COM0", true},
      {"COM10", true},
      {"console.txt", true},
      {"café ☕.txt", true},
      {"con.txt", false},
      {"Com1.log", false},
      {"lpt\xC2\xB2.doc", false},
      {"aux", false},
      {"NUL .txt", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"PRN", false},
      {"", false},
      {"name.", false},
      {"name ", false},
      {".", false},
      {"..", false},
      {"../etc/passwd", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"tab\there", false},
      {"nul\0x", false},
      {"bad\xFF", false},
      {"\xC0\xAF", false},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      // U+1F600 counts two UTF-16 units: 120 of them are 240 units, 121 are too many.
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i)
           s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 121; ++i)
           s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidFileName(c.name), c.valid) << c.name;
  // The explicit length keeps the zero byte: n, u, l, zero and x make five. A plain literal turned
  // into a string ends at the zero, so the table entry spelled this way arrives as "nul".
  EXPECT_FALSE(ValidFileName(std::string("nul\0x", 5)));
}

TEST(CleanPath, Table) {
  // A ".." removes the element before it and vanishes at the root, so "/../a" is "/a". In
  // "a/../../b" the first one cancels a and the second has nothing left to cancel, so it stays:
  // "../b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/a", "/tmp/a"},
      {"/tmp/./a", "/tmp/a"},
      {"/tmp//a", "/tmp/a"},
      {"/tmp/x/../a", "/tmp/a"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanPath(in), want) << in;
}

TEST_F(StoreTest, SnapshotListsFilesWithOpaqueIdsAndRemovesDuplicates) {
  const std::string a = dir.write("a.txt", "hello");
  const std::string b = dir.write("b.bin", std::string(100, 'x'));
  // Four paths name two files. Once "/./" and "//" are cleaned away, the second equals the first
  // and the fourth equals the third, and the order of first appearance is kept.
  auto m = store.Snapshot({a, dir.path() + "/./a.txt", b, dir.path() + "//b.bin"}, "7");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_TRUE(isOpaqueID(m->ID));
  EXPECT_EQ(m->Revision, "7");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Name, "a.txt");
  EXPECT_EQ(m->Files[0].Size, 5);
  EXPECT_EQ(m->Files[0].Mime, "application/octet-stream");
  EXPECT_EQ(m->Files[1].Name, "b.bin");
  EXPECT_EQ(m->Files[1].Size, 100);
  // A set drops equal values, so a size of three proves that the manifest and both files have
  // different IDs.
  std::set<std::string> ids{m->ID, m->Files[0].ID, m->Files[1].ID};
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& f : m->Files)
    EXPECT_TRUE(isOpaqueID(f.ID));

  auto again = store.Snapshot({a}, "7");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->ID, m->ID);
  // The second snapshot took the place of the first, so the old IDs fail although a.txt itself has
  // not changed.
  EXPECT_EQ(store.Read(m->ID, m->Files[0].ID, "7", 0, 10).error(), kChangedOrExpired);
}

TEST_F(StoreTest, SnapshotErrors) {
  const std::string file = dir.write("f", "x");
  ASSERT_EQ(::mkdir(dir.join("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.join("link").c_str()), 0);
  // Nobody opens the fifo for writing, so a plain blocking open for reading would hang here
  // instead of returning an error.
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  // All 33 paths are the same file. The error expected for them shows that the limit applies to
  // the paths as given, before duplicates are removed.
  std::vector<std::string> many(33, file);

  struct Case {
    std::string what;
    std::vector<std::string> paths;
    std::string revision;
    Error want;
  };
  const std::vector<Case> cases = {
      {"empty revision", {file}, "", kInvalidRequest},
      {"no paths", {}, "1", kUnsupportedFile},
      {"33 paths", many, "1", kTooManyFiles},
      {"folder", {file, dir.join("folder")}, "1", kDirectoriesNotSupported},
      {"symbolic link", {dir.join("link")}, "1", kUnsupportedFile},
      {"fifo", {dir.join("fifo")}, "1", kUnsupportedFile},
      {"missing", {dir.join("missing")}, "1", kFileUnavailable},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh good snapshot, so that the read at the end can tell whether
    // the failed call dropped it.
    auto ok = store.Snapshot({file}, "1");
    ASSERT_TRUE(ok.ok());
    auto got = store.Snapshot(c.paths, c.revision);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
    // Only an empty revision keeps the previous snapshot.
    const bool kept = store.Read(ok->ID, ok->Files[0].ID, "1", 0, 1).ok();
    EXPECT_EQ(kept, c.revision.empty()) << c.what;
  }
}

TEST_F(StoreTest, RandomSourceFailure) {
  Store broken(clock, [](std::span<unsigned char>) { return false; });
  EXPECT_EQ(broken.Snapshot({dir.write("f", "x")}, "1").error(), kFileUnavailable);
  int calls = 0;
  // Succeeds once and then fails: the first call raises calls to 1, which is below 2, and the
  // second raises it to 2. A failure after a good first draw must still fail the whole snapshot.
  Store failsSecond(clock, [&](std::span<unsigned char> out) {
    std::fill(out.begin(), out.end(), static_cast<unsigned char>(calls));
    return ++calls < 2;
  });
  EXPECT_EQ(failsSecond.Snapshot({dir.write("g", "x")}, "1").error(), kFileUnavailable);
}

TEST_F(StoreTest, ChunkedReadsInOrder) {
  std::string content(40000, '\0');
  // As 7 is odd, the low byte of i * 7 runs through all 256 values, so zero bytes and bytes above
  // 127 are read back too.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 7);
  auto m = store.Snapshot({dir.write("big", content)}, "3");
  ASSERT_TRUE(m.ok());
  const std::string id = m->Files[0].ID;

  // One read may ask for 1 to 16384 bytes, and the first must start at 0. None of these refusals
  // drops the snapshot or moves its position, since the loop below still starts from the
  // beginning.
  EXPECT_EQ(store.Read(m->ID, id, "3", 0, 16385).error(), kInvalidRequest);
  EXPECT_EQ(store.Read(m->ID, id, "3", 0, 0).error(), kInvalidRequest);
  EXPECT_EQ(store.Read(m->ID, id, "3", -1, 10).error(), kInvalidRequest);
  EXPECT_EQ(store.Read(m->ID, id, "3", 5, 10).error(), kInvalidRequest);
  EXPECT_EQ(store.Read(m->ID, "0123", "3", 0, 10).error(), kUnknownFile);

  std::string got;
  std::vector<std::size_t> sizes;
  bool eof = false;
  while (!eof) {
    auto c = store.Read(m->ID, id, "3", static_cast<std::int64_t>(got.size()), 16384);
    ASSERT_TRUE(c.ok()) << c.error().message;
    sizes.push_back(c->bytes.size());
    got += c->bytes;
    eof = c->eof;
  }
  // Two full chunks make 32768 bytes, which leaves 7232 of the 40000. The end flag comes with that
  // short chunk, not with an extra empty read.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(got, content);
  // Reads cannot go back.
  EXPECT_EQ(store.Read(m->ID, id, "3", 0, 100).error(), kInvalidRequest);
  // A read at the very end gives nothing and the end flag.
  auto end = store.Read(m->ID, id, "3", 40000, 100);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->bytes.empty());
  EXPECT_TRUE(end->eof);
}

TEST_F(StoreTest, EmptyFileReadsOnceWithEndFlag) {
  auto m = store.Snapshot({dir.write("empty", "")}, "1");
  ASSERT_TRUE(m.ok());
  auto c = store.Read(m->ID, m->Files[0].ID, "1", 0, 16384);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->bytes.empty());
  EXPECT_TRUE(c->eof);
}

TEST_F(StoreTest, MismatchedRequests) {
  const std::string f = dir.write("f", "abcdef");
  auto m = store.Snapshot({f}, "5");
  ASSERT_TRUE(m.ok());
  const std::string id = m->Files[0].ID;
  // A wrong manifest id leaves the snapshot alone.
  EXPECT_EQ(store.Read("ffffffffffffffffffffffffffffffff", id, "5", 0, 2).error(),
            kChangedOrExpired);
  EXPECT_TRUE(store.Read(m->ID, id, "5", 0, 2).ok());
  // A different revision drops it.
  EXPECT_EQ(store.Read(m->ID, id, "6", 2, 2).error(), kChangedOrExpired);
  // Even the right revision fails now, which shows that the request before it dropped the snapshot
  // and was not merely refused.
  EXPECT_EQ(store.Read(m->ID, id, "5", 2, 2).error(), kChangedOrExpired);
}

TEST_F(StoreTest, LifeOfOneHundredTwentySecondsFromTheLastRead) {
  const std::string f = dir.write("f", "abcdef");
  auto m = store.Snapshot({f}, "5");
  ASSERT_TRUE(m.ok());
  const std::string id = m->Files[0].ID;
  clock.advance(119s);
  store.Expire();
  ASSERT_TRUE(store.Read(m->ID, id, "5", 0, 1).ok());
  clock.advance(119s);
  store.Expire();
  ASSERT_TRUE(store.Read(m->ID, id, "5", 1, 1).ok());
  // The earlier steps add up to 238 seconds and survive because each read restarts the count.
  // Exactly 120 seconds without a read is already too long.
  clock.advance(120s);
  store.Expire();
  EXPECT_EQ(store.Read(m->ID, id, "5", 2, 1).error(), kChangedOrExpired);

  // An expired time seen by Read drops the snapshot too.
  auto n = store.Snapshot({f}, "5");
  ASSERT_TRUE(n.ok());
  clock.advance(120s);
  EXPECT_EQ(store.Read(n->ID, n->Files[0].ID, "5", 0, 1).error(), kChangedOrExpired);
}

TEST_F(StoreTest, ResetDropsTheSnapshot) {
  auto m = store.Snapshot({dir.write("f", "abc")}, "1");
  ASSERT_TRUE(m.ok());
  store.Reset();
  EXPECT_EQ(store.Read(m->ID, m->Files[0].ID, "1", 0, 1).error(), kChangedOrExpired);
}

TEST_F(StoreTest, ChangedFilesAreRefused) {
  const std::string f = dir.write("f", std::string(100, 'a'));
  auto m = store.Snapshot({f}, "1");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(store.Read(m->ID, m->Files[0].ID, "1", 0, 10).ok());
  // The temporary stream is closed at the end of this statement, so the file has grown from 100 to
  // 104 bytes before the next read looks at it.
  std::ofstream(f, std::ios::app) << "more";
  EXPECT_EQ(store.Read(m->ID, m->Files[0].ID, "1", 10, 10).error(), kFileUnavailable);
  // The first failure names the file as the cause and drops the snapshot, so the same request now
  // gets the other error.
  EXPECT_EQ(store.Read(m->ID, m->Files[0].ID, "1", 10, 10).error(), kChangedOrExpired);
}

TEST_F(StoreTest, ReplacedFileKeepsServingTheSnapshottedOne) {
  // The snapshot holds the file it opened: a file put in its place later is not read.
  const std::string f = dir.write("f", "original");
  auto m = store.Snapshot({f}, "1");
  ASSERT_TRUE(m.ok());
  // Unlinking removes only the name; the data lives on while a descriptor is open. Both contents
  // are 8 bytes long, so a size check could not tell them apart.
  ASSERT_EQ(::unlink(f.c_str()), 0);
  dir.write("f", "imposter");
  auto c = store.Read(m->ID, m->Files[0].ID, "1", 0, 100);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->bytes, "original");
}

}  // namespace
}  // namespace kelto::cliptransfer
