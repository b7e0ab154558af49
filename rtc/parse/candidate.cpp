#include "rtc/parse/candidate.h"

#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "rtc/parse/sdp_lines.h"

namespace kelto::rtc {
namespace {

using sdp_lines::parseNumber;

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s)
    out.push_back(utf8::asciiLower(c));
  return out;
}

bool validToken(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<IceCandidate> parseCandidate(std::string_view text) {
  if (text.size() > 1024) return makeError("candidate too long");
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);

  const std::vector<std::string_view> f = sdp_lines::splitSpaces(text);
  if (f.size() < 8 || f[6] != "typ") return makeError("malformed candidate");

  IceCandidate c;
  c.foundation = std::string(f[0]);
  c.transport = lower(f[2]);
  c.address = std::string(f[4]);
  c.type = std::string(f[7]);
  if (!validToken(f[0]) || f[0].size() > 32) return makeError("malformed candidate foundation");
  if (!parseNumber(f[1], c.component) || c.component < 1 || c.component > 256) {
    return makeError("malformed candidate component");
  }
  if (c.transport != "udp" && c.transport != "tcp")
    return makeError("unsupported candidate transport");
  if (!parseNumber(f[3], c.priority)) return makeError("malformed candidate priority");
  if (!validToken(c.address)) return makeError("malformed candidate address");
  if (!parseNumber(f[5], c.port)) return makeError("malformed candidate port");
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return makeError("unknown candidate type");
  }
  bool haveRelatedPort = false;
  for (std::size_t k = 8; k + 1 < f.size(); k += 2) {
    if (f[k] == "raddr") {
      if (!validToken(f[k + 1])) return makeError("malformed candidate related address");
      c.relatedAddress = std::string(f[k + 1]);
    } else if (f[k] == "rport") {
      if (!parseNumber(f[k + 1], c.relatedPort)) {
        return makeError("malformed candidate related port");
      }
      haveRelatedPort = true;
    } else if (f[k] == "tcptype") {
      c.tcpType = lower(f[k + 1]);
      if (c.tcpType != "active" && c.tcpType != "passive" && c.tcpType != "so") {
        return makeError("unknown candidate tcp type");
      }
    }
  }
  if (haveRelatedPort != !c.relatedAddress.empty()) {
    return makeError("candidate related address without its port");
  }
  return c;
}

bool hasMdnsAddress(const IceCandidate& c) {
  return lower(c.address).ends_with(".local");
}

std::string formatCandidate(const IceCandidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                  c.transport + " " + std::to_string(c.priority) + " " + c.address + " " +
                  std::to_string(c.port) + " typ " + c.type;
  if (!c.relatedAddress.empty()) {
    s += " raddr " + c.relatedAddress + " rport " + std::to_string(c.relatedPort);
  }
  if (!c.tcpType.empty()) s += " tcptype " + c.tcpType;
  return s;
}

Result<CandidateInit> parseCandidateInit(std::string_view text) {
  if (text.size() > kMaxCandidateInitBytes) return makeError("candidate object too large");
  auto doc = json::parseObject(text);
  if (!doc) return doc.error();
  CandidateInit c;
  std::int64_t index = -1;
  bool haveIndex = false;
  json::ObjectReader r(*doc);
  r.get("candidate", c.candidate)
      .get("sdpMid", c.sdpMid)
      .visit("sdpMLineIndex", [&](const json::Doc& v) {
        haveIndex = true;
        return json::toInt64(v, index) && index >= 0 && index <= 1024;
      });
  if (!r.ok()) return makeError("malformed candidate object");
  if (haveIndex) c.sdpMLineIndex = static_cast<int>(index);
  return c;
}

std::string candidateInitJson(const CandidateInit& c) {
  std::string out;
  json::Writer w(out);
  w.beginObject().field("candidate", c.candidate).field("sdpMid", c.sdpMid);
  w.key("sdpMLineIndex");
  if (c.sdpMLineIndex) {
    w.value(*c.sdpMLineIndex);
  } else {
    w.null();
  }
  w.key("usernameFragment").null();
  w.endObject();
  return out;
}

}  // namespace kelto::rtc
