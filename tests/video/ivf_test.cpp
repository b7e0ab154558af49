/*
 * Builds IVF streams byte by byte in memory and checks what NewIVFReader and NextFrame make of
 * them, both for valid input and for each way it can be cut or malformed. fileHeader writes the
 * 32-byte file header, and appendFrame adds a 12-byte frame header plus payload. A MemoryReader
 * then serves those bytes to the reader under test. The last test runs the same loop over a stream
 * that ffmpeg encoded.
 */
#include "video/ivf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/video/media_fixtures.h"

namespace kelto::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults give a valid header, and each argument spoils one field. Numbers are stored low
// byte first, so length 32 becomes 0x20, 0x00. Exactly four bytes of sig are copied, so it must
// hold at least four characters.
Bytes fileHeader(const char* sig = "DKIF", std::uint16_t version = 0, std::uint16_t len = 32) {
  Bytes h(32, 0);
  std::memcpy(h.data(), sig, 4);
  h[4] = static_cast<std::uint8_t>(version);
  h[5] = static_cast<std::uint8_t>(version >> 8);
  h[6] = static_cast<std::uint8_t>(len);
  h[7] = static_cast<std::uint8_t>(len >> 8);
  std::memcpy(&h[8], "VP80", 4);
  // 0x80 + 0x02 * 256 = 128 + 512 = 640.
  h[12] = 0x80;  // width 640
  h[13] = 0x02;
  h[14] = 0xe0;  // height 480
  h[15] = 0x01;
  h[16] = 30;  // denominator
  h[20] = 1;   // numerator
  h[24] = 7;   // frame count
  return h;
}

// size is what the frame header announces and actual is how many payload bytes follow, so a
// smaller actual makes a stream that ends inside the frame.
void appendFrame(Bytes& s, std::uint32_t size, std::uint64_t ts, std::size_t actual) {
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  for (int i = 0; i < 8; ++i)
    s.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  // The pattern repeats only every 256 bytes, so data copied from a slightly wrong offset does not
  // compare equal.
  for (std::size_t i = 0; i < actual; ++i)
    s.push_back(static_cast<std::uint8_t>(i * 7));
}

TEST(IVFReader, ParsesHeaderFields) {
  Bytes s = fileHeader();
  MemoryReader src(s);
  auto r = NewIVFReader(src);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->width(), 640);
  EXPECT_EQ((*r)->height(), 480);
  EXPECT_EQ((*r)->timebaseD(), 30u);
  EXPECT_EQ((*r)->timebaseN(), 1u);
  EXPECT_EQ((*r)->frameCount(), 7u);
  EXPECT_EQ(std::memcmp((*r)->fourCC().data(), "VP80", 4), 0);
  // Exactly a header and nothing more: the stream ends cleanly at the first frame.
  IVFFrame f;
  EXPECT_EQ((*r)->NextFrame(f).error(), kEOF);
}

TEST(IVFReader, RejectsBadFileHeaders) {
  struct Case {
    const char* name;
    Bytes input;
    Error want;
  };
  Bytes partial = fileHeader();
  partial.resize(17);
  // The third bad-value case breaks two fields at once: version 1 and length 20. Expecting the
  // version error there fixes the order in which the checks run.
  const Case cases[] = {
      {"empty input", {}, kEOF},
      {"partial header", partial, kUnexpectedEOF},
      {"signature", fileHeader("RIFF"), makeError("ivf: invalid signature")},
      {"version before length", fileHeader("DKIF", 1, 20), makeError("ivf: unsupported version")},
      {"header length", fileHeader("DKIF", 0, 20), makeError("ivf: invalid header size")},
  };
  for (const Case& c : cases) {
    MemoryReader src(c.input);
    auto r = NewIVFReader(src);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(IVFReader, FrameErrors) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::size_t actual;
    std::size_t cutHeaderTo;  // 0: header complete
    Error want;
  };
  // The oversized case supplies only 10 payload bytes, yet wants the size error and not an
  // unexpected end, so the limit has to be tested before the data is read.
  const Case cases[] = {
      {"empty frame keeps timestamp", 0, 0, 0, makeError("ivf: empty frame")},
      {"cut inside frame data", 100, 40, 0, kUnexpectedEOF},
      {"cut inside frame header", 100, 0, 5, kUnexpectedEOF},
      {"announced size above 16 MiB", kIVFMaxFrameSize + 1, 10, 0,
       makeError("ivf: frame too large")},
  };
  for (const Case& c : cases) {
    Bytes s = fileHeader();
    appendFrame(s, c.size, 0x1122334455ull, c.actual);
    // 32 + 5 = 37 bytes keeps the whole 4-byte size but only one byte of the timestamp.
    if (c.cutHeaderTo != 0) s.resize(32 + c.cutHeaderTo);
    MemoryReader src(s);
    auto r = NewIVFReader(src);
    ASSERT_TRUE(r.ok()) << c.name;
    IVFFrame f;
    auto st = (*r)->NextFrame(f);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name;
    // Even when 40 of 100 bytes arrived, no partial payload may be left in the frame.
    EXPECT_TRUE(f.data.empty()) << c.name;
    // The timestamp is known only once all 12 header bytes are in. The value used needs more than
    // 32 bits, so a truncated read would show.
    if (c.cutHeaderTo == 0) {
      EXPECT_EQ(f.timestamp, 0x1122334455ull) << c.name;
    }
  }
}

