// A full-screen window that changes between two colours on every press of the first mouse
// button: what the click-to-photon benchmark clicks on. It prints "ready WIDTH HEIGHT" once the
// window is mapped, then "press N NS" for the N-th press (counted from 1), where NS is the
// CLOCK_MONOTONIC time in nanoseconds at which the press was read, after the new colour has
// been handed to the X server. Colours: first, then second, then first again, and so on.
//
// Usage: colour_toggle R,G,B R,G,B  (the display from $DISPLAY)
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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

static int onError(Display* display) {
  (void)display;
  fprintf(stderr, "colour_toggle: lost the connection to the X server\n");
  exit(1);
}

int main(int argc, char** argv) {
  unsigned long rgb[2][3];
  if (argc != 3 || !parseColour(argv[1], rgb[0]) || !parseColour(argv[2], rgb[1])) {
    fprintf(stderr, "usage: colour_toggle R,G,B R,G,B\n");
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
  int shown = 0;
  unsigned long presses = 0;
  for (;;) {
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
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      presses++;
      printf("press %lu %lld\n", presses, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
      fflush(stdout);
    }
  }
}
