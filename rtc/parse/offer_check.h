// The steps of answering an offer that need no transport, as a connection takes them: the
// offer's shape (whether it needs a second transport) and its check before the media part has
// a track. Pure functions: the rtc_answer fuzz target runs them without a connection.
#pragma once

#include "base/result.h"
#include "rtc/parse/sdp.h"

namespace kelto::rtc {

// An offer without BUNDLE with more than one section: each section we accept keeps its own
// transport, so a second ICE agent stands by for the second one.
bool offerNeedsSecondTransport(const SessionDescription& offer);

// The answer as the offer's check writes it before the media part has a track: with `video`,
// every video section with a codec is taken, so the transport chosen then is the one the
// answer uses; without, video sections are rejected. `params.video` is not used.
Result<Answer> checkOffer(const SessionDescription& offer, AnswerParams params, bool video);

}  // namespace kelto::rtc
