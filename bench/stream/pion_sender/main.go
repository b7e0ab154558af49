// A reference sender built on pion: it streams a recorded file (IVF for VP8, Annex B for
// H.264) on one video track at the stream's frame rate, with every setting at pion's defaults
// except that only loopback UDP candidates are gathered and mDNS is off (the benchmark sends
// nowhere else). pion does not pace: each frame's packets leave as WriteSample makes them.
//
// The file is read whole before the connection with pion's own readers (ivfreader, h264reader:
// the H.264 units are grouped into access units at each delimiter), so the figures are those
// of the sending stack; h264reader reads one byte per call, which would otherwise weigh as much
// as the stack at 8 Mbit/s.
//
// It answers an offer and speaks JSON lines. Standard input: {"type":"offer","sdp":...},
// {"type":"candidate","candidate":"candidate:..."}, {"type":"close"}. Standard output:
// {"type":"answer","sdp":...}, {"type":"candidate","candidate":"candidate:..."},
// {"type":"connected"}, {"type":"streaming"}, then {"type":"done",...} with the frames and
// bytes written and the process's own CPU seconds (getrusage), wall seconds and peak resident
// set (VmHWM) over the streaming window; {"type":"error","message":...} on failure.
//
// Usage: pion-sender -codec vp8|h264 -file PATH -fps 30 -seconds 30
package main

import (
	"bufio"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/webrtc/v3"
	"github.com/pion/webrtc/v3/pkg/media"
	"github.com/pion/webrtc/v3/pkg/media/h264reader"
	"github.com/pion/webrtc/v3/pkg/media/ivfreader"
)

var outMu sync.Mutex

func emit(v map[string]interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		fmt.Fprintf(os.Stderr, "pion-sender: cannot encode a message: %v\n", err)
		return
	}
	outMu.Lock()
	defer outMu.Unlock()
	if _, err := os.Stdout.Write(append(b, '\n')); err != nil {
		fmt.Fprintf(os.Stderr, "pion-sender: cannot write: %v\n", err)
	}
}

func fail(format string, args ...interface{}) {
	emit(map[string]interface{}{"type": "error", "message": fmt.Sprintf(format, args...)})
	os.Exit(1)
}

// readFrames returns the frames of the file: IVF frames, or H.264 access units in Annex B
// (each unit behind a four-byte start code, a new unit at each access unit delimiter).
func readFrames(codec, path string) ([][]byte, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var frames [][]byte
	switch codec {
	case "vp8":
		r, _, err := ivfreader.NewWith(f)
		if err != nil {
			return nil, err
		}
		for {
			frame, _, err := r.ParseNextFrame()
			if errors.Is(err, io.EOF) {
				break
			}
			if err != nil {
				return nil, err
			}
			frames = append(frames, frame)
		}
	case "h264":
		r, err := h264reader.NewReader(bufio.NewReaderSize(f, 1<<20))
		if err != nil {
			return nil, err
		}
		var unit []byte
		for {
			nal, err := r.NextNAL()
			if errors.Is(err, io.EOF) {
				break
			}
			if err != nil {
				return nil, err
			}
			if nal.UnitType == h264reader.NalUnitTypeAUD && len(unit) > 0 {
				frames = append(frames, unit)
				unit = nil
			}
			unit = append(unit, 0, 0, 0, 1)
			unit = append(unit, nal.Data...)
		}
		if len(unit) > 0 {
			frames = append(frames, unit)
		}
	default:
		return nil, fmt.Errorf("unknown codec %q", codec)
	}
	if len(frames) == 0 {
		return nil, fmt.Errorf("no frames in %s", path)
	}
	return frames, nil
}

func cpuSeconds() float64 {
	var u syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &u); err != nil {
		fail("getrusage: %v", err)
	}
	return float64(u.Utime.Sec+u.Stime.Sec) + float64(u.Utime.Usec+u.Stime.Usec)/1e6
}

// peakRssKiB is the process's peak resident set (VmHWM in /proc/self/status).
func peakRssKiB() (int64, error) {
	status, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return 0, err
	}
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, "VmHWM:") {
			fields := strings.Fields(line[len("VmHWM:"):])
			if len(fields) == 0 {
				break
			}
			return strconv.ParseInt(fields[0], 10, 64)
		}
	}
	return 0, errors.New("no VmHWM in /proc/self/status")
}

