// A technician's viewer built on pion: it offers to receive one video track (pion's default
// codecs) and opens the "control" data channel, with every setting at pion's defaults except
// that loopback candidates are gathered (the tests run where loopback is the only interface).
// pion does not decode, so the video is checked at the RTP level: whole frames are counted by
// the marker bit, and key frames are inspected (VP8: the key frame header with its size; H.264:
// SPS, PPS and IDR units, the picture size read from the SPS).
//
// It speaks JSON lines: on standard output the signalling messages to relay ("webrtc.offer",
// "webrtc.ice_candidate") and reports ("state", "control", "video", "error"); on standard input
// the signalling messages of the core ("webrtc.answer", "webrtc.ice_candidate") and "close".
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/pion/interceptor"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"
)

var outMu sync.Mutex

func emit(v map[string]interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		return
	}
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(b, '\n'))
}

func fail(format string, args ...interface{}) {
	emit(map[string]interface{}{"type": "error", "message": fmt.Sprintf(format, args...)})
}

// video is what the viewer has seen of the stream so far.
type video struct {
	mu            sync.Mutex
	codec         string
	packets       int
	frames        int // packets with the marker bit: the ends of whole frames
	keyFrames     int
	width, height int
	sps, pps, idr bool
	// H.264: the NAL unit types of the access unit being received, and one unit being
	// reassembled from FU-A fragments.
	unitTypes map[byte]bool
	fragment  []byte
}

func (v *video) report() map[string]interface{} {
	v.mu.Lock()
	defer v.mu.Unlock()
	return map[string]interface{}{
		"type": "video", "codec": v.codec, "packets": v.packets, "frames": v.frames,
		"keyFrames": v.keyFrames, "width": v.width, "height": v.height,
		"sps": v.sps, "pps": v.pps, "idr": v.idr,
	}
}

func (v *video) keyFramesSeen() int {
	v.mu.Lock()
	defer v.mu.Unlock()
	return v.keyFrames
}

func (v *video) onPacket(p *rtp.Packet) {
	v.mu.Lock()
	defer v.mu.Unlock()
	v.packets++
	switch strings.ToLower(v.codec) {
	case "video/vp8":
		v.vp8(p.Payload)
	case "video/h264":
		v.h264(p.Payload)
	}
	if p.Marker {
		v.frames++
		if v.unitTypes != nil {
			if v.unitTypes[5] {
				v.idr = true
				if v.unitTypes[7] && v.unitTypes[8] {
					v.keyFrames++
				}
			}
			v.unitTypes = nil
		}
	}
}

// vp8 reads the payload descriptor and, at the start of a key frame, its size.
func (v *video) vp8(b []byte) {
	if len(b) < 1 {
		return
	}
	start := b[0]&0x10 != 0 && b[0]&0x07 == 0
	i := 1
	if b[0]&0x80 != 0 { // extended control bits
		if len(b) < 2 {
			return
		}
		x := b[1]
		i = 2
		if x&0x80 != 0 { // picture id, 7 or 15 bits
			if len(b) <= i {
				return
			}
			if b[i]&0x80 != 0 {
				i += 2
			} else {
				i++
			}
		}
		if x&0x40 != 0 { // TL0PICIDX
			i++
		}
		if x&0x20 != 0 || x&0x10 != 0 { // TID / KEYIDX
			i++
		}
	}
	if !start || len(b) < i+10 {
		return
	}
	h := b[i:]
	if h[0]&0x01 != 0 { // inter frame
		return
	}
	if h[3] != 0x9d || h[4] != 0x01 || h[5] != 0x2a {
		fail("vp8 key frame without its start code")
		return
	}
	v.keyFrames++
	v.width = int(binary.LittleEndian.Uint16(h[6:8]) & 0x3fff)
	v.height = int(binary.LittleEndian.Uint16(h[8:10]) & 0x3fff)
}

