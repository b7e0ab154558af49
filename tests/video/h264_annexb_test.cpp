#include "video/h264_annexb.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/video/media_fixtures.h"
#include "video/ivf.h"

namespace kelto::video {
namespace {

using Bytes = std::vector<std::uint8_t>;
using annexb::firstMacroblockInSlice;
using media::annexb::findStartCode;
using media::annexb::startCodeLen;

TEST(AnnexBStartCodes, FindStartCode) {
  struct Case {
    Bytes data;
    std::size_t from;
    std::ptrdiff_t want;
  };
  const Case cases[] = {
      {{0, 0, 1, 9}, 0, 0},
      {{0, 0, 0, 1, 9}, 0, 0},     // four-byte code found at its first zero
      {{7, 0, 0, 0, 0, 1}, 0, 2},  // the smallest position wins
      {{5, 5, 0, 0, 1}, 0, 2},
      {{0, 0, 0}, 0, -1},  // not yet a start code at the very end
      {{0, 0, 2, 0, 1, 0, 0, 1}, 0, 5},
      {{1, 1, 1, 1}, 0, -1},
      {{0, 0, 0, 1}, 1, 1},  // a search from 1 cannot see the zero before it
      {{}, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findStartCode(c.data, c.from), c.want)
        << ::testing::PrintToString(c.data) << " from " << c.from;
  }
  EXPECT_EQ(startCodeLen(Bytes{0, 0, 1}), 3);
  EXPECT_EQ(startCodeLen(Bytes{0, 0, 0, 1}), 4);
  EXPECT_EQ(startCodeLen(Bytes{0, 0, 0}), 0);
  EXPECT_EQ(startCodeLen(Bytes{0, 1}), 0);
}

// The search looks at many positions at once; it must agree with a byte-by-byte reading at
// every length and starting point, start codes near either end and across its 16-byte steps.
TEST(AnnexBStartCodes, FindStartCodeAgreesWithBytewiseSearch) {
  const auto bytewise = [](const Bytes& d, std::size_t from) -> std::ptrdiff_t {
    for (std::size_t j = from; j + 2 < d.size(); ++j) {
      if (d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1) {
        return static_cast<std::ptrdiff_t>(j > from && d[j - 1] == 0 ? j - 1 : j);
      }
    }
    return -1;
  };
  std::mt19937 rng(12);
  const std::uint8_t alphabet[] = {0, 0, 0, 1, 3, 0x65, 0xff};
  for (int round = 0; round < 3000; ++round) {
    Bytes d(rng() % 90);
    const bool sparse = round % 2 == 0;  // mostly coded bytes with the odd start code
    for (auto& b : d)
      b = sparse ? static_cast<std::uint8_t>(0x10 + rng() % 200) : alphabet[rng() % 7];
    if (sparse && d.size() >= 3) {
      const std::size_t at = rng() % (d.size() - 2);
      d[at] = 0;
      d[at + 1] = 0;
      d[at + 2] = 1;
    }
    for (std::size_t from = 0; from <= d.size() + 1; ++from) {
      ASSERT_EQ(findStartCode(d, from), bytewise(d, from))
          << ::testing::PrintToString(d) << " from " << from;
    }
  }
}

// A slice NAL unit (type 1 or 5) whose header begins with first_mb_in_slice = mb.
Bytes slice(std::uint32_t mb, std::uint8_t header = 0x41, std::size_t payload = 6) {
  std::vector<int> bits;
  const std::uint64_t v = std::uint64_t{mb} + 1;
  int n = 0;
  while ((v >> n) > 1)
    ++n;
  for (int i = 0; i < n; ++i)
    bits.push_back(0);
  for (int i = n; i >= 0; --i)
    bits.push_back(static_cast<int>((v >> i) & 1));
  bits.push_back(1);  // slice_type ue(0), then arbitrary bits
  Bytes out{header};
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t b = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      b = static_cast<std::uint8_t>(b << 1);
      if (i + k < bits.size()) b |= static_cast<std::uint8_t>(bits[i + k]);
    }
    out.push_back(b);
  }
  for (std::size_t i = 0; i < payload; ++i)
    out.push_back(static_cast<std::uint8_t>(0x80 | i));
  return out;
}

TEST(AnnexBSliceHeader, FirstMacroblock) {
  struct Case {
    const char* name;
    Bytes nal;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"idr mb 0", slice(0, 0x65), 0u},
      {"non-idr mb 0", slice(0, 0x41), 0u},
      {"mb 120", slice(120), 120u},
      {"mb 8159 (1080p last)", slice(8159), 8159u},
      {"emulation prevention skipped", {0x41, 0x00, 0x00, 0x03, 0x01, 0xff, 0xff, 0xff}, 16777214u},
      {"byte after prevention above 03", {0x41, 0x00, 0x00, 0x03, 0x04, 0xff}, std::nullopt},
      {"prevention byte at end", {0x41, 0x00, 0x00, 0x03}, std::nullopt},
      {"32 leading zeros", {0x41, 0, 0, 0x03, 0, 0, 0x80}, std::nullopt},
      {"header only", {0x65}, std::nullopt},
      {"runs out of bits", {0x41, 0x00, 0x01}, std::nullopt},
      {"not a slice", {0x67, 0x80}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstMacroblockInSlice(c.nal), c.want) << c.name;
  }
}

