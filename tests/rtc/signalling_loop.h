// The signalling side of the tests' and benchmarks' C++ peers: commands arrive as JSON lines on
// standard input (the Node driver relays them from the other side's WebSocket).
// - runSignalling, the answering side: the viewer's offer is answered, its candidates are added.
//     {"type":"offer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"close"}
// - runOffering, the offering side (a peer that stands in for the viewer): its offer goes out,
//   the answer and the candidates that come back are set.
//     {"type":"answer","sdp":...}  {"type":"candidate","candidate":{...}}  {"type":"close"}
// The other commands go to the peer's own handler. Lines that are not JSON objects, and commands
// nobody handles, are ignored.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "rtc/parse/candidate.h"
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

// Reads commands from standard input until it ends or `handle` says otherwise.
inline Next readCommands(
    const std::function<Next(const std::string& type, const json::Doc& doc)>& handle) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto doc = json::parseObject(line);
    if (!doc) continue;
    std::string type;
    json::ObjectReader(*doc).get("type", type);
    if (type == "close") return Next::kStop;
    if (Next next = handle(type, *doc); next != Next::kGoOn) return next;
  }
  return Next::kStop;
}

// Hands a command to the peer's handler, if it has one.
inline Next forward(const CommandHandler& handler, const std::string& type, const json::Doc& doc) {
  return handler ? handler(type, doc) : Next::kGoOn;
}

// Handles commands from standard input until it ends, "close" arrives, or the handler stops or
// fails. `pc` (a pointer to a peer connection) is read anew for every command, so a handler may
// replace the connection. False when the handler failed.
template <class PeerPtr>
bool runSignalling(PeerPtr& pc, const SignallingOptions& options,
                   const CommandHandler& handler = {}) {
  return readCommands([&](const std::string& type, const json::Doc& doc) {
           if (type == "offer") {
             answerOffer(pc, doc, options);
           } else if (type == "candidate") {
             addCandidate(pc, doc, options);
           } else {
             return forward(handler, type, doc);
           }
           return Next::kGoOn;
         }) != Next::kFail;
}

// The offering side: `pc`'s local candidates are reported as "candidate" events, its offer goes
// out as an "offer" event (ahead of them) and is set; then the driver's answer is set and
// `afterAnswer` runs, the driver's candidates are added, and the other commands go to `handler`,
// until standard input ends, "close" arrives, or the handler stops or fails. Errors are reported
// as "error" events; false when no offer could be made or the handler failed.
template <class PeerPtr>
bool runOffering(PeerPtr& pc, const std::function<void()>& afterAnswer,
                 const CommandHandler& handler = {}) {
  pc->onLocalCandidate([](const rtc::CandidateInit& c) {
    emit(R"({"type":"candidate","candidate":)" + rtc::candidateInitJson(c) + "}");
  });
  auto offer = pc->createOffer();
  if (!offer) {
    event("error", {{"message", offer.error().message}});
    return false;
  }
  event("offer", {{"sdp", *offer}});
  if (auto s = pc->setLocalDescription(*offer); !s) {
    event("error", {{"message", s.error().message}});
    return false;
  }
  SignallingOptions candidates;
  candidates.reportCandidateErrors = true;
  return readCommands([&](const std::string& type, const json::Doc& doc) {
           if (type == "answer") {
             std::string sdp;
             json::ObjectReader(doc).get("sdp", sdp);
             if (auto s = pc->setRemoteAnswer(sdp); !s) {
               event("error", {{"message", "answer: " + s.error().message}});
             } else if (afterAnswer) {
               afterAnswer();
             }
           } else if (type == "candidate") {
             addCandidate(pc, doc, candidates);
           } else {
             return forward(handler, type, doc);
           }
           return Next::kGoOn;
         }) != Next::kFail;
}

}  // namespace kelto::testing
