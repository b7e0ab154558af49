// The receiving end of the streaming benchmark, run in a process of its own so the sender's
// figures are the sender's alone: a controlling libnice agent on 127.0.0.1, an OpenSSL DTLS
// server that checks our certificate against the answer's fingerprint, and libsrtp to
// unprotect and count what arrives.
//
// Signalling is JSON lines: it writes {"type":"offer","sdp":...} (with its candidates) on
// standard output, then reads {"type":"answer","sdp":...}, {"type":"candidate",
// "candidate":"candidate:..."}, {"type":"stats"} (answered with the counters: packets, bytes,
// lost, and the frames ended by a marker bit, "whole_frames" those with none of their packets
// lost, counting from the first packet that arrived) and
// {"type":"close"} on standard input.
#pragma once

namespace kelto::bench {

// profile: "gcm" (AEAD_AES_128_GCM) or "cm" (AES128_CM_SHA1_80). Every packet's sequence
// number is counted; one packet in `verifyEvery` is authenticated and decrypted (libsrtp's
// AES-CM costs more per packet than the whole sending path, so a receiver decrypting every
// packet would fall behind the sender in the runs as fast as the pacer allows). Returns the
// exit code.
int runReceiver(const char* profile, int verifyEvery = 1);

}  // namespace kelto::bench
