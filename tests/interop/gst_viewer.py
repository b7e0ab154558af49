#!/usr/bin/python3
"""A technician's viewer built on GStreamer's webrtcbin.

It offers to receive one video track in VP8 or H.264 and opens the "control" data channel,
decodes the video it gets (rtpvp8depay ! vp8dec, or rtph264depay ! avdec_h264) and reports the
size of the decoded frames. The bundle policy is webrtcbin's "bundle-policy" property, given as
the first argument ("balanced", webrtcbin's own default for its JSEP role, or "max-bundle", ...).
The ICE agent is told to gather on 127.0.0.1: the tests run where loopback is the only
interface, and libnice leaves loopback out by itself.

It speaks JSON lines: on standard output the signalling messages to relay ("webrtc.offer",
"webrtc.ice_candidate") and reports ("state", "control", "video", "error"); on standard input
the signalling messages of the core ("webrtc.answer", "webrtc.ice_candidate") and "close".
"""

import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

POLICIES = {
    "none": GstWebRTC.WebRTCBundlePolicy.NONE,
    "balanced": GstWebRTC.WebRTCBundlePolicy.BALANCED,
    "max-compat": GstWebRTC.WebRTCBundlePolicy.MAX_COMPAT,
    "max-bundle": GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE,
}

# The video formats offered, in the order of preference of the offer.
VIDEO_CAPS = (
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
    "rtcp-fb-nack=true,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true;"
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack=true,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true"
)

out_lock = threading.Lock()


def emit(msg):
    with out_lock:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()


def fail(text):
    emit({"type": "error", "message": text})


