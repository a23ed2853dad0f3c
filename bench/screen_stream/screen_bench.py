#!/usr/bin/env python3
"""Screen streaming against a hand-tuned ffmpeg pipeline, side by side on the same X servers.

usage (from the repository root, after building the default preset):

    testing/netns/run_in_netns.sh python3 bench/screen_stream/screen_bench.py \
        [--build build/default] [--seconds 30] [--warmup 5] [--rounds 2]

Two Xvfb servers at 1920 x 1080 x 24 carry the whole run: on the host's server the painter
draws the reference picture with a frame counter as a bar code and a band of moving content;
on the viewer's server a reader finds the window that shows it and notes when each counter is
first seen. Each round runs our pipeline (a host driver and a viewer driver, a session over
the direct loopback path of the namespace) and then the baseline (ffmpeg grabbing the host's
server with libx264 into MPEG-TS over UDP on loopback, ffplay showing it on the viewer's
server), each for a warm-up and then --seconds of measurement, with the machine's load
average printed beside the figures. Per pipeline: presented frames per second (distinct
counters seen per second), capture-to-present latency p50/p90 (painter's drawing time to the
reader's first sight, both CLOCK_MONOTONIC), and the CPU of the sending process in cores (the
host driver's or ffmpeg's, all threads, per wall second; the receiving process beside it);
for ours also the host's stage medians and the viewer's own statistics. Every figure of ours
carries its ratio to the baseline of the same round; the summary pools the rounds and marks
the targets met or missed. A quick check: --seconds 5 --warmup 2 --rounds 1. ffplay draws
with SDL's own choice of renderer unless --player-renderer names one (software, opengl);
--still leaves the moving band out, to tell what the moving content costs. The figures hold
only on an otherwise idle machine: the load average printed with them says how idle it was.

It must run inside a network namespace of its own (run_in_netns.sh), since it starts cores;
all packets stay on that namespace's loopback. VELM_KEEP_WORK=1 keeps the processes' logs.
Exit 0 when it measured (targets missed or not), 1 when a run failed, 77 when it cannot run
here.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True  # leaves the library's folder as it is
sys.path.insert(0, os.path.join(ROOT, "testing", "screen_stream"))

import screen_stream_lib as lib  # noqa: E402
from screen_stream_lib import Failure, Process, has, has_key, log_event  # noqa: E402

SOURCE = lib.size_text(*lib.SCREEN_SIZE)
VIEWER_TITLE = "VelmoraDesk"
BASELINE_TITLE = "ffplay-baseline"
START_WAIT = 60.0

# Targets: at 1080p60 at least 58 presented frames per second; the latency budget is 1.3 x the
# 11.7 ms floor of capture, conversion, encoding and decoding of a changing 1080p screen; the
# host's CPU at most 1.2 cores; and never worse than the baseline on any of the three.
TARGET_FPS = 58.0
TARGET_P50_MS = 15.2
TARGET_CORES = 1.2


@dataclass
class Figures:
    """What one pipeline did during one measurement window."""

    pipeline: str
    seconds: float
    fps: float
    latencies_ms: list[float]
    host_cpu_s: float
    viewer_cpu_s: float
    load: tuple[float, float, float]
    rejected: int = 0
    path: str = ""
    note: str = ""
    stages: dict[str, float] = field(default_factory=dict)

    @property
    def p50(self) -> float:
        return lib.percentile(self.latencies_ms, 0.5) if self.latencies_ms else float("nan")

    @property
    def p90(self) -> float:
        return lib.percentile(self.latencies_ms, 0.9) if self.latencies_ms else float("nan")

    @property
    def host_cores(self) -> float:
        return self.host_cpu_s / self.seconds

    @property
    def viewer_cores(self) -> float:
        return self.viewer_cpu_s / self.seconds


def pooled(rounds: list[Figures]) -> Figures:
    """The rounds of one pipeline as one measurement: counters, latencies and CPU summed, the
    stage medians averaged."""
    seconds = sum(f.seconds for f in rounds)
    return Figures(
        rounds[0].pipeline, seconds,
        fps=sum(f.fps * f.seconds for f in rounds) / seconds,
        latencies_ms=[ms for f in rounds for ms in f.latencies_ms],
        host_cpu_s=sum(f.host_cpu_s for f in rounds),
        viewer_cpu_s=sum(f.viewer_cpu_s for f in rounds),
        load=os.getloadavg(), rejected=sum(f.rejected for f in rounds),
        path=rounds[0].path,
        stages={k: statistics.fmean([f.stages[k] for f in rounds if k in f.stages])
                for k in {k for f in rounds for k in f.stages}},
        note=rounds[0].note)


# --- one measurement window -----------------------------------------------------------------

def measure(painter: Process, reader: Process, sender_pid: int, receiver_pid: int,
            seconds: float, pipeline: str) -> Figures:
    """Counters the reader first saw, and both processes' CPU, over `seconds` from now."""
    load = os.getloadavg()
    mark = reader.mark()
    start_us = lib.now_us()
    sender0, receiver0 = lib.cpu_seconds(sender_pid), lib.cpu_seconds(receiver_pid)
    time.sleep(seconds)
    sender1, receiver1 = lib.cpu_seconds(sender_pid), lib.cpu_seconds(receiver_pid)
    end_us = lib.now_us()
    wall = (end_us - start_us) / 1e6
    painted = lib.painted_times(painter)
    latencies = []
    rejected = 0
    for counter, seen_us in lib.seen_counters(reader, mark):
        if not start_us <= seen_us <= end_us:
            continue
        drawn = painted.get(counter)
        # A read that passed its check but names a counter not drawn (yet) is a misread.
        if drawn is None or drawn > seen_us:
            rejected += 1
            continue
        latencies.append((seen_us - drawn) / 1000.0)
    return Figures(pipeline, wall, len(latencies) / wall, latencies, sender1 - sender0,
                   receiver1 - receiver0, load, rejected)