// h264 collects the NAL unit types of the packet (single units, STAP-A and FU-A).
func (v *video) h264(b []byte) {
	if len(b) < 1 {
		return
	}
	if v.unitTypes == nil {
		v.unitTypes = map[byte]bool{}
	}
	switch t := b[0] & 0x1f; {
	case t >= 1 && t <= 23:
		v.unit(b)
	case t == 24:
		for i := 1; i+2 <= len(b); {
			n := int(binary.BigEndian.Uint16(b[i : i+2]))
			i += 2
			if i+n > len(b) {
				return
			}
			v.unit(b[i : i+n])
			i += n
		}
	case t == 28:
		if len(b) < 2 {
			return
		}
		if b[1]&0x80 != 0 {
			v.fragment = []byte{b[0]&0xe0 | b[1]&0x1f}
		}
		if v.fragment == nil {
			return
		}
		v.fragment = append(v.fragment, b[2:]...)
		if b[1]&0x40 != 0 {
			v.unit(v.fragment)
			v.fragment = nil
		}
	}
}

func (v *video) unit(n []byte) {
	if len(n) < 1 {
		return
	}
	t := n[0] & 0x1f
	v.unitTypes[t] = true
	switch t {
	case 7:
		v.sps = true
		if w, h, ok := spsSize(n); ok {
			v.width, v.height = w, h
		} else {
			fail("unreadable SPS")
		}
	case 8:
		v.pps = true
	}
}

// bits reads an RBSP (emulation prevention bytes removed) bit by bit.
type bits struct {
	b   []byte
	pos int
	bad bool
}

func (r *bits) u(n int) int {
	x := 0
	for ; n > 0; n-- {
		if r.pos >= len(r.b)*8 {
			r.bad = true
			return 0
		}
		x = x<<1 | int(r.b[r.pos/8]>>(7-r.pos%8)&1)
		r.pos++
	}
	return x
}

func (r *bits) ue() int {
	zeros := 0
	for r.u(1) == 0 {
		if r.bad || zeros > 31 {
			r.bad = true
			return 0
		}
		zeros++
	}
	return (1<<zeros - 1) + r.u(zeros)
}

func (r *bits) se() int {
	k := r.ue()
	if k%2 == 1 {
		return (k + 1) / 2
	}
	return -k / 2
}

// spsSize returns the cropped picture size that a sequence parameter set describes.
func spsSize(n []byte) (int, int, bool) {
	rbsp := make([]byte, 0, len(n))
	zeros := 0
	for _, c := range n[1:] {
		if zeros >= 2 && c == 3 { // emulation prevention byte
			zeros = 0
			continue
		}
		if c == 0 {
			zeros++
		} else {
			zeros = 0
		}
		rbsp = append(rbsp, c)
	}
	r := &bits{b: rbsp}
	profile := r.u(8)
	r.u(16) // constraint flags, level
	r.ue()  // seq_parameter_set_id
	chroma := 1
	switch profile {
	case 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135:
		chroma = r.ue()
		if chroma == 3 {
			r.u(1)
		}
		r.ue()
		r.ue()
		r.u(1)
		if r.u(1) == 1 { // scaling matrices
			lists := 8
			if chroma == 3 {
				lists = 12
			}
			for i := 0; i < lists; i++ {
				if r.u(1) == 1 {
					size := 16
					if i >= 6 {
						size = 64
					}
					last, next := 8, 8
					for j := 0; j < size; j++ {
						if next != 0 {
							next = (last + r.se() + 256) % 256
						}
						if next != 0 {
							last = next
						}
					}
				}
			}
		}
	}
	r.ue() // log2_max_frame_num_minus4
	switch r.ue() {
	case 0:
		r.ue()
	case 1:
		r.u(1)
		r.se()
		r.se()
		for i, k := 0, r.ue(); i < k; i++ {
			r.se()
		}
	}
	r.ue() // max_num_ref_frames
	r.u(1) // gaps_in_frame_num_value_allowed_flag
	wmbs := r.ue() + 1
	hmaps := r.ue() + 1
	frameMbsOnly := r.u(1)
	if frameMbsOnly == 0 {
		r.u(1)
	}
	r.u(1) // direct_8x8_inference_flag
	w := wmbs * 16
	h := (2 - frameMbsOnly) * hmaps * 16
	if r.u(1) == 1 { // cropping
		cx, cy := 1, 2-frameMbsOnly
		if chroma == 1 || chroma == 2 {
			cx = 2
		}
		if chroma == 1 {
			cy *= 2
		}
		left, right, top, bottom := r.ue(), r.ue(), r.ue(), r.ue()
		w -= cx * (left + right)
		h -= cy * (top + bottom)
	}
	return w, h, !r.bad
}

