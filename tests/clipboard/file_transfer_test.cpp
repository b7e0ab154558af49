/*
 * Drives the receiving side of file transfers through a fake data channel and a fake UI shell,
 * then checks the replies, the bytes on disk and what is left behind. A transfer starts with a
 * JSON offer, is answered with file.accept or file.error, takes numbered binary chunks and ends
 * with a marker that leads to file.done. Offers are handled in tasks on threads of their own, so
 * the tests wait for the acceptance before they send data. Deferred clipboard files stay on disk
 * until a commit names them or the channel ends.
 */
#include "core/file_transfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tests/clipboard/fixture.h"

namespace kelto::core {
namespace {

using kelto::testing::permissions;
using kelto::testing::readFile;
using kelto::testing::TempDir;
using testing::ChannelFixture;

// Builds a binary message: the kind (1 for data, 2 for the end), the id in four bytes with the
// lowest first, the sequence in the same form if there is one, then the data. With no sequence the
// head is 5 bytes, otherwise 9, which lets tests make messages that are too short, such as 7 bytes
// from an empty sequence and "ab".
std::vector<std::byte> chunk(std::uint8_t kind, std::uint32_t id, std::optional<std::uint32_t> seq,
                             std::string_view data = {}) {
  std::vector<std::byte> out;
  out.push_back(static_cast<std::byte>(kind));
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::byte>((id >> (8 * i)) & 0xFF));
  if (seq) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<std::byte>((*seq >> (8 * i)) & 0xFF));
  }
  for (char c : data)
    out.push_back(static_cast<std::byte>(c));
  return out;
}

// The size is signed so that a test can offer -1. A deferred clipboard file sets both flags.
std::string offerJSON(std::uint32_t id, const std::string& name, std::int64_t size,
                      bool clipboard = false, bool deferred = false) {
  return json::encode(json::Object{{"id", id},
                                   {"name", name},
                                   {"size", size},
                                   {"mime", "text/plain"},
                                   {"clipboard", clipboard},
                                   {"clipboard_deferred", deferred}});
}

// The threads of this process; 0 where the system does not list them.
std::size_t threadCount() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  // An error part way through the listing also gives 0, so a partial count is not taken for the
  // real one.
  return ec ? 0 : n;
}