def window_stages(host: Process, viewer: Process, start_us: int, end_us: int) -> dict[str, float]:
    """Medians of the host's periodic "host" records and the viewer's statistics that fall in
    the window: where the time and the frames go inside our pipeline."""
    stages: dict[str, float] = {}
    records = [line.obj for line in host.find(log_event("host"))
               if start_us <= line.t_us <= end_us]
    for name in ("encode_p50_us", "capture_to_send_p50_us", "frames"):
        values = [float(r[name]) for r in records if r.get(name) not in (None, "")]
        if values:
            stages[f"host {name}"] = lib.median(values)
    stats = [line.obj["viewer_stats"] for line in viewer.find(has_key("viewer_stats"))
             if start_us <= line.t_us <= end_us]
    for name in ("latency_ms", "fps", "bitrate_bps", "rtt_ms"):
        values = [float(s[name]) for s in stats if s.get(name) is not None]
        if values:
            stages[f"viewer {name}"] = lib.median(values)
    lost = [int(s["lost_frames"]) for s in stats if s.get("lost_frames") is not None]
    if lost:
        stages["viewer lost_frames"] = float(max(lost) - min(lost))
    return stages


def grab_rate(reader: Process) -> float:
    summary = reader.request("summary", has(read="summary"), 20).obj
    return float(summary.get("grab_hz") or 0.0)


# --- the two pipelines ----------------------------------------------------------------------

def run_ours(programs: lib.Programs, host_x: lib.XServer, viewer_x: lib.XServer,
             painter: Process, args: argparse.Namespace, index: int) -> Figures:
    lifetime_s = int(args.warmup + args.seconds + 120)
    with lib.Run(f"bench-ours-{index}", programs) as run:
        try:
            return measure_ours(run, host_x, viewer_x, painter, args, lifetime_s)
        except Failure:
            print(run.report(), file=sys.stderr)
            raise


