// velm-test-screen: X clients that the screen-streaming tests run on the host's and the
// viewer's X servers. Every line on stdout is one JSON object, flushed; `t_us` is
// CLOCK_MONOTONIC in microseconds. Exit 0 on an orderly stop (SIGTERM, SIGINT, --seconds,
// quit), 1 on an X failure ({"error":...} printed), 2 on bad arguments.
//
// paint --display :H [--moving] [--seconds N]
//   An override-redirect window over the whole screen (named "velm-test-screen paint") with
//   the reference picture, a pure function of the screen size; the frame counter as a bar code
//   redrawn at 60 Hz; --moving adds a band of scrolling text and sliding shapes. Follows
//   screen size changes. Prints
//   {"paint":"ready"|"resized","width":W,"height":H,"barcode":{"x","y","w","h"},
//    "moving":{"x","y","w","h"},"t_us"} and {"painted":COUNTER,"t_us"} after each frame is
//   drawn (XSync'd), the first with the ready line; {"paint":"stopped"} at the end.
//   The bar code: 17 x 2 cells of 1/40 of the width by 1/30 of the height, from 1.5 cells
//   off the top-left corner inside a white half-cell frame; a black and a white calibration
//   cell, 24 counter bits and CRC-8. Counters wrap at 2^24.
//
// record --display :H [--no-motion] [--seconds N]
//   A focused full-screen window; {"ready":true,"window","width","height","t_us"} once mapped
//   and focused, then per event
//   {"type":"KeyPress"|"KeyRelease","keycode","keysym","keysym_unshifted","text","state",
//    "x","y","root_x","root_y","t_us"},
//   {"type":"ButtonPress"|"ButtonRelease","button","state","x","y","root_x","root_y","t_us"},
//   {"type":"MotionNotify","state","x","y","root_x","root_y","t_us"};
//   {"focus":"retaken"} when another client took the focus.
//
// read --display :V --source WxH [--title-prefix VelmoraDesk] [--rate HZ=2000] [--seconds N]
//   Waits for the top-level window whose title starts with the prefix ({"window":"found",
//   "id","title","width","height"}), letterboxes the source in it ({"geometry":{...},
//   "letterbox":{...},"grab":{...}}), grabs the bar-code area with XShm at HZ and prints
//   {"seen":COUNTER,"t_us"} the first time each counter decodes (a failed check is never
//   seen). {"window":"lost"} when the window goes; it is then looked for again.
//   Stdin commands:
//     compare     -> {"compare":{"psnr_db","bars_ok","bars_colour":"#rrggbb"|null,
//                    "bars_pixels","bars_off_colour","expected_bars_colour",
//                    "letterbox":{...},"counter":N|null[,"counter_error"]},"t_us"}
//                    PSNR over the letterbox against the reference rendered at the source
//                    size and scaled to the letterbox, the bar code and the moving band (and
//                    6 px around them) left out; bars must be #0e0c0a within 2.
//     source WxH  -> {"source":{"width","height"},"letterbox":{...}}
//     png PATH    -> {"png":PATH,"t_us"} or {"png":PATH,"error"}
//     summary     -> {"read":"summary","grabs","decoded","failed":{reason:count},"seconds",
//                    "grab_hz","t_us"} (also printed at the end)
//     quit
//
// input --display :V --source WxH [--title-prefix VelmoraDesk]
//   XTest aimed at the viewer window; one line per command once the server has it:
//     key KEYSYM down|up|tap -> {"input":"key","keysym","action","keycode","t_us"}
//     text STRING            -> {"input":"text","chars":N,"t_us"} (printable ASCII, Shift added
//                               where the key needs it)
//     click BUTTON RX RY     -> {"input":"click","button","remote":{"x","y"},"window":{...},
//                               "root":{...},"maps_to":{...},"t_us"}
//     move RX RY             -> {"input":"move","remote","window","root","maps_to","t_us"}
//     wheel up|down|left|right RX RY -> as click with "direction" (buttons 4, 5, 6, 7)
//     source WxH             -> {"input":"source","width","height","t_us"}
//     quit
//   The window point is the centre of the remote pixel's footprint in the letterbox;
//   "maps_to" is the remote pixel under that point. Errors:
//   {"input":"error","command","error","t_us"}.
//
// randr --display :H mode WxH | monitors split | monitor-remove NAME   (libXrandr)
//   mode: adds the mode to the driven output if needed, sets the CRTC and the screen size.
//   monitors split: LEFT (left half, primary, no output) and RIGHT (right half, holding the
//   output, which retires the server's automatic monitor). monitor-remove: deletes NAME.
//   Prints {"randr":...,"monitors":[{"name","x","y","w","h","primary","outputs"}],"t_us"}.
#include <cstdio>

#include "modes.hpp"
#include "screen_io.hpp"
#include "screen_options.hpp"

int main(int argc, char** argv) {
  using namespace velm::screen;
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "velm-test-screen: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  install_stop_signals();
  switch (options->mode) {
    case Mode::Paint:
      return run_paint(*options);
    case Mode::Record:
      return run_record(*options);
    case Mode::Read:
      return run_read(*options);
    case Mode::Input:
      return run_input(*options);
    case Mode::Randr:
      return run_randr(*options);
  }
  return 2;
}