// Waits (real time, bounded) until this process has at most `n` threads.
bool threadsBackTo(std::size_t n) {
  // At most 5000 sleeps of 1 ms, so a task that hangs fails the test after some five seconds.
  // Callers skip their test first when threadCount() is 0, because 0 would satisfy the wait at
  // once.
  for (int i = 0; i < 5000; ++i) {
    if (threadCount() <= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// 64 bits wide because the disk sizes built from it, such as 200 * kGiB, do not fit in 32.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Adds the transfer helpers to the channel fixture. Two folders matter: files the user saves go to
// paths under `target`, clipboard files to folders of their own under `temp`, so each test can
// check both for remains.
class FileTransferTest : public ChannelFixture {
 protected:
  // The answer stays in force for later offers until it is replaced. It is set under the shell's
  // lock because offer tasks on other threads may be asking meanwhile.
  void answerOffers(bool accept, const std::string& path) {
    std::lock_guard lock(shell->mu);
    shell->offerAnswer = json::encode(json::Object{{"accept", accept}, {"path", path}});
  }
  // The code of the "file.error" for `id`, waiting for it.
  std::string errorFor(std::uint32_t id) {
    // Rescans the messages from the start on each pass and returns the first match, so a test that
    // uses an id twice has to clear the channel in between or it gets the old code. When time runs
    // out the result is a text that equals no real code, and the caller's comparison then shows
    // what was missing.
    for (int i = 0; i < 5000; ++i) {
      for (const auto& m : messages()) {
        if (m.value("type", "") == "file.error" && m.at("data").at("id") == id)
          return m.at("data").at("code");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "no file.error";
  }
  // Stops at whichever reply for the id comes first, so a refused offer returns false at once
  // instead of waiting out the five seconds. An old file.error for the same id also counts, hence
  // the clear before an id is offered again.
  bool accepted(std::uint32_t id) {
    for (int i = 0; i < 5000; ++i) {
      for (const auto& m : messages()) {
        const std::string t = m.value("type", "");
        if (t == "file.accept" && m.at("data").at("id") == id) return true;
        if (t == "file.error" && m.at("data").at("id") == id) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Sends `content` in chunks of `size` bytes and an end marker with the chunk count.
  void sendFile(std::uint32_t id, const std::string& content, std::size_t size = 65536) {
    // After the loop `seq` is the number of chunks, which is what the end marker has to carry.
    // 200000 bytes at the default size go out as three chunks of 65536 and one of 3392, numbered 0
    // to 3, with 4 in the marker. Empty content sends the marker alone, with 0.
    std::uint32_t seq = 0;
    for (std::size_t at = 0; at < content.size(); at += size)
      dc->deliverBinary(chunk(1, id, seq++, std::string_view(content).substr(at, size)));
    dc->deliverBinary(chunk(2, id, seq));
  }
  // The id of the last platform request of `method` written to the UI shell (0 when none).
  std::uint64_t lastRequest(const std::string& method) {
    // Each later match overwrites the id, so the newest request wins. Lines of other kinds are
    // passed over, and so are bodies that do not parse.
    std::uint64_t id = 0;
    for (const auto& l : sink.lines()) {
      auto [kind, body] = testing::eventOf(l);
      if (kind != "platform") continue;
      auto req = json::parse(body);
      if (req && req->at("method") == method) id = req->at("id").get<std::uint64_t>();
    }
    return id;
  }
  // The codes of every "file.error" for `id` so far.
  std::vector<std::string> errorsFor(std::uint32_t id) {
    // Does not wait, so it is meant for the point where the replies are already in; comparing the
    // whole list shows that an id was answered exactly once.
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      if (m.value("type", "") == "file.error" && m.at("data").at("id") == id)
        out.push_back(m.at("data").at("code"));
    }
    return out;
  }
  // Sets what the fixture's disk probe reports from now on. It takes a Result so that a probe that
  // fails can be played as well, and the lock is there because offers are checked on other
  // threads.
  void setSpace(Result<diskSpace> s) {
    std::lock_guard lock(spaceMu);
    space = std::move(s);
  }
  // Every entry under the temporary root, recursively.
  std::vector<std::string> leftovers() {
    // Folders are listed as well as files, so an empty result means that the folder made for a
    // clipboard file is gone too, not just its content.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(temp.path()))
      out.push_back(e.path().string());
    return out;
  }

  TempDir target;
};

TEST_F(FileTransferTest, AcceptedFileLandsExactlyAsSent) {
  std::string content(200000, '\0');
  // Since 31 is odd, the pattern runs through all 256 byte values, zero included: 7, 38, 69 and so
  // on. Code that treated the data as text, or dropped a byte, would fail the comparison below.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 31 + 7);
  const std::string path = target.join("report.bin");
  answerOffers(true, path);
  send("file.offer", offerJSON(7, "report.bin", static_cast<std::int64_t>(content.size())));
  ASSERT_TRUE(accepted(7));

  const auto calls = shell->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "files.offer");
  // The parameters are compared as a whole, so an extra key fails too. The deferred flag of the
  // offer is not passed on to the shell.
  EXPECT_EQ(calls[0].params, json::parse(R"({"clipboard":false,"id":7,"mime":"text/plain",)"
                                         R"("name":"report.bin","size":200000})"));

  sendFile(7, content);
  auto done = waitForType("file.done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("data"), json::parse(R"({"id":7,"name":"report.bin","size":200000})"));
  EXPECT_EQ(readFile(path), content);
  EXPECT_EQ(permissions(path), 0600u);

  // The content takes four chunks, yet just two notes are expected, one at 0 % and one at 100 %.
  const auto notes = progressNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], json::parse(R"({"file_dir":"recv","file_id":7,"file_name":"report.bin",)"
                                  R"("file_percent":0,"file_size":200000,)"
                                  R"("kind":"file_progress","mine":true})"));
  EXPECT_EQ(notes[1].at("file_percent"), 100);

  // The kept file survives the end of the channel.
  channel.reset();
  EXPECT_EQ(readFile(path), content);
}

// A file is written under a hidden name beside its final one ("." + name + "." + 8 hex digits +
// ".kelto-part") and takes its final name only after the end marker.
TEST_F(FileTransferTest, TheFinalNameAppearsOnlyWhenTheFileIsComplete) {
  struct Case {
    const char* what;
    bool clipboard;
  };
  // The clipboard file is offered as deferred, so that its arrival does not write to the clipboard
  // and the case is about the file name alone.
  const Case cases[] = {{"a file the user saves", false}, {"a clipboard file", true}};
  std::uint32_t id = 20;
  for (const Case& c : cases) {
    ++id;
    const std::string content = "first chunk|second chunk";
    answerOffers(true, target.join("notes.txt"));
    send("file.offer", offerJSON(id, "notes.txt", static_cast<std::int64_t>(content.size()),
                                 c.clipboard, c.clipboard));
    ASSERT_TRUE(accepted(id)) << c.what;
    std::string folder = target.path();
    // A clipboard file ignores the path in the shell's answer and lands in a folder of its own.
    // There is exactly one folder under `temp` because the first case wrote to `target`.
    if (c.clipboard) {
      const auto folders = temp.entries();
      ASSERT_EQ(folders.size(), 1u) << c.what;
      folder = temp.join(folders[0]);
    }
    const std::string path = folder + "/notes.txt";
    const auto entries = [&] {
      std::vector<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
      return out;
    };

    // The first 12 bytes are "first chunk|". Nothing waits after this call: the bytes have to be
    // in the partial file by the time deliverBinary returns.
    dc->deliverBinary(chunk(1, id, 0, content.substr(0, 12)));
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    const auto partial = entries();
    ASSERT_EQ(partial.size(), 1u) << c.what;
    const std::string& part = partial[0];
    // The eight digits are not known beforehand, so the start, the ending and the total length of
    // 30 characters pin the name down together.
    EXPECT_EQ(part.rfind(".notes.txt.", 0), 0u) << part;
    EXPECT_TRUE(part.ends_with(".kelto-part")) << part;
    EXPECT_EQ(part.size(), std::string(".notes.txt.12345678.kelto-part").size()) << part;
    EXPECT_EQ(readFile(folder + "/" + part), content.substr(0, 12)) << c.what;
    EXPECT_EQ(permissions(folder + "/" + part), 0600u) << c.what;

    dc->deliverBinary(chunk(1, id, 1, content.substr(12)));
    EXPECT_FALSE(std::filesystem::exists(path)) << "all bytes but no end marker yet: " << c.what;
    dc->deliverBinary(chunk(2, id, 2));
    // The second argument is the number of file.done messages to wait for. They add up over the
    // cases, as the channel is not cleared: 1 for id 21, 2 for id 22.
    ASSERT_TRUE(waitForType("file.done", id - 20)) << c.what;
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"}) << c.what;
    EXPECT_EQ(readFile(path), content) << c.what;
    EXPECT_EQ(permissions(path), 0600u) << c.what;
  }
}

// The name was free when the offer was accepted, so a check at that time is not enough: the step
// that gives the file its final name must itself refuse a name that exists. The partial file has
// to go as well, which is why the folder may hold nothing but the other program's file.
TEST_F(FileTransferTest, ANameTakenDuringTheTransferIsNeverReplaced) {
  const std::string path = target.join("report.txt");
  answerOffers(true, path);
  send("file.offer", offerJSON(3, "report.txt", 6));
  ASSERT_TRUE(accepted(3));
  dc->deliverBinary(chunk(1, 3, 0, "abc"));
  // Another program saves a file of that name meanwhile; it is not ours to replace.
  target.write("report.txt", "theirs");
  dc->deliverBinary(chunk(1, 3, 1, "def"));
  dc->deliverBinary(chunk(2, 3, 2));
  EXPECT_EQ(errorFor(3), "cannot_create_file");
  EXPECT_EQ(readFile(path), "theirs");
  EXPECT_EQ(target.entries(), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(countType("file.done"), 0u);
}

// While the first transfer runs, the disk holds its partial file but no same.txt, so looking for
// the final name would not reveal the clash. The second offer has to be refused because the path
// is already promised, and the first must carry on undisturbed.
TEST_F(FileTransferTest, TwoTransfersToOnePathOnlyTheFirstIsAccepted) {
  const std::string path = target.join("same.txt");
  answerOffers(true, path);
  send("file.offer", offerJSON(1, "same.txt", 3));
  ASSERT_TRUE(accepted(1));
  send("file.offer", offerJSON(2, "same.txt", 3));
  EXPECT_EQ(errorFor(2), "cannot_create_file");
  sendFile(1, "one");
  ASSERT_TRUE(waitForType("file.done"));
  EXPECT_EQ(readFile(path), "one");
  EXPECT_EQ(target.entries(), std::vector<std::string>{"same.txt"});
}

// Limits the size of any file this process writes, as a full disk would, for one scope; the
// signal that the kernel sends with the refused write is ignored meanwhile.
class FileSizeLimit {
 public:
  // Lowers the soft limit and leaves the hard one as it was, because a process without privileges
  // may raise its soft limit again only up to the hard one. Both the limit and the signal handling
  // belong to the whole process, so an object of this class should live just for the write under
  // test.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    struct sigaction ignore {};
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // code under test can handle.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldAction_);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  struct sigaction oldAction_ {};
  bool ok_ = false;
};

TEST_F(FileTransferTest, AWriteTheFileSystemRefusesIsAWriteFailure) {
  const std::string path = target.join("big.bin");
  answerOffers(true, path);
  send("file.offer", offerJSON(8, "big.bin", 20000));
  ASSERT_TRUE(accepted(8));
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    // Of these 10000 bytes just the first 4096 fit under the limit, so a write may be cut short
    // before one is refused. Both have to end in the same failure, with the partial file deleted.
    dc->deliverBinary(chunk(1, 8, 0, std::string(10000, 'x')));
  }
  EXPECT_EQ(errorFor(8), "write_failed");
  EXPECT_TRUE(target.entries().empty());
  // The transfer is over: later chunks are ignored.
  const auto before = dc->sent().size();
  dc->deliverBinary(chunk(1, 8, 1, "x"));
  EXPECT_EQ(dc->sent().size(), before);
}

// An end marker may leave out the chunk count: here it is 5 bytes, the kind and the id. No data
// chunk comes before it, so the empty file has to be made without one.
TEST_F(FileTransferTest, EmptyFileWithShortEndMarker) {
  const std::string path = target.join("empty");
  answerOffers(true, path);
  send("file.offer", offerJSON(1, "empty", 0));
  ASSERT_TRUE(accepted(1));
  dc->deliverBinary(chunk(2, 1, std::nullopt));
  ASSERT_TRUE(waitForType("file.done"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(FileTransferTest, OfferValidation) {
  struct Case {
    std::string offer;
    std::uint32_t id;
    std::string want;
  };
  // The numbers sit on the limits. 4294967296 is 2^32, one more than a 32-bit id can hold, and
  // 17179869185 is one byte over 16 GiB, while exactly 16 GiB passes and reaches the user. An
  // offer whose id cannot be used is answered with id 0.
  const std::vector<Case> cases = {
      {R"("not an object")", 0, "invalid_offer"},
      {R"({"id":4294967296,"name":"a","size":1})", 0, "invalid_offer"},
      {R"({"id":"3","name":"a","size":1})", 0, "invalid_offer"},
      {offerJSON(0, "a.txt", 1), 0, "invalid_offer"},
      {offerJSON(2, "a.txt", -1), 2, "invalid_offer"},
      {offerJSON(3, "a.txt", 17179869185), 3, "invalid_offer"},
      {offerJSON(4, "name.", 1), 4, "invalid_offer"},
      {offerJSON(5, "CON.txt", 1), 5, "invalid_offer"},
      {offerJSON(6, "../../etc/passwd", 1), 6, "invalid_offer"},
      {offerJSON(7, "a/b", 1), 7, "invalid_offer"},
      {offerJSON(8, "..", 1), 8, "invalid_offer"},
      {offerJSON(9, "", 1), 9, "invalid_offer"},
      // Valid offers the user declines.
      {offerJSON(10, "big.iso", 17179869184), 10, "declined"},
      {offerJSON(11, "ok.txt", 1), 11, "declined"},
  };
  for (const auto& c : cases) {
    // Four cases are answered with id 0, so without the clear errorFor would find the reply to the
    // case before.
    dc->clear();
    send("file.offer", c.offer);
    EXPECT_EQ(errorFor(c.id), c.want) << c.offer;
  }
  // Two of the offers are valid; the others are turned down before the user is asked.
  EXPECT_EQ(shell->countCalls("files.offer"), 2u);
  EXPECT_TRUE(target.entries().empty());
}

TEST_F(FileTransferTest, DeclinedAnswers) {
  // Only a true `accept` together with an absolute path counts as a yes. The rest is reported as
  // declined, not as a file that could not be created, so a faulty answer looks to the viewer like
  // a refusal.
  const std::vector<std::string> answers = {
      R"({"accept":false,"path":"/tmp/x"})",
      R"({"accept":true,"path":"relative/file"})",
      R"({"accept":true,"path":""})",
      R"({"accept":true})",
      R"({"accept":"yes","path":"/tmp/x"})",
      "",  // ok false
  };
  std::uint32_t id = 100;
  for (const auto& a : answers) {
    {
      std::lock_guard lock(shell->mu);
      shell->offerAnswer = a;
    }
    send("file.offer", offerJSON(++id, "f.txt", 3));
    EXPECT_EQ(errorFor(id), "declined") << a;
  }
  EXPECT_EQ(countType("file.accept"), 0u);
}

TEST_F(FileTransferTest, NeverOverwritesOrFollowsLinks) {
  const std::string existing = target.write("existing", "keep me");
  const std::string victim = target.write("victim", "untouched");
  const std::string link = target.join("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // A check that follows links would report this name as free, and creating the file through it
  // would make `nowhere`. The last expectation of the test looks for exactly that file.
  const std::string dangling = target.join("dangling");
  ASSERT_EQ(::symlink(target.join("nowhere").c_str(), dangling.c_str()), 0);

  std::uint32_t id = 0;
  // The fourth path lies in a folder that does not exist; it is refused with the same code and the
  // folder is not made for it.
  for (const std::string& path : {existing, link, dangling, target.join("no/such/folder/f")}) {
    answerOffers(true, path);
    send("file.offer", offerJSON(++id, "f.txt", 4));
    EXPECT_EQ(errorFor(id), "cannot_create_file") << path;
  }
  EXPECT_EQ(readFile(existing), "keep me");
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(target.join("nowhere")));
}

TEST_F(FileTransferTest, BadChunksDeleteThePartialFile) {
  struct Case {
    std::string what;
    std::vector<std::vector<std::byte>> messages;  // after acceptance
    std::string want;
  };
  const std::string k(1000, 'k');
  std::uint32_t id = 0;
  // Each case is offered as 5000 bytes, so 5001 is one too many, and 65537 is one over the largest
  // chunk. The wrong count is a marker that says 2 after one chunk. The marker of 7 bytes is
  // neither the short form of 5 nor the full one of 9. Ids are written as 0 and filled in before
  // sending.
  const std::vector<Case> cases = {
      {"sequence 0, 1, 3",
       {chunk(1, 0, 0, k), chunk(1, 0, 1, k), chunk(1, 0, 3, k)},
       "invalid_chunk"},
      {"more data than offered", {chunk(1, 0, 0, std::string(5001, 'x'))}, "invalid_chunk"},
      {"data chunk without a sequence", {chunk(1, 0, std::nullopt)}, "invalid_chunk"},
      {"data chunk over 64 KiB", {chunk(1, 0, 0, std::string(65537, 'x'))}, "invalid_chunk"},
      {"end before all bytes", {chunk(1, 0, 0, k), chunk(2, 0, 1)}, "incomplete_file"},
      {"end with a wrong count",
       {chunk(1, 0, 0, std::string(5000, 'x')), chunk(2, 0, 2)},
       "incomplete_file"},
      {"end marker of 7 bytes",
       {chunk(1, 0, 0, std::string(5000, 'x')), chunk(2, 0, std::nullopt, "ab")},
       "incomplete_file"},
  };
  // Taken by copy because the loop writes the id into the messages and the list is const.
  for (auto c : cases) {
    ++id;
    const std::string path = target.join("f" + std::to_string(id));
    answerOffers(true, path);
    send("file.offer", offerJSON(id, "f.bin", 5000));
    ASSERT_TRUE(accepted(id)) << c.what;
    for (auto& m : c.messages) {
      for (int i = 0; i < 4; ++i)
        m[1 + i] = static_cast<std::byte>((id >> (8 * i)) & 0xFF);
      dc->deliverBinary(m);
    }
    EXPECT_EQ(errorFor(id), c.want) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    // Later chunks for the finished transfer are ignored.
    const auto before = dc->sent().size();
    dc->deliverBinary(chunk(1, id, 0, "x"));
    dc->deliverBinary(chunk(2, id, 0));
    EXPECT_EQ(dc->sent().size(), before) << c.what;
  }
  // Too short, unknown kinds and unknown ids: no reply at all.
  const auto before = dc->sent().size();
  dc->deliverBinary({std::byte{1}, std::byte{2}});
  dc->deliverBinary(chunk(3, id, 0));
  dc->deliverBinary(chunk(1, 999, 0, "x"));
  EXPECT_EQ(dc->sent().size(), before);
  // This also covers the hidden partial files of all the cases, which the check of the final path
  // inside the loop would not notice.
  EXPECT_TRUE(target.entries().empty());
}

TEST_F(FileTransferTest, RoomForThirtyTwoTransfers) {
  {
    std::lock_guard lock(shell->mu);
    // With the answers held back, each offer keeps its slot, so ids 1 to 32 fill the table and 33
    // finds no room.
    shell->holdOffers = true;
  }
  for (std::uint32_t id = 1; id <= 32; ++id)
    send("file.offer", offerJSON(id, "f.txt", 1));
  ASSERT_TRUE(shell->waitForCalls("files.offer", 32));
  send("file.offer", offerJSON(33, "f.txt", 1));
  EXPECT_EQ(errorFor(33), "duplicate_or_too_many_files");
  // Removes the earlier replies, so the code found for id 5 belongs to the second offer of it.
  dc->clear();
  send("file.offer", offerJSON(5, "f.txt", 1));
  EXPECT_EQ(errorFor(5), "duplicate_or_too_many_files");
  // The duplicate did not disturb the waiting offer of id 5: the cancel finds it.
  send("file.cancel", R"({"id":5})");
  shell->release();
  // Id 5 has its errors already; the other 31 get theirs once the shell is released and its
  // answers come in. None may be left without a reply.
  for (std::uint32_t id = 1; id <= 32; ++id)
    EXPECT_NE(errorFor(id), "no file.error") << id;
}

TEST_F(FileTransferTest, CancelWhileTheUserDecides) {
  const std::string path = target.join("late.txt");
  answerOffers(true, path);
  {
    std::lock_guard lock(shell->mu);
    shell->holdOffers = true;
  }
  send("file.offer", offerJSON(9, "late.txt", 3));
  // Makes sure that the cancel arrives while the task is waiting for the user, not before it has
  // asked.
  ASSERT_TRUE(shell->waitForCalls("files.offer", 1));
  send("file.cancel", R"({"id":9})");
  EXPECT_EQ(errorFor(9), "cancelled");
  dc->clear();
  shell->release();
  // The offer task creates the file, finds the offer gone and deletes it without a reply; the
  // close waits for the task.
  channel->close();
  EXPECT_EQ(countType("file.accept"), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileTransferTest, CancelDuringTransferAndUnknownId) {
  const std::string path = target.join("part.bin");
  answerOffers(true, path);
  send("file.offer", offerJSON(4, "part.bin", 100));
  ASSERT_TRUE(accepted(4));
  dc->deliverBinary(chunk(1, 4, 0, "half"));
  ASSERT_EQ(target.entries().size(), 1u) << "the partial file";
  send("file.cancel", R"({"id":4})");
  EXPECT_EQ(errorFor(4), "cancelled");
  EXPECT_TRUE(target.entries().empty());
  // An id that is not under way gets the same reply, so a viewer that cancels too late is still
  // answered.
  send("file.cancel", R"({"id":77})");
  EXPECT_EQ(errorFor(77), "cancelled");
}

TEST_F(FileTransferTest, IdleTransferTimesOut) {
  const std::string path = target.join("slow.bin");
  answerOffers(true, path);
  send("file.offer", offerJSON(3, "slow.bin", 100));
  ASSERT_TRUE(accepted(3));
  // The transfer has just begun, so measured against a moment 120 s ago it is not idle.
  EXPECT_TRUE(channel->files().idleTransfers(clock.now() - 120s).empty());
  // The clock is the fixture's own. Someone must be sleeping on it before it is moved, or the step
  // of 121 s could pass before the wait for idle transfers has started.
  clock.awaitSleepers(1);
  clock.advance(121s);
  EXPECT_EQ(errorFor(3), "transfer_timeout");
  EXPECT_TRUE(target.entries().empty());
}

// The folder is checked right after close() returns, with the channel object still alive, so the
// deletion has to be finished by then and not be left to the destructor.
TEST_F(FileTransferTest, ClosingTheChannelMidTransferLeavesNothing) {
  answerOffers(true, target.join("movie.mp4"));
  send("file.offer", offerJSON(6, "movie.mp4", 100));
  ASSERT_TRUE(accepted(6));
  dc->deliverBinary(chunk(1, 6, 0, "the first bytes"));
  ASSERT_EQ(target.entries().size(), 1u) << "the partial file";
  channel->close();
  EXPECT_TRUE(target.entries().empty());
}

TEST_F(FileTransferTest, ClipboardFileGoesOnTheClipboardAtOnce) {
  {
    std::lock_guard lock(shell->mu);
    shell->revision = 20;
  }
  send("file.offer", offerJSON(5, "pic.png", 6, true));
  ASSERT_TRUE(accepted(5));
  EXPECT_EQ(shell->countCalls("files.offer"), 0u) << "clipboard files are not asked for";
  // Each clipboard file gets a private folder, open to its owner alone (0700), so the file keeps
  // the name it was offered with, whatever names other transfers use.
  const auto folders = temp.entries();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].rfind("kelto-clipboard-", 0), 0u);
  EXPECT_EQ(permissions(temp.join(folders[0])), 0700u);
  const std::string path = temp.join(folders[0]) + "/pic.png";

  // In pieces of 4 bytes this is "pixe", "ls" and an end marker with count 2.
  sendFile(5, "pixels", 4);
  ASSERT_TRUE(waitForType("file.done"));
  EXPECT_EQ(permissions(path), 0600u);
  {
    std::lock_guard lock(shell->mu);
    EXPECT_EQ(shell->files, std::vector<std::string>{path});
  }
  EXPECT_EQ(readFile(path), "pixels");
  // An id kept as a clipboard file cannot be offered again.
  send("file.offer", offerJSON(5, "again.png", 1, true));
  EXPECT_EQ(errorFor(5), "duplicate_or_too_many_files");
  // On the clipboard, so it stays after the session.
  channel.reset();
  EXPECT_EQ(readFile(path), "pixels");
}

TEST_F(FileTransferTest, ClipboardWriteFailureDeletesTheFile) {
  {
    std::lock_guard lock(shell->mu);
    // The transfer itself succeeds; what fails is putting the finished file on the clipboard. The
    // viewer then gets an error instead of file.done, and the file goes together with its folder.
    shell->failWrites = true;
  }
  send("file.offer", offerJSON(5, "pic.png", 2, true));
  ASSERT_TRUE(accepted(5));
  sendFile(5, "ab");
  EXPECT_EQ(errorFor(5), "clipboard_unavailable");
  EXPECT_TRUE(leftovers().empty());
}

class DeferredFilesTest : public FileTransferTest {
 protected:
  // Three deferred clipboard files, received completely; their paths in order.
  std::vector<std::string> receiveThree() {
    std::vector<std::string> paths;
    for (std::uint32_t id = 1; id <= 3; ++id) {
      send("file.offer", offerJSON(id, "f" + std::to_string(id) + ".txt", 2, true, true));
      // EXPECT rather than ASSERT, since an ASSERT returns without a value and so does not compile
      // in a function that returns one.
      EXPECT_TRUE(accepted(id));
      sendFile(id, "f" + std::to_string(id));
      EXPECT_TRUE(waitForType("file.done", id));
    }
    for (const auto& folder : temp.entries()) {
      for (const auto& f : std::filesystem::directory_iterator(temp.join(folder)))
        paths.push_back(f.path().string());
    }
    // The three files lie in different folders that are listed in no fixed order, so they are
    // sorted by file name alone: paths[0] is f1.txt with id 1, and so on.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return std::filesystem::path(a).filename() < std::filesystem::path(b).filename();
    });
    return paths;
  }
  // Takes the id list as raw JSON so that tests can pass faulty lists. The reply must be there
  // when send returns, one message and no more, which is why the last message sent can be read as
  // the answer.
  json::Doc commit(const std::string& ids) {
    const std::size_t before = dc->sent().size();
    send("clipboard.files.commit", R"({"request_id":"c","ids":)" + ids + "}");
    EXPECT_EQ(dc->sent().size(), before + 1);
    return *json::parse(dc->sent().back());
  }
};

TEST_F(DeferredFilesTest, CommitPutsThemOnTheClipboardInOrder) {
  const auto paths = receiveThree();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(shell->countCalls("clipboard.write"), 0u);
  // The order of the request counts, not that of arrival: ids 3, 1, 2 have to give paths[2],
  // paths[0], paths[1] below.
  const auto r = commit("[3,1,2]");
  ASSERT_EQ(r.at("type"), "clipboard.applied") << r.dump();
  EXPECT_EQ(r.at("data").at("revision"), "2");
  {
    std::lock_guard lock(shell->mu);
    EXPECT_EQ(shell->files, (std::vector<std::string>{paths[2], paths[0], paths[1]}));
  }
  // Published: they stay after the session.
  channel.reset();
  for (const auto& p : paths)
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST_F(DeferredFilesTest, CommitErrors) {
  const auto paths = receiveThree();
  struct Case {
    std::string ids;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[]", "invalid_request"},
      {"[1,1]", "unknown_or_incomplete_file"},
      {"[1,99]", "unknown_or_incomplete_file"},
  };
  for (const auto& c : cases) {
    const auto r = commit(c.ids);
    // A reply without a code reads as an empty text, so an unexpected success fails the comparison
    // instead of throwing.
    EXPECT_EQ(r.at("data").value("code", ""), c.want) << c.ids;
  }
  std::string many = "[";
  // 33 ids, one over the limit of 32. They all repeat id 1, and the expected code is
  // invalid_request, so the length is judged before the duplicates.
  for (int i = 0; i < 33; ++i)
    many += (i ? ",1" : "1");
  EXPECT_EQ(commit(many + "]").at("data").at("code"), "invalid_request");

  // A file changed on disk.
  std::ofstream(paths[1], std::ios::app) << "more";
  EXPECT_EQ(commit("[2]").at("data").at("code"), "unknown_or_incomplete_file");
  // The user copied something else since the offers.
  {
    std::lock_guard lock(shell->mu);
    // Ids 1 and 3 are intact on disk, so the moved revision is the one reason left to refuse them.
    ++shell->revision;
  }
  EXPECT_EQ(commit("[1,3]").at("data").at("code"), "clipboard_changed_or_expired");
  EXPECT_EQ(shell->countCalls("clipboard.write"), 0u);
  for (const auto& p : paths)
    EXPECT_TRUE(std::filesystem::exists(p)) << "kept until the end";

  // The end of the channel removes every file that never reached the clipboard.
  channel.reset();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileTransferTest, SessionEndRemovesEveryUnpublishedFile) {
  {
    std::lock_guard lock(shell->mu);
    shell->holdOffers = true;
  }
  // Holding the offers stops just the file for the user; the two clipboard offers do not ask and
  // go through.
  const std::string userPath = target.join("user.bin");
  answerOffers(true, userPath);
  // A deferred file kept, a clipboard transfer half done, and an offer waiting for the user.
  send("file.offer", offerJSON(1, "kept.txt", 2, true, true));
  ASSERT_TRUE(accepted(1));
  sendFile(1, "ok");
  ASSERT_TRUE(waitForType("file.done"));
  send("file.offer", offerJSON(2, "half.txt", 10, true));
  ASSERT_TRUE(accepted(2));
  dc->deliverBinary(chunk(1, 2, 0, "abc"));
  send("file.offer", offerJSON(3, "user.bin", 10));
  ASSERT_TRUE(shell->waitForCalls("files.offer", 1));
  // One folder for the kept file and one for the half-done one. The offer still waiting has made
  // nothing under `temp`.
  EXPECT_EQ(temp.entries().size(), 2u);

  dc->clear();
  // The shell still holds the answer at this point, so close() must end the wait itself; if it
  // waited for the user, the release after it would not be reached.
  channel->close();
  shell->release();
  channel.reset();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(userPath));
  EXPECT_EQ(countType("file.error"), 0u) << "no replies after the close";
}

// A cancelled offer ends the platform request it waits on (the host forgets it, so a late
// answer is stale) and its task, and gives its id back for a new offer.
TEST_F(FileTransferTest, ACancelWhileTheUserDecidesEndsTheRequestAndItsTask) {
  if (threadCount() == 0) GTEST_SKIP() << "this system does not list a process's threads";
  struct Case {
    const char* what;
    bool clipboard;
    const char* method;  // what the offer waits for
  };
  const Case cases[] = {
      {"a file for the user, in the save dialog", false, "files.offer"},
      {"a clipboard file, reading the clipboard revision", true, "clipboard.read"}};
  std::uint32_t id = 40;
  // Taken once, with no offer under way: a count taken per case could include the task of the
  // case before, still ending, and then be reached while this case's task still runs.
  const std::size_t baseline = threadCount();
  for (const Case& c : cases) {
    ++id;
    answerOffers(true, target.join("f" + std::to_string(id)));
    {
      std::lock_guard lock(shell->mu);
      // Both kinds of request are held, because the two cases wait at different points: one for
      // the save dialog, one for the clipboard revision.
      shell->holdOffers = shell->holdReads = true;
    }
    send("file.offer", offerJSON(id, "f.txt", 3, c.clipboard));
    ASSERT_TRUE(shell->waitForCalls(c.method, c.clipboard ? 1 : id - 40)) << c.what;
    // Read after the wait above, when the request has been written out, and kept so that the late
    // answer can be sent under its number.
    const std::uint64_t request = lastRequest(c.method);
    ASSERT_NE(request, 0u) << c.what;

    send("file.cancel", json::encode(json::Object{{"id", id}}));
    EXPECT_EQ(errorFor(id), "cancelled") << c.what;
    EXPECT_TRUE(threadsBackTo(baseline)) << "the offer's task still runs: " << c.what;
    bridgeReply late;
    late.ID = request;
    late.OK = true;
    late.Data = R"({"accept":true,"path":"/tmp/late"})";
    EXPECT_EQ(host.ui().deliverPlatformReply(late), "stale_request") << c.what;
    shell->release();
    EXPECT_EQ(errorsFor(id), std::vector<std::string>{"cancelled"}) << c.what;

    // The id is free again: a new offer of it is a new transfer.
    dc->clear();
    send("file.offer", offerJSON(id, "f.txt", 3, c.clipboard));
    EXPECT_TRUE(accepted(id)) << c.what;
    send("file.cancel", json::encode(json::Object{{"id", id}}));
  }
  EXPECT_TRUE(target.entries().empty());
}

// However many offers a viewer makes and cancels, the offer tasks stay within the transfers'
// bound of 32, and each offer is answered once.
TEST_F(FileTransferTest, OfferAndCancelPairsKeepTheThreadsBounded) {
  if (threadCount() == 0) GTEST_SKIP() << "this system does not list a process's threads";
  answerOffers(true, target.join("never"));
  {
    std::lock_guard lock(shell->mu);
    shell->holdOffers = true;
  }
  const std::size_t baseline = threadCount();
  std::size_t most = baseline;
  constexpr std::uint32_t kPairs = 300;
  for (std::uint32_t id = 1; id <= kPairs; ++id) {
    send("file.offer", offerJSON(id, "f.txt", 1));
    send("file.cancel", json::encode(json::Object{{"id", id}}));
    // Sampled after each pair, so tasks that pile up show even if they end later. With 300 pairs,
    // one thread left per pair would go far past the bound of 32.
    most = std::max(most, threadCount());
  }
  // A thread that has just been joined may still be listed for a moment.
  EXPECT_LE(most, baseline + kMaxTransfers + 2);
  EXPECT_TRUE(threadsBackTo(baseline));
  // An upper bound and not an exact number: a cancel may come before its task has asked, and an
  // offer refused for lack of room does not ask.
  EXPECT_LE(shell->countCalls("files.offer"), kPairs);
  std::size_t cancelled = 0;
  for (const auto& m : messages()) {
    ASSERT_EQ(m.value("type", ""), "file.error") << m.dump();
    const std::string code = m.at("data").at("code");
    EXPECT_TRUE(code == "cancelled" || code == "duplicate_or_too_many_files") << m.dump();
    cancelled += code == "cancelled" ? 1 : 0;
  }
  // Holds for refused offers too: the cancel that follows then names an unknown id, which is still
  // answered with "cancelled". Such a pair has two errors, and just one of them is counted.
  EXPECT_EQ(cancelled, kPairs);
  shell->release();
  // The channel still takes transfers.
  dc->clear();
  answerOffers(true, target.join("after.txt"));
  send("file.offer", offerJSON(kPairs + 1, "after.txt", 2));
  ASSERT_TRUE(accepted(kPairs + 1));
  sendFile(kPairs + 1, "ok");
  EXPECT_TRUE(waitForType("file.done"));
}

// A cancelled offer whose task has not ended yet keeps its id: offering the id again is refused
// rather than starting a second task and asking the user twice.
TEST_F(FileTransferTest, AnIdOfferedAgainBeforeItsCancelledTaskEndedIsRefused) {
  if (threadCount() == 0) GTEST_SKIP() << "this system does not list a process's threads";
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared because the task threads hold the gate too and may still use it when the test body has
  // returned.
  auto g = std::make_shared<gate>();
  // Starts a real thread for each task but stops it at the gate before the task runs. That keeps
  // the moment between a cancel and the end of its task open for as long as the test needs.
  threadStarter = [g](std::function<void()> fn) {
    return startThread([g, fn = std::move(fn)] {
      {
        std::unique_lock lock(g->mu);
        g->cv.wait(lock, [&] { return g->open; });
      }
      fn();
    });
  };
  const std::size_t baseline = threadCount();
  answerOffers(true, target.join("again.txt"));
  send("file.offer", offerJSON(9, "again.txt", 3));
  send("file.cancel", R"({"id":9})");
  EXPECT_EQ(errorFor(9), "cancelled");
  dc->clear();
  send("file.offer", offerJSON(9, "again.txt", 3));
  EXPECT_EQ(errorFor(9), "duplicate_or_too_many_files");
  {
    std::lock_guard lock(g->mu);
    // The gate stays open from now on, so the task of the last offer passes straight through.
    g->open = true;
  }
  g->cv.notify_all();
  ASSERT_TRUE(threadsBackTo(baseline));
  // The cancelled task never asked the user; once it has ended, the id is a new offer.
  dc->clear();
  send("file.offer", offerJSON(9, "again.txt", 3));
  EXPECT_TRUE(accepted(9));
  // The one call belongs to the last offer. The first was cancelled before its task ran, and the
  // second was refused.
  EXPECT_EQ(shell->countCalls("files.offer"), 1u);
}

TEST_F(FileTransferTest, AnOfferWhoseThreadCannotStartIsRefusedAlone) {
  threadStarter = [](std::function<void()>) -> Result<std::thread> {
    return makeError("cannot start a thread: Resource temporarily unavailable");
  };
  answerOffers(true, target.join("t.txt"));
  send("file.offer", offerJSON(4, "t.txt", 2));
  EXPECT_EQ(errorFor(4), "duplicate_or_too_many_files");
  EXPECT_EQ(shell->countCalls("files.offer"), 0u);
  // Its slot and id were given back, and the channel goes on.
  threadStarter = nullptr;
  dc->clear();
  send("file.offer", offerJSON(4, "t.txt", 2));
  ASSERT_TRUE(accepted(4));
  sendFile(4, "ok");
  EXPECT_TRUE(waitForType("file.done"));
  EXPECT_EQ(readFile(target.join("t.txt")), "ok");
}

// A file is refused when writing it would leave less than the margin free: 1 GiB, or 5 % of a
// disk too small for that.
TEST_F(FileTransferTest, AFileIsAcceptedOnlyWhenItLeavesTheDiskItsMargin) {
  struct Case {
    const char* what;
    Result<diskSpace> space;
    bool accept;
  };
  constexpr std::uint64_t size = 1000;
  // Each disk is given as free bytes, then total bytes. The margin is the smaller of 1 GiB and 5
  // %: for 200 GiB, 5 % would be 10 GiB, so 1 GiB applies; for 10 GiB it is half a GiB. With a
  // file of 1000 bytes, free space of margin + 1000 is just enough and margin + 999 is not. A
  // probe that fails counts as no room.
  const std::vector<Case> cases = {
      {"plenty of space", diskSpace{100 * kGiB, 200 * kGiB}, true},
      {"200 GiB disk, 96 % used: exactly 1 GiB left after the file",
       diskSpace{kGiB + size, 200 * kGiB}, true},
      {"200 GiB disk: one byte less", diskSpace{kGiB + size - 1, 200 * kGiB}, false},
      {"10 GiB disk: exactly 5 % left", diskSpace{kGiB / 2 + size, 10 * kGiB}, true},
      {"10 GiB disk: one byte less", diskSpace{kGiB / 2 + size - 1, 10 * kGiB}, false},
      {"a full disk", diskSpace{0, 10 * kGiB}, false},
      {"the free space cannot be read", makeError("cannot read the free space"), false},
  };
  std::uint32_t id = 0;
  for (const bool clipboard : {false, true}) {
    for (const auto& c : cases) {
      ++id;
      setSpace(c.space);
      answerOffers(true, target.join("f" + std::to_string(id)));
      send("file.offer", offerJSON(id, "f.bin", size, clipboard));
      if (c.accept) {
        EXPECT_TRUE(accepted(id)) << c.what << (clipboard ? ", clipboard" : "");
        // Ends the accepted transfer so that its partial file, its folder and the space held for
        // it are gone before the next case.
        send("file.cancel", json::encode(json::Object{{"id", id}}));
      } else {
        EXPECT_EQ(errorFor(id), "cannot_create_file") << c.what << (clipboard ? ", clipboard" : "");
      }
      EXPECT_TRUE(leftovers().empty()) << c.what;
      EXPECT_TRUE(target.entries().empty()) << c.what;
    }
  }
  // Neither refused nor cancelled transfers may keep space reserved.
  EXPECT_EQ(disk->outstanding(), 0u);
}

// What accepted transfers have still to write counts as used: two files that fit one at a time
// but not together are not both accepted.
TEST_F(FileTransferTest, TransfersUnderWayCountAgainstTheDisk) {
  // The margin on this disk is 1 GiB, so 150 bytes can be given out. The first file holds 100 of
  // them, which leaves 50 and is too little for the second.
  setSpace(diskSpace{kGiB + 150, 200 * kGiB});
  send("file.offer", offerJSON(1, "a.bin", 100, true));
  ASSERT_TRUE(accepted(1));
  send("file.offer", offerJSON(2, "b.bin", 100, true));
  EXPECT_EQ(errorFor(2), "cannot_create_file");
  // Bytes written are on the disk now (the probe would see them), so they are no longer held.
  dc->deliverBinary(chunk(1, 1, 0, std::string(60, 'a')));
  EXPECT_EQ(disk->outstanding(), 40u);
  // The probe still reports 150 bytes above the margin, and 40 are held for the first file, so 110
  // is the largest size that fits.
  send("file.offer", offerJSON(3, "c.bin", 110, true));
  ASSERT_TRUE(accepted(3));
  // A transfer that ends gives back what it had not written.
  send("file.cancel", R"({"id":1})");
  // The cancel returns the 40 bytes the first transfer had not written; what remains is the whole
  // of the third.
  EXPECT_EQ(disk->outstanding(), 110u);
  sendFile(3, std::string(110, 'c'));
  ASSERT_TRUE(waitForType("file.done"));
  EXPECT_EQ(disk->outstanding(), 0u);
}

}  // namespace
}  // namespace kelto::core