class Viewer:
    def __init__(self, policy):
        self.loop = GLib.MainLoop()
        self.pipe = Gst.Pipeline.new("viewer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", POLICIES[policy])
        # webrtcbin may keep another policy than the one asked for (1.22 refuses "balanced"
        # and stays at "none"): say which one its offer follows.
        emit({"type": "policy", "requested": policy,
              "effective": self.webrtc.get_property("bundle-policy").value_nick})
        self.pipe.add(self.webrtc)
        self.mids = []
        self.video = {"type": "video", "codec": "", "frames": 0, "width": 0, "height": 0, "sizes": []}
        self.channel = None

        # webrtcbin hands out its ICE agent without a reference of its own (the agent's
        # floating reference is sunk by the binding): keep the wrapper for the viewer's life,
        # so that the agent is not finalised under webrtcbin.
        self.ice = self.webrtc.get_property("ice-agent")
        self.ice.emit("add-local-ip-address", "127.0.0.1")
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("pad-added", self.on_pad_added)
        for prop in ("connection-state", "ice-connection-state"):
            self.webrtc.connect("notify::" + prop, self.on_state, prop)

        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_bus_error)

    def start(self):
        self.pipe.set_state(Gst.State.PLAYING)
        caps = Gst.Caps.from_string(VIDEO_CAPS)
        self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)
        self.channel = self.webrtc.emit("create-data-channel", "control", None)
        if self.channel is None:
            fail("no data channel")
            return
        self.channel.connect("on-open", lambda ch: emit({"type": "control.open"}))
        self.channel.connect("on-close", lambda ch: emit({"type": "control.close"}))
        self.channel.connect("on-message-string", self.on_control_message)
        self.webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(self.on_offer, None))
        GLib.timeout_add(250, self.report)

    def on_offer(self, promise, _):
        promise.wait()
        reply = promise.get_reply()
        offer = reply.get_value("offer") if reply else None
        if offer is None:
            fail("no offer: %s" % (reply.to_string() if reply else "no reply"))
            return
        self.webrtc.emit("set-local-description", offer, None)
        sdp = offer.sdp
        for i in range(sdp.medias_len()):
            self.mids.append(sdp.get_media(i).get_attribute_val("mid") or str(i))
        emit({"type": "webrtc.offer", "sdp": sdp.as_text()})

    def on_ice_candidate(self, _element, mline, candidate):
        mid = self.mids[mline] if mline < len(self.mids) else str(mline)
        emit({"type": "webrtc.ice_candidate",
              "candidate": {"candidate": candidate, "sdpMid": mid, "sdpMLineIndex": mline}})

    def on_state(self, element, _pspec, prop):
        emit({"type": "state", "what": prop, "state": element.get_property(prop).value_nick})

    def on_control_message(self, _channel, text):
        try:
            emit({"type": "control", "message": json.loads(text)})
        except ValueError:
            fail("control message is not JSON: %r" % text[:200])

    def on_pad_added(self, _element, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps() or pad.query_caps(None)
        name = caps.get_structure(0).get_string("encoding-name") or ""
        chains = {"VP8": ("rtpvp8depay", "vp8dec"), "H264": ("rtph264depay", "avdec_h264")}
        if name.upper() not in chains:
            fail("unexpected stream %s" % caps.to_string())
            return
        self.video["codec"] = name.upper()
        depay, dec = chains[name.upper()]
        elements = [Gst.ElementFactory.make(n) for n in ("queue", depay, dec, "videoconvert", "fakesink")]
        if None in elements:
            fail("missing element for %s" % name)
            return
        elements[-1].set_property("sync", False)
        for e in elements:
            self.pipe.add(e)
        for a, b in zip(elements, elements[1:]):
            a.link(b)
        for e in elements:
            e.sync_state_with_parent()
        elements[-1].get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.on_frame)
        pad.link(elements[0].get_static_pad("sink"))
        emit({"type": "track", "codec": name.upper()})
        # Ask for a key frame now and then until one has been decoded: the first frames may
        # have been sent before the connection was up.
        GLib.timeout_add(500, self.request_key_frame, pad)

    def request_key_frame(self, pad):
        if self.video["frames"] > 0:
            return False
        pad.push_event(Gst.Event.new_custom(
            Gst.EventType.CUSTOM_UPSTREAM, Gst.Structure.new_from_string("GstForceKeyUnit, all-headers=true")))
        return True

    def on_frame(self, pad, _info):
        caps = pad.get_current_caps()
        if caps:
            s = caps.get_structure(0)
            w, h = s.get_int("width")[1], s.get_int("height")[1]
            self.video["width"], self.video["height"] = w, h
            if [w, h] not in self.video["sizes"]:
                self.video["sizes"].append([w, h])
        self.video["frames"] += 1
        return Gst.PadProbeReturn.OK

    def report(self):
        emit(dict(self.video))
        return True

    def on_bus_error(self, _bus, message):
        err, debug = message.parse_error()
        fail("%s: %s" % (err.message, debug))

    def on_line(self, line):
        try:
            m = json.loads(line)
        except ValueError:
            return False
        t = m.get("type")
        if t == "webrtc.answer":
            ok, sdp = GstSdp.SDPMessage.new_from_text(m["sdp"])
            if ok != GstSdp.SDPResult.OK:
                fail("unreadable answer")
                return False
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            promise = Gst.Promise.new_with_change_func(self.on_answer_set, None)
            self.webrtc.emit("set-remote-description", answer, promise)
        elif t == "webrtc.ice_candidate":
            c = m.get("candidate") or {}
            if c.get("candidate"):
                self.webrtc.emit("add-ice-candidate", int(c.get("sdpMLineIndex") or 0), c["candidate"])
        elif t == "close":
            self.report()
            self.loop.quit()
        return False

    def on_answer_set(self, promise, _):
        promise.wait()
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            fail("answer refused: %s" % reply.get_value("error"))
        else:
            emit({"type": "answered"})

    def read_input(self):
        for line in sys.stdin:
            GLib.idle_add(self.on_line, line)
        GLib.idle_add(self.loop.quit)


def main():
    policy = sys.argv[1] if len(sys.argv) > 1 else "balanced"
    if policy not in POLICIES:
        sys.exit("unknown bundle policy " + policy)
    Gst.init(None)
    viewer = Viewer(policy)
    viewer.start()
    threading.Thread(target=viewer.read_input, daemon=True).start()
    viewer.loop.run()
    viewer.pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
