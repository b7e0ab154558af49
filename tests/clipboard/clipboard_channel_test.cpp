/*
 * Checks the clipboard part of the control channel by sending JSON messages through a fake data
 * channel and comparing the replies with the state of a fake UI shell. A typical test puts a
 * revision, text or file list into the shell, sends one request and inspects the one message that
 * came back. File reads build on an earlier get: its reply hands out a manifest id and file ids,
 * which the later chunk reads must quote. The second fixture leaves the messages out and drives
 * the channel object directly, to see which received files stay on disk after eviction, discard
 * and close.
 */
#include "core/clipboard_channel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "tests/clipboard/fixture.h"

namespace kelto::core {
namespace {

using kelto::testing::TempDir;
using testing::ChannelFixture;

// EVP_DecodeBlock writes three bytes for four characters and counts padding as data, so one byte
// is taken off for each trailing "=". For example "aGk=" decodes to n = 3, and the single "="
// brings the size to 2, which leaves "hi". The buffer starts at the encoded length, which is more
// than the decoder needs. Malformed input gives "?", which then fails the caller's content
// comparison instead of stopping the test here.
std::string unbase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return "?";
  std::size_t size = static_cast<std::size_t>(n);
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') --size;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

class ClipboardChannelTest : public ChannelFixture {
 protected:
  // Replaces all three fields under one lock, so code holding the same mutex can't see a new
  // revision with the old text. Leaving out the last argument clears any files set earlier, which
  // makes the clipboard text only.
  void setClipboard(std::uint32_t revision, std::string text, std::vector<std::string> files = {}) {
    std::lock_guard lock(shell->mu);
    shell->revision = revision;
    shell->text = std::move(text);
    shell->files = std::move(files);
  }
  // Sends one request and returns the one reply it produced.
  json::Doc request(const std::string& type, const std::string& data,
                    const std::string& text = "") {
    // The reply is looked up as soon as send returns, so it must already be recorded by then.
    // Comparing the counts also catches a request that is answered twice.
    const std::size_t before = dc->sent().size();
    send(type, data, text);
    const auto sent = dc->sent();
    // ASSERT_EQ can't be used in a function that returns a value, so the failure is recorded here
    // and the next line returns an empty document. Without that return, back() would read an older
    // reply or an empty list.
    EXPECT_EQ(sent.size(), before + 1) << type << " " << data;
    if (sent.size() <= before) return json::Doc();
    return *json::parse(sent.back());
  }
  // A reply of another type comes back as its full dump, so a failed comparison shows what was
  // really sent.
  static std::string errorCode(const json::Doc& reply) {
    if (reply.value("type", "") != "clipboard.error") return "not an error: " + reply.dump();
    return reply.at("data").at("code").get<std::string>();
  }
};

TEST_F(ClipboardChannelTest, AnnouncesCapabilitiesFirstOnOpen) {
  // A channel of its own is needed to see the opening messages: the fixture's dc starts a test
  // with an empty sent list, as NothingWhenInactive shows.
  auto dc2 = std::make_shared<testing::FakeDataChannel>();
  auto ch = newControlChannel(controlChannelDeps{Context::root(), host, dc2, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr,
                                                 clipboardHandlers({temp.path()}), clock});
  testing::settleOn(*dc2, ch);
  dc2->open();
  ASSERT_GE(dc2->sent().size(), 2u);
  // The comparison is on raw text, so key order and number format are pinned too. The limits
  // announced here are the ones other tests probe: 32769 bytes of text and 33 files are refused,
  // and 16384 is the read length used for chunks.
  EXPECT_EQ(dc2->sent()[0],
            R"({"type":"clipboard.capabilities","data":{"files":true,"max_chunk":16384,)"
            R"("max_files":32,"max_text_bytes":32768,"text":true,"version":1}})");
  EXPECT_EQ(dc2->types()[1], "control.capabilities");
}

TEST_F(ClipboardChannelTest, GetText) {
  setClipboard(42, "olá <mundo>");
  const auto r = request("clipboard.get", R"({"request_id":"r1"})");
  EXPECT_EQ(dc->sent().back(),
            R"({"type":"clipboard.text","data":{"request_id":"r1","revision":"42"},)"
            R"("text":"olá \u003cmundo\u003e"})");
  EXPECT_EQ(r.value("text", ""), "olá <mundo>");
}

TEST_F(ClipboardChannelTest, GetUnchangedAndTextWhenNoFiles) {
  setClipboard(9, "t");
  // The current revision is 9, so a caller that already knows "9" gets no text back. With "8" the
  // content is sent, and because the clipboard holds no files, asking for files falls back to
  // text.
  auto r = request("clipboard.get", R"({"request_id":"a","since_revision":"9","files":true})");
  EXPECT_EQ(r.at("type"), "clipboard.unchanged");
  EXPECT_EQ(r.at("data"), json::parse(R"({"request_id":"a","revision":"9"})"));
  EXPECT_FALSE(r.contains("text"));
  r = request("clipboard.get", R"({"request_id":"b","since_revision":"8","files":true})");
  EXPECT_EQ(r.at("type"), "clipboard.text");
  EXPECT_EQ(r.at("text"), "t");
}

TEST_F(ClipboardChannelTest, RequestLimitsAndUndecodableData) {
  struct Case {
    std::string data;
    std::string requestID;
  };
  // The first two cases are one character over the limits of 128 and 20. The others have a wrong
  // type, some in fields that a get doesn't use here, so the data is decoded as a whole before
  // anything is served. The request id comes back empty even in the second case, where "x" itself
  // was valid.
  const std::vector<Case> cases = {
      {R"({"request_id":")" + std::string(129, 'x') + R"("})", ""},
      {R"({"request_id":"x","since_revision":")" + std::string(21, '1') + R"("})", ""},
      {R"({"request_id":5})", ""},
      {R"([1,2])", ""},
      {R"({"ids":"x"})", ""},
      {R"({"offset":1.5})", ""},
      {R"("a string")", ""},
  };
  for (const auto& c : cases) {
    const auto r = request("clipboard.get", c.data);
    EXPECT_EQ(errorCode(r), "invalid_request") << c.data;
    ASSERT_TRUE(r.contains("data")) << c.data;
    EXPECT_EQ(r.at("data").at("request_id"), c.requestID) << c.data;
  }
  // 128 bytes of request id and 20 of revision are fine, and echoed.
  const std::string id(128, 'y');
  // Twenty digits don't fit the shell's 32-bit revision, yet the value is accepted as one that
  // simply doesn't match, so the text is sent.
  const auto r = request(
      "clipboard.get", R"({"request_id":")" + id + R"(","since_revision":"12345678901234567890"})");
  EXPECT_EQ(r.at("type"), "clipboard.text");
  EXPECT_EQ(r.at("data").at("request_id"), id);
}

TEST_F(ClipboardChannelTest, TextSizeLimits) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Escaping makes six bytes of one "<": 32768 of them grow to 196608 and are refused, while 10000
  // grow to 60000 and pass. The raw text limit alone would let both through.
  const std::vector<Case> cases = {
      {std::string(32768, 'a'), "clipboard.text"},
      {std::string(32769, 'a'), "text_too_large"},
      // Fits the text limit but not the message limit once "<" is escaped as \u003c.
      {std::string(32768, '<'), "text_too_large"},
      {std::string(10000, '<'), "clipboard.text"},
  };
  for (const auto& c : cases) {
    setClipboard(3, c.text);
    const auto r = request("clipboard.get", R"({"request_id":"q"})");
    const std::string got = r.at("type") == "clipboard.text" ? "clipboard.text" : errorCode(r);
    EXPECT_EQ(got, c.want) << c.text.size();
    // This holds for error replies as well, so a refused text must not be echoed back in the
    // error.
    EXPECT_LE(dc->sent().back().size(), controlChannel::kMaxTextMessage);
  }
}

TEST_F(ClipboardChannelTest, RevisionChangedWhileServing) {
  setClipboard(3, "t");
  {
    std::lock_guard lock(shell->mu);
    // The reply labels its text with a revision, so content read while the revision moves can't be
    // sent under either number. The get has to notice the move and report an error instead.
    shell->bumpAfterReads = 1;  // the revision moves right after the first read
  }
  EXPECT_EQ(errorCode(request("clipboard.get", R"({"request_id":"q"})")),
            "clipboard_changed_or_expired");
}

TEST_F(ClipboardChannelTest, UnavailableClipboard) {
  {
    std::lock_guard lock(shell->mu);
    shell->failReads = true;
    shell->failWrites = true;
  }
  // A failed read and a failed write give the same code, and both still produce a reply, so the
  // caller isn't left waiting.
  EXPECT_EQ(errorCode(request("clipboard.get", R"({"request_id":"q"})")), "clipboard_unavailable");
  EXPECT_EQ(errorCode(request("clipboard.set", R"({"request_id":"q"})", "x")),
            "clipboard_unavailable");
}

TEST_F(ClipboardChannelTest, SetText) {
  setClipboard(10, "old");
  // Text can arrive beside the data or inside it, and the one beside it wins. The reply reports
  // the revision after the write, here 10 + 1 = 11, not the one the write replaced.
  auto r = request("clipboard.set", R"({"request_id":"s","text":"from data"})", "from message");
  EXPECT_EQ(r.at("type"), "clipboard.applied");
  EXPECT_EQ(r.at("data"), json::parse(R"({"ok":true,"request_id":"s","revision":"11"})"));
  {
    std::lock_guard lock(shell->mu);
    EXPECT_EQ(shell->text, "from message");
  }
  // The helper passes an empty message text here, so the text inside the data is used.
  r = request("clipboard.set", R"({"request_id":"s2","text":"from data"})");
  EXPECT_EQ(r.at("type"), "clipboard.applied");
  {
    std::lock_guard lock(shell->mu);
    EXPECT_EQ(shell->text, "from data");
  }
  // A write carries a single key, so setting text doesn't send a file list along with it.
  for (const auto& c : shell->calls()) {
    if (c.method == "clipboard.write") {
      EXPECT_EQ(c.params.size(), 1u) << c.params.dump();
    }
  }

  EXPECT_EQ(errorCode(request("clipboard.set", R"({"request_id":"s"})", std::string(32769, 'a'))),
            "text_too_large");
  // The two writes are the successful sets above. The size check has to come before the shell is
  // called, or the count would be 3.
  EXPECT_EQ(shell->countCalls("clipboard.write"), 2u) << "a refused text is never written";
}

TEST_F(ClipboardChannelTest, FilesInChunks) {
  // Multiplying by the odd number 13 runs through all 256 byte values, zero included, so the
  // transfer is tested with binary data. The size forces several reads: 16384 + 16384 + 7232 =
  // 40000.
  std::string content(40000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i * 13 + 1);
  TempDir files;
  const std::string big = files.write("big.bin", content);
  const std::string small = files.write("small.txt", "hi");
  setClipboard(5, "", {big, small});

  const auto r = request("clipboard.get", R"({"request_id":"g","files":true})");
  ASSERT_EQ(r.at("type"), "clipboard.files") << r.dump();
  const auto& d = r.at("data");
  EXPECT_EQ(d.at("revision"), "5");
  EXPECT_EQ(d.at("request_id"), "g");
  ASSERT_EQ(d.at("files").size(), 2u);
  const std::string manifest = d.at("manifest_id");
  const std::string fileID = d.at("files")[0].at("id");
  // File records keep their field order.
  EXPECT_NE(dc->sent().back().find(R"(","name":"big.bin","size":40000,"mime":)"),
            std::string::npos);

  std::string got;
  bool eof = false;
  // The offset follows the bytes received so far: 0, then 16384, then 32768. The bound of five
  // ends the loop if eof never arrives, and the check after it then fails.
  for (int i = 0; i < 5 && !eof; ++i) {
    const auto c =
        request("clipboard.file.read", json::encode(json::Object{{"request_id", "c"},
                                                                 {"manifest_id", manifest},
                                                                 {"id", fileID},
                                                                 {"offset", got.size()},
                                                                 {"length", 16384}}));
    ASSERT_EQ(c.at("type"), "clipboard.file.chunk") << c.dump();
    EXPECT_EQ(c.at("data").at("offset"), got.size());
    EXPECT_EQ(c.at("data").at("manifest_id"), manifest);
    got += unbase64(c.at("data").at("base64"));
    eof = c.at("data").at("eof");
  }
  EXPECT_TRUE(eof);
  EXPECT_EQ(got, content);

  // Errors of the store reach the viewer as they are.
  const auto again =
      request("clipboard.file.read", json::encode(json::Object{{"request_id", "c"},
                                                               {"manifest_id", manifest},
                                                               {"id", fileID},
                                                               {"offset", 0},
                                                               {"length", 16384}}));
  // The file was already read to its end, so going back to offset 0 is refused: a snapshot's file
  // is read forward, not at random.
  EXPECT_EQ(errorCode(again), "invalid_request");
  const auto unknown =
      request("clipboard.file.read", json::encode(json::Object{{"request_id", "c"},
                                                               {"manifest_id", manifest},
                                                               {"id", "nope"},
                                                               {"offset", 0},
                                                               {"length", 10}}));
  EXPECT_EQ(errorCode(unknown), "unknown_file");

  // A new revision ends the snapshot.
  setClipboard(6, "", {big, small});
  const auto changed =
      request("clipboard.file.read", json::encode(json::Object{{"request_id", "c"},
                                                               {"manifest_id", manifest},
                                                               {"id", d.at("files")[1].at("id")},
                                                               {"offset", 0},
                                                               {"length", 10}}));
  // The paths are the same and this file had not been read yet, so the step from revision 5 to 6
  // is what makes the manifest invalid.
  EXPECT_EQ(errorCode(changed), "clipboard_changed_or_expired");
}

TEST_F(ClipboardChannelTest, FileErrorsFromTheStore) {
  TempDir files;
  ASSERT_EQ(::mkdir(files.join("folder").c_str(), 0700), 0);
  setClipboard(5, "", {files.join("folder")});
  EXPECT_EQ(errorCode(request("clipboard.get", R"({"files":true})")), "directories_not_supported");
  // One path repeated 33 times still exceeds the limit of 32, so entries are counted, not distinct
  // files. The revision is again 5, which shows that the earlier refusal isn't remembered for that
  // revision.
  setClipboard(5, "", std::vector<std::string>(33, files.write("f", "x")));
  EXPECT_EQ(errorCode(request("clipboard.get", R"({"files":true})")), "too_many_files");
}

TEST_F(ClipboardChannelTest, SnapshotLivesOnTheChannelClock) {
  TempDir files;
  setClipboard(5, "", {files.write("f", "abc")});
  const auto r = request("clipboard.get", R"({"files":true})");
  ASSERT_EQ(r.at("type"), "clipboard.files");
  clock.advance(119s);
  // The revision stays 5 in this test, so age alone ends the snapshot. It must survive 119
  // seconds, then be gone after a further 120 without a read.
  channel->clipboard().expire();
  const auto first =
      request("clipboard.file.read",
              json::encode(json::Object{{"manifest_id", r.at("data").at("manifest_id")},
                                        {"id", r.at("data").at("files")[0].at("id")},
                                        {"offset", 0},
                                        {"length", 1}}));
  ASSERT_EQ(first.at("type"), "clipboard.file.chunk");
  clock.advance(120s);
  channel->clipboard().expire();
  // Offset 1 continues right after the one byte read before, and two bytes of "abc" remain. The
  // request would be valid on a live snapshot, so the error can't come from a bad offset.
  const auto c = request("clipboard.file.read",
                         json::encode(json::Object{{"manifest_id", r.at("data").at("manifest_id")},
                                                   {"id", r.at("data").at("files")[0].at("id")},
                                                   {"offset", 1},
                                                   {"length", 10}}));
  EXPECT_EQ(errorCode(c), "clipboard_changed_or_expired");
}

TEST_F(ClipboardChannelTest, NothingWhenInactive) {
  // The messages go through send because request() expects a reply. An inactive host must neither
  // answer nor touch the shell, not even with an error.
  host.state().setActive(false);
  send("clipboard.get", R"({"request_id":"q"})");
  send("clipboard.set", R"({"request_id":"q"})", "x");
  EXPECT_TRUE(dc->sent().empty());
  EXPECT_TRUE(shell->calls().empty());
}

// The bookkeeping of received clipboard files, with clipboard operations that do nothing.
class ReceivedFilesTest : public ::testing::Test {
 protected:
  ReceivedFilesTest()
      : channel(
            std::make_unique<cliptransfer::Store>(), clipboardOperations{}, [] { return true; },
            [this](std::string_view t) { sent.emplace_back(t); }) {}