func main() {
	settings := webrtc.SettingEngine{}
	settings.SetIncludeLoopbackCandidate(true)
	// What pion's own NewPeerConnection sets up: the default codecs and interceptors.
	media := &webrtc.MediaEngine{}
	if err := media.RegisterDefaultCodecs(); err != nil {
		fail("codecs: %v", err)
		os.Exit(1)
	}
	registry := &interceptor.Registry{}
	if err := webrtc.RegisterDefaultInterceptors(media, registry); err != nil {
		fail("interceptors: %v", err)
		os.Exit(1)
	}
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings), webrtc.WithMediaEngine(media),
		webrtc.WithInterceptorRegistry(registry))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		fail("peer connection: %v", err)
		os.Exit(1)
	}
	defer pc.Close()
	policy := pc.GetConfiguration().BundlePolicy.String()
	emit(map[string]interface{}{"type": "policy", "requested": policy, "effective": policy})

	v := &video{}
	if _, err := pc.AddTransceiverFromKind(webrtc.RTPCodecTypeVideo,
		webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionRecvonly}); err != nil {
		fail("transceiver: %v", err)
		os.Exit(1)
	}
	pc.OnTrack(func(track *webrtc.TrackRemote, _ *webrtc.RTPReceiver) {
		v.mu.Lock()
		v.codec = track.Codec().MimeType
		v.mu.Unlock()
		emit(map[string]interface{}{"type": "track", "codec": track.Codec().MimeType})
		// Until a key frame has come whole, ask for one now and then: the first frames may
		// have been sent before the connection was up.
		go func() {
			for v.keyFramesSeen() == 0 {
				if pc.WriteRTCP([]rtcp.Packet{&rtcp.PictureLossIndication{MediaSSRC: uint32(track.SSRC())}}) != nil {
					return
				}
				time.Sleep(500 * time.Millisecond)
			}
		}()
		for {
			p, _, err := track.ReadRTP()
			if err != nil {
				return
			}
			v.onPacket(p)
		}
	})
	go func() {
		for range time.Tick(250 * time.Millisecond) {
			emit(v.report())
		}
	}()

	dc, err := pc.CreateDataChannel("control", nil)
	if err != nil {
		fail("data channel: %v", err)
		os.Exit(1)
	}
	dc.OnOpen(func() { emit(map[string]interface{}{"type": "control.open"}) })
	dc.OnClose(func() { emit(map[string]interface{}{"type": "control.close"}) })
	dc.OnMessage(func(m webrtc.DataChannelMessage) {
		if !m.IsString {
			return
		}
		var msg json.RawMessage
		if json.Unmarshal(m.Data, &msg) != nil {
			fail("control message is not JSON: %q", m.Data)
			return
		}
		emit(map[string]interface{}{"type": "control", "message": msg})
	})

	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		emit(map[string]interface{}{"type": "state", "state": s.String()})
	})
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			return
		}
		emit(map[string]interface{}{"type": "webrtc.ice_candidate", "candidate": c.ToJSON()})
	})

	offer, err := pc.CreateOffer(nil)
	if err == nil {
		err = pc.SetLocalDescription(offer)
	}
	if err != nil {
		fail("offer: %v", err)
		os.Exit(1)
	}
	emit(map[string]interface{}{"type": "webrtc.offer", "sdp": offer.SDP})

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		var m struct {
			Type      string                   `json:"type"`
			SDP       string                   `json:"sdp"`
			Candidate *webrtc.ICECandidateInit `json:"candidate"`
		}
		if json.Unmarshal(in.Bytes(), &m) != nil {
			continue
		}
		switch m.Type {
		case "webrtc.answer":
			if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: m.SDP}); err != nil {
				fail("answer: %v", err)
			} else {
				emit(map[string]interface{}{"type": "answered"})
			}
		case "webrtc.ice_candidate":
			if m.Candidate != nil && m.Candidate.Candidate != "" {
				if err := pc.AddICECandidate(*m.Candidate); err != nil {
					fail("candidate: %v", err)
				}
			}
		case "close":
			emit(v.report())
			return
		}
	}
}