TEST(IVFReader, FramesAcrossAnySplitOfTheSource) {
  Bytes s = fileHeader();
  appendFrame(s, 3, 0, 3);
  appendFrame(s, 300000, 1, 300000);  // larger than the read buffer
  appendFrame(s, 1, 2, 1);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, SIZE_MAX}) {
    MemoryReader src(s, chunk);
    auto r = NewIVFReader(src);
    ASSERT_TRUE(r.ok());
    // off follows the frame headers through the stream: 32, then 32 + 12 + 3 = 47, then 47 + 12 +
    // 300000 = 300059.
    std::size_t off = 32;
    for (std::uint64_t ts = 0; ts < 3; ++ts) {
      IVFFrame f;
      ASSERT_TRUE((*r)->NextFrame(f).ok()) << chunk;
      EXPECT_EQ(f.timestamp, ts);
      // This must be an ASSERT, because the comparison below reads that many bytes from both
      // sides.
      ASSERT_EQ(f.data.size(), le32(&s[off]));
      EXPECT_EQ(std::memcmp(f.data.data(), &s[off + 12], f.data.size()), 0);
      off += 12 + f.data.size();
    }
    IVFFrame f;
    EXPECT_EQ((*r)->NextFrame(f).error(), kEOF);
  }
}

class FailingReader final : public ByteReader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override { return makeError("read: boom"); }
};

TEST(IVFReader, SourceErrorsPassThrough) {
  FailingReader src;
  auto r = NewIVFReader(src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "read: boom");
}

TEST(IVFReader, WrapsOnlySmallBuffers) {
  Bytes s = fileHeader();
  MemoryReader src(s);
  BufferedReader small(src, 4096);
  auto a = NewIVFReader(small);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->usesSourceDirectly());

  // The first reader has already consumed the header, so the source must start over for the
  // second.
  src.rewind();
  BufferedReader big(src, kIVFReadBuffer);
  auto b = NewIVFReader(big);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*b)->usesSourceDirectly());
}

TEST(IVFReader, RealEncoderStream) {
  const Bytes s = testing::encodeTestStream(testing::Codec::VP8IVF, 320, 240, 20);
  ASSERT_FALSE(s.empty()) << "ffmpeg could not encode the fixture";
  MemoryReader src(s, 4093);
  auto r = NewIVFReader(src);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->width(), 320);
  EXPECT_EQ((*r)->height(), 240);
  EXPECT_EQ(std::memcmp((*r)->fourCC().data(), "VP80", 4), 0);
  std::size_t frames = 0;
  // Counts the file header, then 12 bytes plus payload per frame. Matching the stream size at the
  // end proves that no bytes were skipped or left over.
  std::size_t bytes = 32;
  IVFFrame f;
  Status st;
  while ((st = (*r)->NextFrame(f)).ok()) {
    EXPECT_EQ(f.timestamp, frames);
    // VP8 frame tag: bit 0 clear marks a keyframe, which must open the stream.
    if (frames == 0) {
      EXPECT_EQ(f.data.data()[0] & 1, 0);
    }
    bytes += 12 + f.data.size();
    ++frames;
  }
  EXPECT_EQ(st.error(), kEOF);
  EXPECT_EQ(frames, 20u);
  EXPECT_EQ(bytes, s.size());
}

}  // namespace
}  // namespace kelto::video