  // A file in a private folder of its own, as the file transfer makes them.
  std::string temporaryFile(const std::string& name) {
    // The file gets a folder to itself because the channel removes the parent folder along with
    // it. Names must differ within a test, since mkdir fails on a folder that exists.
    const std::string folder = dir.join("kelto-clipboard-" + name);
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the path is handed out.
    std::ofstream(path) << name;
    return path;
  }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }

  // The channel is declared last so that it is destroyed first, while the list its callback writes
  // to and the folder holding its files still exist.
  TempDir dir;
  std::vector<std::string> sent;
  clipboardChannel channel;
};

TEST_F(ReceivedFilesTest, EvictsTheOldestBeyondThirtyTwo) {
  std::vector<std::string> paths;
  for (std::uint32_t id = 1; id <= 33; ++id) {
    paths.push_back(temporaryFile("f" + std::to_string(id)));
    // Recording id 33 pushes out id 1, which leaves 2 to 33, exactly 32 records. Id 2 gets a
    // different fourth argument, which spares its file later.
    channel.record(id, paths.back(), 2, id == 2 ? "" : "7", true);
  }
  EXPECT_FALSE(channel.hasReceived(1));
  EXPECT_FALSE(exists(paths[0]));
  EXPECT_FALSE(exists(std::filesystem::path(paths[0]).parent_path()));
  for (std::uint32_t id = 2; id <= 33; ++id)
    EXPECT_TRUE(channel.hasReceived(id));
  // This evicts id 2: the record is forgotten as before, but its file stays on disk.
  channel.record(34, temporaryFile("f34"), 3, "7", true);
  EXPECT_FALSE(channel.hasReceived(2));
  EXPECT_TRUE(exists(paths[1])) << "a file on the clipboard is never deleted";
}