def measure_ours(run: lib.Run, host_x: lib.XServer, viewer_x: lib.XServer, painter: Process,
                 args: argparse.Namespace, lifetime_s: int) -> Figures:
    reader = run.screen("reader", "read", viewer_x.display, "--source", SOURCE,
                        "--title-prefix", VIEWER_TITLE, stdin=True)
    server, key = run.rendezvous(lifetime_s)
    session = lib.start_session(run, server, key, host_x.display, viewer_x.display,
                                lifetime_ms=lifetime_s * 1000, timeout=START_WAIT)
    lib.check(session.path != "RelayUdp", "the session went through a relay")
    reader.wait_for(has_key("seen"), START_WAIT, "the reader saw no counter of ours")
    time.sleep(args.warmup)
    start_us = lib.now_us()
    figures = measure(painter, reader, session.host.pid, session.viewer.pid, args.seconds,
                      "ours")
    figures.stages = window_stages(session.host, session.viewer, start_us, lib.now_us())
    figures.stages["reader grabs/s"] = grab_rate(reader)
    figures.path = session.path
    return figures


def baseline_argv(host_display: str, port: int) -> tuple[list[str], list[str]]:
    """The sender a user would tune by hand (it holds 1080p60 here only with six threads) and
    the low-delay player, window size as our viewer's."""
    sender = ["ffmpeg", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
              "-video_size", "1920x1080", "-i", host_display, "-c:v", "libx264",
              "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-threads", "6",
              "-b:v", "16M", "-maxrate", "16M", "-bufsize", "533k", "-f", "mpegts",
              f"udp://127.0.0.1:{port}?pkt_size=1316"]
    player = ["ffplay", "-fflags", "nobuffer", "-flags", "low_delay", "-framedrop",
              "-probesize", "32", "-analyzeduration", "0", "-sync", "ext", "-x", "1600",
              "-y", "960", "-window_title", BASELINE_TITLE, f"udp://127.0.0.1:{port}"]
    return sender, player


def run_baseline(programs: lib.Programs, host_x: lib.XServer, viewer_x: lib.XServer,
                 painter: Process, args: argparse.Namespace, index: int) -> Figures:
    sender, player = baseline_argv(host_x.display, args.port)
    with lib.Run(f"bench-baseline-{index}", programs) as run:
        try:
            return measure_baseline(run, host_x, viewer_x, painter, args, sender, player)
        except Failure:
            print(run.report(), file=sys.stderr)
            raise


def measure_baseline(run: lib.Run, host_x: lib.XServer, viewer_x: lib.XServer,
                     painter: Process, args: argparse.Namespace, sender: list[str],
                     player: list[str]) -> Figures:
    reader = run.screen("reader", "read", viewer_x.display, "--source", SOURCE,
                        "--title-prefix", BASELINE_TITLE, stdin=True)
    # env execs the player, so the PID stays the player's.
    renderer = ([] if args.player_renderer == "default"
                else [f"SDL_RENDER_DRIVER={args.player_renderer}"])
    ffplay = run.start("ffplay", ["env", f"DISPLAY={viewer_x.display}", *renderer,
                                  "SDL_AUDIODRIVER=dummy",
                                  *player])
    time.sleep(1.0)  # the player's socket is open before the first datagram
    ffmpeg = run.start("ffmpeg", sender)
    reader.wait_for(has_key("seen"), START_WAIT, "the reader saw no counter of ffplay's")
    time.sleep(args.warmup)
    figures = measure(painter, reader, ffmpeg.pid, ffplay.pid, args.seconds, "baseline")
    lib.check(ffmpeg.running() and ffplay.running(), "the baseline stopped while measured")
    figures.stages["reader grabs/s"] = grab_rate(reader)
    figures.note = stream_format(ffplay)
    return figures


def stream_format(ffplay: Process) -> str:
    """What the player says the stream is: ffmpeg picks the encoder's pixel format itself."""
    try:
        with open(ffplay.stderr_path, "rb") as err:
            text = err.read(65536).decode("utf-8", "replace")
    except OSError:
        return ""
    for line in text.replace("\r", "\n").splitlines():
        if "Video:" in line:
            return line.split("Video:", 1)[1].strip()
    return ""


