/*
 * Checks the parser and formatter for ICE candidate lines, and the JSON form in which a candidate
 * travels with its media section. Accepted input is checked field by field, and formatting is
 * checked against exact text. Malformed input must come back as an error result.
 */
#include "rtc/parse/candidate.h"

#include <gtest/gtest.h>

namespace kelto::rtc {
namespace {

TEST(Candidate, ParsesBrowserForms) {
  // The trailing generation, ufrag and network-id pairs have no field checked here, but they must
  // not make the line fail.
  auto host = parseCandidate(
      "candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 ufrag M8cV "
      "network-id 1");
  ASSERT_TRUE(host.ok()) << host.error().message;
  EXPECT_EQ(host->foundation, "1467250027");
  EXPECT_EQ(host->component, 1);
  EXPECT_EQ(host->transport, "udp");
  EXPECT_EQ(host->priority, 2122260223u);
  EXPECT_EQ(host->address, "127.0.0.1");
  EXPECT_EQ(host->port, 46243);
  EXPECT_EQ(host->type, "host");

  // The "a=" prefix and the line ending are accepted, and the transport is lowercased: "UDP" reads
  // back as "udp".
  auto relay = parseCandidate(
      "a=candidate:3 1 UDP 41885439 10.0.0.1 3478 typ relay raddr 192.168.1.2 rport 5000\r\n");
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(relay->transport, "udp");
  EXPECT_EQ(relay->relatedAddress, "192.168.1.2");
  EXPECT_EQ(relay->relatedPort, 5000);

  auto tcp = parseCandidate("candidate:4 1 tcp 1518280447 ::1 9 typ host tcptype active");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->tcpType, "active");

  // A .local name is kept as text in the address field.
  auto mdns = parseCandidate("candidate:5 1 udp 2122260223 0f3c1e2d-aaaa.local 5000 typ host");
  ASSERT_TRUE(mdns.ok());
  EXPECT_EQ(mdns->address, "0f3c1e2d-aaaa.local");
}

TEST(Candidate, FormatRoundTrips) {
  // The empty last field must leave nothing behind in the formatted line.
  IceCandidate c{"abc", 1, "udp", 100, "127.0.0.1", 4000, "srflx", "10.0.0.1", 3000, ""};
  EXPECT_EQ(formatCandidate(c),
            "candidate:abc 1 udp 100 127.0.0.1 4000 typ srflx raddr 10.0.0.1 rport 3000");
  auto back = parseCandidate(formatCandidate(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(Candidate, RejectsMalformed) {
  // Each line breaks one rule, so a failure names the check that was lost. The last two show that
  // a relay's raddr and rport are only accepted together, and 99999999999 does not fit in 32 bits.
  for (const char* text : {
           "",
           "candidate:",
           "candidate:1 1 udp 1 127.0.0.1 5000 host",       // no "typ"
           "candidate:1 1 udp 1 127.0.0.1 5000 typ",        // no type
           "candidate:1 0 udp 1 127.0.0.1 5000 typ host",   // component 0
           "candidate:1 1 sctp 1 127.0.0.1 5000 typ host",  // transport
           "candidate:1 1 udp x 127.0.0.1 5000 typ host",   // priority
           "candidate:1 1 udp 1 127.0.0.1 70000 typ host",  // port
           "candidate:1 1 udp 1 127.0.0.1 5000 typ magic",  // type
           "candidate:1 1 udp 1 127.0.0.1 5000 typ host rport x",
           "candidate:1 1 tcp 1 127.0.0.1 5000 typ host tcptype sideways",
           "candidate:1 1 udp 99999999999 127.0.0.1 5000 typ host",
           "candidate:1 1 udp 1 10.0.0.1 5000 typ relay rport 5000",
           "candidate:1 1 udp 1 10.0.0.1 5000 typ relay raddr 10.0.0.2",
       }) {
    EXPECT_FALSE(parseCandidate(text).ok()) << text;
  }
  // Every field is in its place here; what stands out is the 2000-character address.
  EXPECT_FALSE(
      parseCandidate("candidate:1 1 udp 1 " + std::string(2000, 'a') + " 1 typ host").ok());
}

TEST(CandidateInit, JsonBothWays) {
  // SDPMID still fills sdpMid, so keys match in any case, and the unknown key's array is skipped.
  auto c = parseCandidateInit(
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5 typ host","SDPMID":"0","sdpMLineIndex":1,"usernameFragment":"x","other":[1]})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->sdpMid, "0");
  EXPECT_EQ(c->sdpMLineIndex, 1);
  EXPECT_EQ(
      candidateInitJson(CandidateInit{"candidate:x", "1", 1}),
      R"({"candidate":"candidate:x","sdpMid":"1","sdpMLineIndex":1,"usernameFragment":null})");

  // A null index reads as absent, not as 0, which would name the first media section.
  auto end = parseCandidateInit(R"({"candidate":"","sdpMid":"0","sdpMLineIndex":null})");
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->candidate.empty());
  EXPECT_FALSE(end->sdpMLineIndex.has_value());

  // An index must be a non-negative integer: 1.5 and "0" are refused, not converted.
  for (const char* bad : {"[]", "{", R"({"candidate":5})", R"({"sdpMLineIndex":-1})",
                          R"({"sdpMLineIndex":1.5})", R"({"sdpMLineIndex":"0"})"}) {
    EXPECT_FALSE(parseCandidateInit(bad).ok()) << bad;
  }
  // Unknown keys are ignored, but not read past the object's bound.
  const std::string padded = R"({"candidate":"","pad":")";
  // The 2 taken off is for the closing quote and brace, so this text is exactly
  // kMaxCandidateInitBytes long. The refused one below exceeds the bound by 25 bytes: 23 of prefix
  // and 2 of closing.
  const std::string fits =
      padded + std::string(kMaxCandidateInitBytes - padded.size() - 2, 'x') + "\"}";
  EXPECT_TRUE(parseCandidateInit(fits).ok());
  EXPECT_FALSE(parseCandidateInit(padded + std::string(kMaxCandidateInitBytes, 'x') + "\"}").ok());
}

}  // namespace
}  // namespace kelto::rtc