const Bytes kAUD{0x09, 0xf0};
const Bytes kSPS{0x67, 0x42, 0xc0, 0x1f, 0x8c};
const Bytes kPPS{0x68, 0xce, 0x3c, 0x80};
const Bytes kSEI{0x06, 0x05, 0x01, 0x80};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes sc3(const Bytes& nal) {
  return join({{0, 0, 1}, nal});
}
Bytes sc4(const Bytes& nal) {
  return join({{0, 0, 0, 1}, nal});
}
Bytes au(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    Bytes s = sc4(n);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::vector<Bytes> readAll(const Bytes& stream, std::size_t chunk, Error* last = nullptr) {
  MemoryReader src(stream, chunk);
  AnnexBAccessUnitReader r(&src);
  std::vector<Bytes> out;
  for (;;) {
    auto a = r.NextAccessUnit();
    if (!a.ok()) {
      if (last != nullptr) *last = a.error();
      // A finished stream stays finished.
      if (isEOF(a.error())) {
        EXPECT_EQ(r.NextAccessUnit().error(), kEOF);
      }
      return out;
    }
    out.emplace_back(a->data(), a->data() + a->size());
  }
}

TEST(AnnexBAccessUnitReader, CutsStreams) {
  const Bytes idr = slice(0, 0x65);
  const Bytes p0 = slice(0);
  const Bytes p120 = slice(120);
  const Bytes bad = {0x41, 0x00, 0x00, 0x03, 0x04, 0xff, 0x10};
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {"delimited access units",
       join({sc4(kAUD), sc4(kSPS), sc4(kPPS), sc4(idr), sc4(kAUD), sc4(p0)}),
       {au({kAUD, kSPS, kPPS, idr}), au({kAUD, p0})}},
      {"three-byte start codes come out as four",
       join({sc3(kAUD), sc3(kSPS), sc3(idr), sc3(kAUD), sc3(p0)}),
       {au({kAUD, kSPS, idr}), au({kAUD, p0})}},
      {"bytes before the first start code are dropped",
       join({{0xde, 0xad, 0x00, 0xbe, 0xef}, sc4(kAUD), sc4(idr)}),
       {au({kAUD, idr})}},
      {"without delimiters a slice with mb 0 starts a picture",
       join({sc4(p0), sc4(p0)}),
       {au({p0}), au({p0})}},
      {"without delimiters a later slice of the same picture stays",
       join({sc4(p0), sc4(p120)}),
       {au({p0, p120})}},
      {"a delimiter holds both slices together",
       join({sc4(kAUD), sc4(p0), sc4(p0), sc4(kAUD), sc4(p0)}),
       {au({kAUD, p0, p0}), au({kAUD, p0})}},
      {"parameter sets and SEI after a slice start the next unit",
       join({sc4(p0), sc4(kSEI), sc4(kSPS), sc4(kPPS), sc4(idr), sc4(Bytes{0x0e, 0x01}), sc4(p0)}),
       {au({p0}), au({kSEI, kSPS, kPPS, idr}), au({Bytes{0x0e, 0x01}, p0})}},
      {"an undecodable slice header is no new picture", join({sc4(p0), sc4(bad)}), {au({p0, bad})}},
      {"trailing zeros of the last unit are removed",
       join({sc4(kAUD), sc4(idr), {0, 0, 0}}),
       {au({kAUD, idr})}},
      {"empty units between adjacent start codes are skipped",
       join({sc4(kAUD), {0, 0, 1}, sc4(idr)}),
       {au({kAUD, idr})}},
      {"only garbage", {1, 2, 3, 4, 0, 0}, {}},
      {"empty stream", {}, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, SIZE_MAX}) {
      Error last;
      EXPECT_EQ(readAll(c.stream, chunk, &last), c.want) << c.name << " chunk " << chunk;
      EXPECT_EQ(last, kEOF) << c.name;
    }
  }
}

// Yields a fixed stream, then fails instead of ending.
class BrokenPipe final : public ByteReader {
 public:
  explicit BrokenPipe(Bytes data) : data_(std::move(data)), mem_(data_) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override {
    auto n = mem_.read(dst);
    if (!n.ok()) return makeError("read: broken pipe");
    return n;
  }

 private:
  Bytes data_;
  MemoryReader mem_;
};

TEST(AnnexBAccessUnitReader, ReadErrorDropsThePartialUnit) {
  BrokenPipe src(join({sc4(kAUD), sc4(slice(0)), sc4(kAUD), sc4(slice(0))}));
  AnnexBAccessUnitReader r(&src);
  auto first = r.NextAccessUnit();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Bytes(first->data(), first->data() + first->size()), au({kAUD, slice(0)}));
  auto second = r.NextAccessUnit();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "read: broken pipe");
}