# --- printing -------------------------------------------------------------------------------

def ratio(ours: float, base: float) -> str:
    if base == 0 or base != base or ours != ours:
        return "n/a"
    return f"{ours / base:.2f}x"


def load_text(load: tuple[float, float, float]) -> str:
    return f"load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def figures_line(f: Figures) -> str:
    path = f"{f.path} path, " if f.path else ""
    return (f"{f.pipeline:8s} fps {f.fps:5.1f}  latency p50 {f.p50:5.1f} ms p90 {f.p90:5.1f} ms"
            f"  host {f.host_cores:.2f} cores  viewer {f.viewer_cores:.2f} cores"
            f"  ({path}{len(f.latencies_ms)} counters in {f.seconds:.1f} s, "
            f"{f.rejected} misreads, {load_text(f.load)})")


def ratio_line(ours: Figures, base: Figures) -> str:
    return (f"{'ratio':8s} fps {ratio(ours.fps, base.fps)}  latency p50 "
            f"{ratio(ours.p50, base.p50)} p90 {ratio(ours.p90, base.p90)}  host "
            f"{ratio(ours.host_cores, base.host_cores)}  viewer "
            f"{ratio(ours.viewer_cores, base.viewer_cores)}  (ours / baseline)")


def stages_line(ours: Figures, base: Figures) -> str:
    s = ours.stages
    parts = []
    for name, unit, scale in (("host encode_p50_us", "ms", 1e-3),
                              ("host capture_to_send_p50_us", "ms", 1e-3),
                              ("host frames", "frames/period", 1.0),
                              ("viewer latency_ms", "ms", 1.0), ("viewer fps", "", 1.0),
                              ("viewer bitrate_bps", "Mbit/s", 1e-6),
                              ("viewer rtt_ms", "ms", 1.0),
                              ("viewer lost_frames", "lost", 1.0)):
        if name in s:
            label = name.replace("_p50_us", "").replace("_bps", "").replace("_ms", "")
            parts.append(f"{label} {s[name] * scale:.2f}{(' ' + unit) if unit else ''}")
    parts.append(f"measured latency p50 {ours.p50:.1f} ms")
    # Differences of medians, so only a guide to where the rest of the time goes: the viewer's
    # latency runs from the host's capture to the present, the measured one from drawing to
    # the reader's first sight.
    if "viewer latency_ms" in s and "host capture_to_send_p50_us" in s:
        send_to_present = s["viewer latency_ms"] - s["host capture_to_send_p50_us"] / 1000
        parts.append(f"so send to present ~{send_to_present:.1f} ms")
    if "viewer latency_ms" in s:
        parts.append(f"drawing to capture + present to sight ~"
                     f"{ours.p50 - s['viewer latency_ms']:.1f} ms")
    parts.append(f"reader {s.get('reader grabs/s', 0):.0f} / "
                 f"{base.stages.get('reader grabs/s', 0):.0f} grabs/s (ours / baseline)")
    return "stages   " + "; ".join(parts)


def targets(ours: Figures, base: Figures) -> list[tuple[str, bool]]:
    return [
        (f"presented fps {ours.fps:.1f} >= {TARGET_FPS:g}", ours.fps >= TARGET_FPS),
        (f"latency p50 {ours.p50:.1f} ms <= {TARGET_P50_MS:g} ms", ours.p50 <= TARGET_P50_MS),
        (f"host CPU {ours.host_cores:.2f} <= {TARGET_CORES:g} cores",
         ours.host_cores <= TARGET_CORES),
        (f"fps no worse than baseline ({ratio(ours.fps, base.fps)})", ours.fps >= base.fps),
        (f"latency p50 no worse than baseline ({ratio(ours.p50, base.p50)})",
         ours.p50 <= base.p50),
        (f"host CPU no worse than baseline ({ratio(ours.host_cores, base.host_cores)})",
         ours.host_cores <= base.host_cores),
    ]


