// A full-screen window that changes between two colours on every press of the first mouse
// button: what the click-to-photon benchmark clicks on. It prints "ready WIDTH HEIGHT" once the
// window is mapped, then "press N NS" for the N-th press (counted from 1), where NS is the
// CLOCK_MONOTONIC time in nanoseconds at which the press was read, after the new colour has
// been handed to the X server. Colours: first, then second, then first again, and so on.
// With "busy", the lower left quarter of the window is filled with new random pixels 30 times a
// second, a picture no encoder can compress, so that the stream runs at its full bitrate.
//
// Usage: colour_toggle R,G,B R,G,B [busy]  (the display from $DISPLAY)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static const long kNoisePeriodNs = 1000000000L / 30;

static unsigned long channel(unsigned long value, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1))
    shift++;
  unsigned long top = mask >> shift;
  return ((value * top / 255) << shift) & mask;
}

static int parseColour(const char* text, unsigned long rgb[3]) {
  return sscanf(text, "%lu,%lu,%lu", &rgb[0], &rgb[1], &rgb[2]) == 3 && rgb[0] < 256 &&
         rgb[1] < 256 && rgb[2] < 256;
}

static long long monotonicNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// xorshift64: cheap, and plenty for pixels that only have to defeat an encoder.
static void fillNoise(XImage* image, uint64_t* state) {
  uint64_t x = *state;
  size_t words = (size_t)image->bytes_per_line * (size_t)image->height / sizeof x;
  for (size_t i = 0; i < words; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(image->data + i * sizeof x, &x, sizeof x);
  }
  *state = x;
}

// Waits until the X connection has an event or the deadline (CLOCK_MONOTONIC ns) has passed.
static void waitForEvent(Display* display, long long deadline) {
  if (XPending(display)) return;
  long long left = deadline - monotonicNs();
  if (left <= 0) return;
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(ConnectionNumber(display), &fds);
  struct timeval timeout = {(time_t)(left / 1000000000LL),
                            (suseconds_t)(left % 1000000000LL / 1000)};
  if (select(ConnectionNumber(display) + 1, &fds, NULL, NULL, &timeout) < 0 && errno != EINTR) {
    perror("colour_toggle: select");
    exit(1);
  }
}

static int onError(Display* display) {
  (void)display;
  fprintf(stderr, "colour_toggle: lost the connection to the X server\n");
  exit(1);
}

int main(int argc, char** argv) {
  unsigned long rgb[2][3];
  int busy = argc == 4 && strcmp(argv[3], "busy") == 0;
  if ((argc != 3 && !busy) || !parseColour(argv[1], rgb[0]) || !parseColour(argv[2], rgb[1])) {
    fprintf(stderr, "usage: colour_toggle R,G,B R,G,B [busy]\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "colour_toggle: cannot open the display '%s'\n", XDisplayName(NULL));
    return 1;
  }
  XSetIOErrorHandler(onError);
  int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  if (visual->class != TrueColor) {
    fprintf(stderr, "colour_toggle: the default visual is not TrueColor\n");
    return 1;
  }
  unsigned long pixel[2];
  for (int i = 0; i < 2; i++) {
    pixel[i] = channel(rgb[i][0], visual->red_mask) | channel(rgb[i][1], visual->green_mask) |
               channel(rgb[i][2], visual->blue_mask);
  }
  int width = DisplayWidth(display, screen);
  int height = DisplayHeight(display, screen);
  // Override-redirect and mapped last: on top of every other window, with no window manager.
  XSetWindowAttributes attributes;
  attributes.background_pixel = pixel[0];
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask | StructureNotifyMask;
  Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)width,
                                (unsigned)height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, window);
  XImage* noise = NULL;
  GC gc = NULL;
  uint64_t noiseState = 0x9e3779b97f4a7c15u;
  long long nextNoise = monotonicNs();
  if (busy) {
    unsigned noiseWidth = (unsigned)width / 2;
    unsigned noiseHeight = (unsigned)height / 2;
    noise = XCreateImage(display, visual, (unsigned)DefaultDepth(display, screen), ZPixmap, 0, NULL,
                         noiseWidth, noiseHeight, 32, 0);
    if (!noise || !(noise->data = calloc(noiseHeight, (size_t)noise->bytes_per_line))) {
      fprintf(stderr, "colour_toggle: no memory for the noise image\n");
      return 1;
    }
    gc = XCreateGC(display, window, 0, NULL);
  }
  int shown = 0;
  unsigned long presses = 0;
  for (;;) {
    if (busy) {
      waitForEvent(display, nextNoise);
      if (monotonicNs() >= nextNoise) {
        fillNoise(noise, &noiseState);
        XPutImage(display, window, gc, noise, 0, 0, 0, height / 2, (unsigned)noise->width,
                  (unsigned)noise->height);
        // Waits until the server has drawn it: images queued in the connection would hold
        // back the colour change of the next press behind them.
        XSync(display, False);
        nextNoise += kNoisePeriodNs;
        if (nextNoise < monotonicNs()) nextNoise = monotonicNs() + kNoisePeriodNs;
      }
      if (!XPending(display)) continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && event.xmap.window == window) {
      printf("ready %d %d\n", width, height);
      fflush(stdout);
    } else if (event.type == ButtonPress && event.xbutton.button == Button1) {
      shown = 1 - shown;
      XSetWindowBackground(display, window, pixel[shown]);
      XClearWindow(display, window);
      XFlush(display);
      long long now = monotonicNs();
      presses++;
      printf("press %lu %lld\n", presses, now);
      fflush(stdout);
    }
  }
}