TEST(AnnexBAccessUnitReader, NullSourceEndsAtOnce) {
  AnnexBAccessUnitReader r(nullptr);
  EXPECT_EQ(r.NextAccessUnit().error(), kEOF);
}

// An endless source of bytes that never form a start code, after one start code or none.
class Noise final : public ByteReader {
 public:
  explicit Noise(bool startCode) : started_(!startCode) {}
  Result<std::size_t> read(std::span<std::uint8_t> dst) override {
    if (sent_ > (64u << 20)) return kEOF;  // a bound for a faulty reader, never reached
    for (auto& b : dst)
      b = 0x55;
    if (!started_ && dst.size() >= 4) {
      dst[0] = 0, dst[1] = 0, dst[2] = 1, dst[3] = 0x41;
      started_ = true;
    }
    sent_ += dst.size();
    return dst.size();
  }
  std::size_t sent_ = 0;
  bool started_ = false;
};

// A unit that never ends, and output that never starts one, are both refused at the cap
// instead of being read for ever.
TEST(AnnexBAccessUnitReader, EndlessOutputWithoutStartCodesIsRefusedAtTheCap) {
  for (const bool startCode : {true, false}) {
    Noise src(startCode);
    AnnexBAccessUnitReader r(&src);
    auto a = r.NextAccessUnit();
    ASSERT_FALSE(a.ok()) << startCode;
    EXPECT_EQ(a.error().message, "annexb: no start code within 16 MiB") << startCode;
    EXPECT_LT(src.sent_, (17u << 20) + kAnnexBReadChunk) << startCode;
  }
}

TEST(AnnexBAccessUnitReader, AccessUnitCap) {
  // Delimited unit of many slices that never closes: 40 slices of 1 MiB.
  Bytes big(1u << 20, 0x55);
  big[0] = 0x41;
  big[1] = 0x88;
  Bytes stream = sc4(kAUD);
  for (int i = 0; i < 40; ++i) {
    Bytes s = sc4(big);
    stream.insert(stream.end(), s.begin(), s.end());
  }
  Error last;
  EXPECT_TRUE(readAll(stream, SIZE_MAX, &last).empty());
  EXPECT_EQ(last.message, "annexb: access unit larger than 32 MiB");
}

TEST(AnnexBAccessUnitReader, RealEncoderStream) {
  const Bytes s = testing::encodeTestStream(testing::Codec::H264AnnexB, 640, 360, 35);
  ASSERT_FALSE(s.empty()) << "ffmpeg could not encode the fixture";
  const auto units = readAll(s, 4093);
  ASSERT_EQ(units.size(), 35u);
  std::size_t idrs = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Bytes& u = units[i];
    ASSERT_GE(u.size(), 6u);
    // Every unit opens with a four-byte start code and its delimiter.
    EXPECT_EQ(Bytes(u.begin(), u.begin() + 5), (Bytes{0, 0, 0, 1, 0x09})) << i;
    bool sps = false;
    bool idr = false;
    for (std::size_t k = 0; k + 4 < u.size(); ++k) {
      if (u[k] == 0 && u[k + 1] == 0 && u[k + 2] == 1) {
        const int type = u[k + 3] & 0x1f;
        sps |= type == 7;
        idr |= type == 5;
      }
    }
    if (idr) {
      ++idrs;
      EXPECT_TRUE(sps) << "keyframe " << i << " carries its parameter sets";
    }
  }
  EXPECT_TRUE(units[0].size() > 5);
  EXPECT_EQ(idrs, 2u);  // GOP of 30 over 35 frames
}

}  // namespace
}  // namespace kelto::video

namespace kelto::video {
namespace {

// Damaged encoder output (flipped bytes, cuts) ends in a result or an error, never in a crash or
// an endless loop, and nothing comes out that was not put in.
TEST(ReadersOnDamagedStreams, EndCleanly) {
  const Bytes h264 = testing::encodeTestStream(testing::Codec::H264AnnexB, 160, 120, 6);
  const Bytes ivf = testing::encodeTestStream(testing::Codec::VP8IVF, 160, 120, 6);
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(ivf.empty());
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    const Bytes& base = (round % 2 == 0) ? h264 : ivf;
    Bytes s = base;
    const int flips = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < flips; ++i) {
      s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
    }
    s.resize(rng() % (s.size() + 1));
    const std::size_t chunk = 1 + rng() % 5000;

    MemoryReader a(s, chunk);
    AnnexBAccessUnitReader r(&a);
    std::size_t out = 0;
    for (int i = 0; i < 100000; ++i) {
      auto u = r.NextAccessUnit();
      if (!u.ok()) break;
      out += u->size();
    }
    // Start codes may grow from three bytes to four, once per NAL unit at most.
    EXPECT_LE(out, s.size() * 2 + 8) << round;

    MemoryReader b(s, chunk);
    auto v = NewIVFReader(b);
    if (!v.ok()) continue;
    std::size_t frames = 0;
    IVFFrame f;
    while ((*v)->NextFrame(f).ok())
      ++frames;
    EXPECT_LE(frames * 13, s.size()) << round;
  }
}

}  // namespace
}  // namespace kelto::video