# --- entry point ----------------------------------------------------------------------------

def programs_in(build: str) -> lib.Programs:
    paths = lib.Programs(os.path.join(build, "testing", "driver", "velm-test-driver"),
                         os.path.join(build, "testing", "rendezvous", "velm-test-rendezvous"),
                         os.path.join(build, "testing", "relay", "velm-test-relay"),
                         os.path.join(build, "testing", "screen", "velm-test-screen"))
    for path in (paths.driver, paths.rendezvous, paths.screen):
        if not os.access(path, os.X_OK):
            raise lib.Skipped(f"{path} is not built")
    for tool in ("ffmpeg", "ffplay"):
        if shutil.which(tool) is None:
            raise lib.Skipped(f"{tool} is not installed (scripts/setup.sh installs it)")
    return paths


def bench(args: argparse.Namespace, programs: lib.Programs) -> int:
    content = "still" if args.still else "moving"
    print(f"screen streaming benchmark: {SOURCE} {content} content, {args.rounds} round(s) of "
          f"ours then baseline, {args.warmup:g} s warm-up + {args.seconds:g} s each; "
          f"{os.cpu_count()} CPUs, {load_text(os.getloadavg())}", flush=True)
    ours_rounds: list[Figures] = []
    base_rounds: list[Figures] = []
    with lib.Run("bench-screens", programs) as run:
        host_x = run.xvfb("xvfb-host")
        viewer_x = run.xvfb("xvfb-viewer")
        painter = run.screen("painter", "paint", host_x.display,
                             *([] if args.still else ["--moving"]))
        painter.wait_for(has(paint="ready"), START_WAIT, "the painter was not ready")
        painter.wait_for(has_key("painted"), START_WAIT, "the painter painted nothing")
        for index in range(1, args.rounds + 1):
            ours = run_ours(run.programs, host_x, viewer_x, painter, args, index)
            base = run_baseline(run.programs, host_x, viewer_x, painter, args, index)
            ours_rounds.append(ours)
            base_rounds.append(base)
            print(f"round {index}", flush=True)
            if base.note:
                print(f"  baseline stream: {base.note}", flush=True)
            for line in (figures_line(ours), figures_line(base), ratio_line(ours, base),
                         stages_line(ours, base)):
                print("  " + line, flush=True)
    ours, base = pooled(ours_rounds), pooled(base_rounds)
    print(f"all rounds ({load_text(os.getloadavg())} at the end)")
    for line in (figures_line(ours), figures_line(base), ratio_line(ours, base),
                 stages_line(ours, base)):
        print("  " + line)
    print("targets")
    for text, met in targets(ours, base):
        print(f"  {'met   ' if met else 'MISSED'} {text}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"),
                        help="the build folder with the test programs")
    parser.add_argument("--seconds", type=float, default=30.0, help="measured per pipeline")
    parser.add_argument("--warmup", type=float, default=5.0, help="before each measurement")
    parser.add_argument("--rounds", type=int, default=2, help="ours-then-baseline rounds")
    parser.add_argument("--port", type=int, default=5004, help="the baseline's UDP port")
    parser.add_argument("--still", action="store_true",
                        help="no moving band: only the counter changes (to tell the cost of "
                             "the moving content from the rest)")
    parser.add_argument("--player-renderer", default="default",
                        help="ffplay's SDL_RENDER_DRIVER: software, opengl, opengles2, or "
                             "default (not set: SDL's own choice, OpenGL on Mesa here)")
    args = parser.parse_args()
    if args.seconds <= 0 or args.warmup < 0 or args.rounds < 1:
        parser.error("--seconds must be positive, --warmup not negative, --rounds at least 1")
    try:
        lib.namespaces_or_skip()
        lib.xvfb_or_skip()
        programs = programs_in(args.build)
    except lib.Skipped as why:
        print(f"skipped: {why}", file=sys.stderr)
        return lib.SKIP
    try:
        return bench(args, programs)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