TEST_F(ReceivedFilesTest, DiscardAndClose) {
  const std::string deferred = temporaryFile("deferred");
  const std::string published = temporaryFile("published");
  const std::string other = temporaryFile("other");
  const std::string ownPath = dir.write("own", "x");
  // The four records cover the outcomes below: 1 is deleted by the close, 2 and 4 keep their
  // files, and 3 is discarded before it. The last argument is false just for the file that has no
  // temporary folder.
  channel.record(1, deferred, 8, "5", true);
  channel.record(2, published, 9, "", true);
  channel.record(3, other, 5, "5", true);
  channel.record(4, ownPath, 1, "5", false);
  channel.discard(3);
  EXPECT_FALSE(channel.hasReceived(3));
  EXPECT_FALSE(exists(other));
  // Closing removes the deferred file and its folder and forgets the record. It also leaves a
  // lasting state that changes how a later record call behaves.
  channel.close();
  EXPECT_FALSE(exists(deferred));
  EXPECT_FALSE(exists(std::filesystem::path(deferred).parent_path()));
  EXPECT_TRUE(exists(published));
  EXPECT_TRUE(exists(ownPath)) << "files outside a temporary folder are never deleted";
  EXPECT_FALSE(channel.hasReceived(1));
  // After the close a deferred file is deleted at once instead of kept.
  const std::string late = temporaryFile("late");
  channel.record(5, late, 4, "5", true);
  EXPECT_FALSE(exists(late));
  EXPECT_FALSE(channel.hasReceived(5));
}

}  // namespace
}  // namespace kelto::core