func main() {
	codec := flag.String("codec", "vp8", "vp8 or h264")
	file := flag.String("file", "", "the stream file (IVF or Annex B)")
	fps := flag.Int("fps", 30, "frames per second")
	seconds := flag.Float64("seconds", 30, "how long to stream")
	flag.Parse()
	if *file == "" || *fps <= 0 || *seconds <= 0 {
		fail("usage: pion-sender -codec vp8|h264 -file PATH -fps N -seconds S")
	}
	frames, err := readFrames(*codec, *file)
	if err != nil {
		fail("reading %s: %v", *file, err)
	}

	settings := webrtc.SettingEngine{}
	settings.SetIncludeLoopbackCandidate(true)
	settings.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	settings.SetIPFilter(func(ip net.IP) bool { return ip.IsLoopback() && ip.To4() != nil })
	settings.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	// What pion's own NewPeerConnection sets up: the default codecs and interceptors.
	mediaEngine := &webrtc.MediaEngine{}
	if err := mediaEngine.RegisterDefaultCodecs(); err != nil {
		fail("codecs: %v", err)
	}
	registry := &interceptor.Registry{}
	if err := webrtc.RegisterDefaultInterceptors(mediaEngine, registry); err != nil {
		fail("interceptors: %v", err)
	}
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings), webrtc.WithMediaEngine(mediaEngine),
		webrtc.WithInterceptorRegistry(registry))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		fail("peer connection: %v", err)
	}
	defer pc.Close()

	capability := webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeVP8, ClockRate: 90000}
	if *codec == "h264" {
		capability = webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264, ClockRate: 90000,
			SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}
	}
	track, err := webrtc.NewTrackLocalStaticSample(capability, "screen", "kelto")
	if err != nil {
		fail("track: %v", err)
	}

	connected := make(chan struct{})
	var once sync.Once
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		switch s {
		case webrtc.PeerConnectionStateConnected:
			once.Do(func() { close(connected) })
		case webrtc.PeerConnectionStateFailed:
			fail("connection failed")
		}
	})
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			return
		}
		emit(map[string]interface{}{"type": "candidate", "candidate": c.ToJSON().Candidate})
	})

	go func() {
		in := bufio.NewScanner(os.Stdin)
		in.Buffer(make([]byte, 1<<20), 1<<20)
		for in.Scan() {
			var m struct {
				Type      string `json:"type"`
				SDP       string `json:"sdp"`
				Candidate string `json:"candidate"`
			}
			if err := json.Unmarshal(in.Bytes(), &m); err != nil {
				fail("input is not JSON: %v", err)
			}
			switch m.Type {
			case "offer":
				if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: m.SDP}); err != nil {
					fail("offer: %v", err)
				}
				sender, err := pc.AddTrack(track)
				if err != nil {
					fail("track: %v", err)
				}
				// RTCP from the receiver is read (and dropped) so the interceptors see it.
				go func() {
					buf := make([]byte, 1500)
					for {
						if _, _, err := sender.Read(buf); err != nil {
							return
						}
					}
				}()
				answer, err := pc.CreateAnswer(nil)
				if err == nil {
					err = pc.SetLocalDescription(answer)
				}
				if err != nil {
					fail("answer: %v", err)
				}
				emit(map[string]interface{}{"type": "answer", "sdp": answer.SDP})
			case "candidate":
				if m.Candidate != "" {
					if err := pc.AddICECandidate(webrtc.ICECandidateInit{Candidate: m.Candidate}); err != nil {
						fail("candidate: %v", err)
					}
				}
			case "close":
				os.Exit(0)
			}
		}
		// The harness went away: nothing is left to do.
		os.Exit(0)
	}()

	select {
	case <-connected:
	case <-time.After(20 * time.Second):
		fail("not connected")
	}
	emit(map[string]interface{}{"type": "connected"})

	frameDuration := time.Second / time.Duration(*fps)
	window := time.Duration(*seconds * float64(time.Second))
	emit(map[string]interface{}{"type": "streaming"})
	cpu0 := cpuSeconds()
	start := time.Now()
	next := start
	written, writeErrors, byteCount := 0, 0, 0
	for i := 0; time.Since(start) < window; i++ {
		next = next.Add(frameDuration)
		time.Sleep(time.Until(next))
		frame := frames[i%len(frames)]
		if err := track.WriteSample(media.Sample{Data: frame, Duration: frameDuration}); err != nil {
			writeErrors++
		}
		written++
		byteCount += len(frame)
	}
	wall := time.Since(start).Seconds()
	cpu := cpuSeconds() - cpu0
	peak, err := peakRssKiB()
	if err != nil {
		fail("peak resident set: %v", err)
	}
	held := 0
	for _, f := range frames {
		held += len(f)
	}
	emit(map[string]interface{}{"type": "done", "frames": written, "bytes": byteCount,
		"write_errors": writeErrors, "cpu_seconds": cpu, "wall_seconds": wall,
		"peak_rss_kib": peak, "held_bytes": held})
	// Stays connected until the harness has read the receiver's counters and says "close".
	select {}
}
