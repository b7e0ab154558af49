// The signalling side of the browser tests' C++ peers: commands arrive as JSON lines on standard
// input (the Node driver relays them from the viewer's WebSocket); the viewer's offer is
// answered, its candidates are added, and the other commands go to the peer's own handler.
//   {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"close"}
// Lines that are not JSON objects, and commands nobody handles, are ignored.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "rtc/candidate.h"
#include "tests/rtc/peer_events.h"

namespace kelto::testing {

struct SignallingOptions {
  // Applied to the offer's SDP before it is set.
  std::function<std::string(std::string)> editOffer;
  // Runs once the offer is set, before the answer is created (to add the tracks the answer
  // carries). An error is reported as an "error" event and the offer is not answered.
  std::function<Status()> beforeAnswer;
  // Runs once the answer is set.
  std::function<void()> afterAnswer;
  // The "answer" event goes out before the answer is set, so that it reaches the viewer ahead of
  // the first local candidate (gathering starts when it is set, and candidates are reported
  // from the network thread); false: once it is set.
  bool reportAnswerFirst = true;
  // Reports a candidate that does not parse ("error") or is refused ("candidate-error");
  // false: such candidates are dropped.
  bool reportCandidateErrors = false;
};

// What the peer's handler makes of a command.
enum class Next {
  kGoOn,
  kStop,  // end the loop, as "close" does
  kFail,  // end the loop and the peer with an error
};
using CommandHandler = std::function<Next(const std::string& type, const json::Doc& doc)>;

// Answers the offer in `doc` on `pc`; errors are reported as "error" events.
template <class PeerPtr>
void answerOffer(PeerPtr& pc, const json::Doc& doc, const SignallingOptions& options) {
  std::string sdp;
  json::ObjectReader(doc).get("sdp", sdp);
  if (options.editOffer) sdp = options.editOffer(std::move(sdp));
  if (auto s = pc->setRemoteOffer(sdp); !s) {
    event("error", {{"message", s.error().message}});
    return;
  }
  if (options.beforeAnswer) {
    if (auto s = options.beforeAnswer(); !s) {
      event("error", {{"message", s.error().message}});
      return;
    }
  }
  auto answer = pc->createAnswer();
  if (!answer) {
    event("error", {{"message", answer.error().message}});
    return;
  }
  if (options.reportAnswerFirst) event("answer", {{"sdp", *answer}});
  if (auto s = pc->setLocalDescription(*answer); !s) {
    event("error", {{"message", s.error().message}});
    return;
  }
  if (!options.reportAnswerFirst) event("answer", {{"sdp", *answer}});
  if (options.afterAnswer) options.afterAnswer();
}

// Adds the candidate in `doc` to `pc`.
template <class PeerPtr>
void addCandidate(PeerPtr& pc, const json::Doc& doc, const SignallingOptions& options) {
  std::string raw;
  json::ObjectReader(doc).raw("candidate", raw);
  auto c = rtc::parseCandidateInit(raw);
  if (!c) {
    if (options.reportCandidateErrors) event("error", {{"message", c.error().message}});
    return;
  }
  if (auto s = pc->addRemoteCandidate(*c); !s && options.reportCandidateErrors) {
    event("candidate-error", {{"message", s.error().message}});
  }
}

// Handles commands from standard input until it ends, "close" arrives, or the handler stops or
// fails. `pc` (a pointer to a peer connection) is read anew for every command, so a handler may
// replace the connection. False when the handler failed.
template <class PeerPtr>
bool runSignalling(PeerPtr& pc, const SignallingOptions& options,
                   const CommandHandler& handler = {}) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto doc = json::parseObject(line);
    if (!doc) continue;
    std::string type;
    json::ObjectReader(*doc).get("type", type);
    if (type == "offer") {
      answerOffer(pc, *doc, options);
    } else if (type == "candidate") {
      addCandidate(pc, *doc, options);
    } else if (type == "close") {
      return true;
    } else if (handler) {
      switch (handler(type, *doc)) {
        case Next::kGoOn:
          break;
        case Next::kStop:
          return true;
        case Next::kFail:
          return false;
      }
    }
  }
  return true;
}

}  // namespace kelto::testing
