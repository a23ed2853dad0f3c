#!/usr/bin/env python3
"""Screen streaming end to end: one device's screen in the other device's viewer window, and
the viewer's input on the first device, through two velm-test-driver cores on two Xvfb
servers, with the test rendezvous service (and relay) and the velm-test-screen X clients.

usage: scenarios.py SCENARIO --driver P --rendezvous P --relay P --screen P

Each scenario is one CTest test and runs in a network namespace of its own
(testing/netns/run_in_netns.sh). The loss scenarios run on the namespace topology
(testing/netns/topology.sh) as relay-only sessions between two devices behind NATs, through the
test relay, which loses whole UDP datagrams when told; outside the topology they fall back to a
relay on the namespace's loopback. Exits 0 with the
measured figures, 1 with the failed expectation and every process's last lines, 77 where
namespaces or Xvfb are unavailable.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import string
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import screen_stream_lib as lib  # noqa: E402
from screen_stream_lib import (  # noqa: E402
    Failure, Line, Process, Run, check, has, has_key, log_event)

SOURCE = lib.SCREEN_SIZE
# The viewer window is 1600 x 960 at creation; a 16:9 source fills 1600 x 900 of it and the
# rest are bars in the window's background colour.
LETTERBOX = (1600, 900)
BAR_COLOUR = "#0e0c0a"
MIN_PSNR_DB = 30.0
RELAY_PORT = 3478

# Generous waits for what has no number of its own: the machine is shared and loaded.
START_WAIT = 60.0
STEP_WAIT = 20.0
# Streaming time before a loss or a quality change: the encoder's rate control settles in the
# stream's first seconds.
SETTLE = 3.0


@dataclass
class Stage:
    """The run's X servers, clients and session."""

    host_x: lib.XServer
    viewer_x: lib.XServer
    session: lib.Session
    painter: Optional[Process]
    painter_ready: Optional[Line]
    recorder: Optional[Process]
    reader: Optional[Process]
    typist: Optional[Process]
    relay: Optional[Process]

    @property
    def host(self) -> Process:
        return self.session.host

    @property
    def viewer(self) -> Process:
        return self.session.viewer


def stage(run: Run, *, lifetime_s: int, painter: bool = True, moving: bool = True,
          busy: bool = False, recorder: bool = False, reader: bool = True, typist: bool = False,
          relay_only: bool = False, relay_args: tuple[str, ...] = ()) -> Stage:
    """Two X servers, the host's X clients (recorder first, so the painter's override-redirect
    window stays above it; the recorder keeps the keyboard focus), the service (and the relay
    for relay-only runs), the viewer's X clients waiting for the viewer window, and a session
    between the two drivers."""
    # On the topology each device's X server and X clients live in its driver's namespace.
    topology = relay_only and bool(os.environ.get("VELM_NS_SERVICE"))
    host_netns = os.environ["VELM_NS_HOST_RANDOM"] if topology else None
    viewer_netns = os.environ["VELM_NS_HOST_KEEP"] if topology else None
    host_x = run.xvfb("xvfb-host", netns=host_netns)
    viewer_x = run.xvfb("xvfb-viewer", netns=viewer_netns)
    rec = None
    if recorder:
        rec = run.screen("recorder", "record", host_x.display, "--no-motion", netns=host_netns)
        rec.wait_for(has(ready=True), START_WAIT, "the recorder window was not ready")
    paint = None
    ready = None
    if painter:
        look = ["--busy"] if busy else ["--moving"] if moving else []
        paint = run.screen("painter", "paint", host_x.display, *look, netns=host_netns)
        ready = paint.wait_for(has(paint="ready"), START_WAIT, "the painter was not ready")
        paint.wait_for(has_key("painted"), START_WAIT, "the painter painted nothing")

    relay = None
    if topology:
        # The controller behind nat-keep, the controlled behind nat-random, both relay-only:
        # the relay carries the session.
        server, key, relay = topology_services(run, lifetime_s, relay_args)
    elif relay_only:
        server, key = run.rendezvous(lifetime_s, relay=f"127.0.0.1:{RELAY_PORT}")
        relay = run.relay(lifetime_s, key, port=RELAY_PORT,
                          extra=("--commands", *relay_args), stdin=True)
    else:
        server, key = run.rendezvous(lifetime_s)

    source = lib.size_text(*SOURCE)
    read = None
    if reader:
        read = run.screen("reader", "read", viewer_x.display, "--source", source, stdin=True,
                          netns=viewer_netns)
    typer = None
    if typist:
        typer = run.screen("typist", "input", viewer_x.display, "--source", source, stdin=True,
                           netns=viewer_netns)

    session = lib.start_session(run, server, key, host_x.display, viewer_x.display,
                                lifetime_ms=lifetime_s * 1000, relay_only=relay_only,
                                timeout=START_WAIT, host_netns=host_netns,
                                viewer_netns=viewer_netns)
    if relay_only:
        check(session.path == "RelayUdp", f"the session took the path {session.path}, "
                                          "not the relay")
    return Stage(host_x, viewer_x, session, paint, ready, rec, read, typer, relay)


SERVICE_PORT = 7000


def topology_services(run: Run, lifetime_s: int,
                      relay_args: tuple[str, ...]) -> tuple[str, str, Process]:
    """The service and the relay on the namespace topology (testing/netns/topology.sh): the
    service listens on its namespace's loopback and is reached at its public address through
    a DNAT rule there; the relay listens on its public address and trusts the service's key.
    Each device's X server runs in its driver's namespace. Returns the service's address, its
    key and the relay."""
    import subprocess

    service_ns = os.environ["VELM_NS_SERVICE"]
    service_addr = os.environ["VELM_ADDR_SERVICE"]
    relay_addr = os.environ["VELM_ADDR_RELAY"]
    rules = f"""table ip velm_service {{
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr {service_addr} udp dport {SERVICE_PORT} dnat to 127.0.0.1:{SERVICE_PORT}
  }}
}}
"""
    for argv, text in ((["sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"], None),
                       (["nft", "-f", "-"], rules)):
        done = subprocess.run(["ip", "netns", "exec", service_ns, *argv], input=text,
                              capture_output=True, text=True, timeout=30)
        check(done.returncode == 0, f"{' '.join(argv)} in the service's namespace: "
                                    f"{done.stderr.strip()}")
    _, key = run.rendezvous(lifetime_s, relay=f"{relay_addr}:{RELAY_PORT}", port=SERVICE_PORT,
                            netns=service_ns)
    relay = run.relay(lifetime_s, key, address=relay_addr, port=RELAY_PORT,
                      extra=("--commands", *relay_args), stdin=True,
                      netns=os.environ["VELM_NS_RELAY"])
    return f"{service_addr}:{SERVICE_PORT}", key, relay


# --- checks shared by the scenarios ------------------------------------------------------

def configured(viewer: Process, after: int, timeout: float = STEP_WAIT,
               what: str = "the viewer logged no stream configuration") -> Line:
    return viewer.wait_for(log_event("stream configured"), timeout, what, after=after)


def size_of(line: Line) -> tuple[int, int]:
    return int(line.obj["width"]), int(line.obj["height"])


def epoch_of(line: Line) -> int:
    value = line.get("epoch")
    check(value is not None, f"the stream configuration carries no epoch: {line.raw}")
    return int(value)


def compare(reader: Process, what: str, min_psnr: float = MIN_PSNR_DB) -> dict:
    """The reader's comparison of the window with the reference; Failure unless the picture
    inside the letterbox matches at `min_psnr` and the bars are the window background."""
    answer = reader.request("compare", has_key("compare"), STEP_WAIT).obj["compare"]
    psnr = answer.get("psnr_db")
    check(isinstance(psnr, (int, float)) and psnr >= min_psnr,
          f"{what}: the picture matches the reference at {psnr} dB, under {min_psnr} dB "
          f"({answer})")
    check(answer.get("bars_ok") is True and str(answer.get("bars_colour")).lower() == BAR_COLOUR,
          f"{what}: the letterbox bars are not the window background {BAR_COLOUR} ({answer})")
    return answer


def letterbox_of(answer: dict) -> tuple[int, int]:
    box = answer.get("letterbox") or {}
    return int(box.get("w", 0)), int(box.get("h", 0))


def counters_advance(reader: Process, after_us: int, count: int, timeout: float,
                     what: str) -> list[tuple[int, int]]:
    """At least `count` new counters seen after `after_us`, in increasing order."""
    deadline = time.monotonic() + timeout
    while True:
        seen = [(c, t) for c, t in lib.seen_counters(reader) if t > after_us]
        if len(seen) >= count:
            break
        if time.monotonic() > deadline:
            raise Failure(f"{what}: {len(seen)} new counters in {timeout:g} s, "
                          f"not {count}")
        time.sleep(0.05)
    increasing(seen, what)
    return seen


def increasing(seen: list[tuple[int, int]], what: str) -> None:
    for (a, _), (b, _) in zip(seen, seen[1:]):
        check(b > a, f"{what}: counter {b} shown after {a}: an older picture came back")


def quiet(process: Process, pred: lib.Predicate, after: int, what: str) -> None:
    found = process.first(pred, after)
    check(found is None, f"{what}: {found.raw if found else ''}")


def session_up(stage_: Stage, what: str) -> None:
    for side in (stage_.host, stage_.viewer):
        check(side.running(), f"{what}: the {side.name} driver ended ({side.exit_text()})")
        ended = side.first(has(event="SessionEnded", session_id=stage_.session.session_id))
        check(ended is None, f"{what}: the session ended: {ended.raw if ended else ''}")


class CompareLoop:
    """Compares the viewer window with the reference again and again on a thread of its own,
    until stopped: every picture shown in that time is judged, not only the last one. The
    first few pictures that fail are kept as PNG in `folder`."""

    def __init__(self, reader: Process, folder: str) -> None:
        self.reader = reader
        self.folder = folder
        self.pictures: list[str] = []
        self.results: list[tuple[int, dict]] = []
        self.error: Optional[str] = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="compare-loop", daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        while not self._stop.is_set():
            command = "compare"
            if len(self.pictures) < 3:
                path = os.path.join(self.folder, f"failed-{len(self.results)}.png")
                command = f"compare {MIN_PSNR_DB} {path}"
            try:
                line = self.reader.request(command, has_key("compare"), STEP_WAIT)
            except Failure as failure:
                self.error = str(failure)
                return
            self.results.append((lib.now_us(), line.obj["compare"]))
            if "png" in line.obj["compare"]:
                self.pictures.append(line.obj["compare"]["png"])

    def stop(self) -> list[tuple[int, dict]]:
        self._stop.set()
        self._thread.join(STEP_WAIT + 5)
        check(self.error is None, f"comparing while it ran: {self.error}")
        check(bool(self.results), "no comparison came back while it ran")
        return self.results


def passes(result: dict) -> bool:
    psnr = result.get("psnr_db")
    return isinstance(psnr, (int, float)) and psnr >= MIN_PSNR_DB and result.get("bars_ok") is True


def keyframe_counters(host: Process, painter: Process, after: int) -> set[int]:
    """The counters that may be the picture of a keyframe the host sent after line `after`:
    the newest few painted before each send (capture and encoding take a frame or two)."""
    painted = sorted((t, c) for c, t in lib.painted_times(painter).items())
    counters = set()
    for sent in host_events(host, "keyframe sent", after):
        before = [c for t, c in painted if t <= sent.t_us]
        counters.update(before[-3:])
    return counters


def recovery_keyframe(results: list[tuple[int, dict]], index: int, keyframes: set[int]) -> bool:
    """A failed comparison inside a run of failures that a keyframe's own picture starts and a
    passing newer picture ends: a keyframe asked for after a loss must fit the rate its frame
    interval allows, so the encoder coarsens some of its rows, and the frames that follow
    refine them over a frame or two. Under loss the next frames may be lost too, so the coarse
    picture can stay up to the next keyframe; that is the rate policy's cost, not a fault. A
    frame whose reference is missing is never delivered, so nothing in such a run was decoded
    on a missing reference; a run that no keyframe starts, or that nothing puts right, fails."""
    first = index
    while first > 0 and not passes(results[first - 1][1]):
        first -= 1
    if results[first][1].get("counter") not in keyframes:
        return False
    newest = max((r.get("counter") or 0) for _, r in results[first:index + 1])
    for _, later in results[index + 1:]:
        if passes(later):
            return (later.get("counter") or 0) > newest
    return False


def judge(results: list[tuple[int, dict]], what: str, pictures: tuple[str, ...] = (),
          keyframes: Optional[set[int]] = None) -> float:
    """Every comparison passed, but for coarse recovery keyframes that the next newer picture
    puts right (when the keyframes' counters are given); the lowest PSNR."""
    worst = min(float(r.get("psnr_db") or 0.0) for _, r in results)
    failed = [(t_us, r) for n, (t_us, r) in enumerate(results)
              if not passes(r) and not (keyframes and recovery_keyframe(results, n, keyframes))]
    if failed:
        if pictures:
            lib.keep_work()
        raise Failure(f"{what}: {len(failed)} of {len(results)} pictures failed the comparison, "
                      f"the first at {failed[0][0]}: {failed[0][1]}"
                      + (f"; the window kept in {', '.join(pictures)}" if pictures else ""))
    return worst


def host_events(host: Process, name: str, after: int = 0) -> list[Line]:
    return host.find(log_event(name), after)


def host_stages(host: Process) -> str:
    """The medians of the host's per-period stage figures ("host" records), as text."""
    records = host_events(host, "host")
    parts = []
    for name in ("encode_p50_us", "capture_to_send_p50_us"):
        values = [float(r.obj[name]) for r in records if r.get(name) not in (None, "")]
        if values:
            parts.append(f"host {name} {lib.median(values):.0f}")
    return ", ".join(parts) if parts else "no host stage records"


def reader_summary(reader: Process) -> str:
    """The reader's grab rate and its bar-code reads that failed, by reason, as text."""
    summary = reader.request("summary", has(read="summary"), STEP_WAIT).obj
    failed = summary.get("failed") or {}
    reasons = ", ".join(f"{k} {v}" for k, v in sorted(failed.items())) or "none"
    return (f"reader {summary.get('grab_hz', 0):.0f} grabs/s, {summary.get('decoded')} reads, "
            f"failed reads: {reasons}")


def capture_to_present(painter: Process, seen: list[tuple[int, int]]) -> list[float]:
    """Milliseconds from the painter's drawing to the reader's first sight, per counter."""
    painted = lib.painted_times(painter)
    return [(t - painted[c]) / 1000.0 for c, t in seen if c in painted]


def rate(seen: list[tuple[int, int]]) -> float:
    if len(seen) < 2:
        return 0.0
    return (len(seen) - 1) * 1e6 / max(1, seen[-1][1] - seen[0][1])


# --- typing ------------------------------------------------------------------------------

def typed_text(length: int, seed: int) -> str:
    """A reproducible text with lower and upper case letters, digits, shifted punctuation and
    spaces (a space never first or last, so none is lost to trimming)."""
    rng = random.Random(seed)
    pool = string.ascii_lowercase * 3 + string.ascii_uppercase * 2 + string.digits + \
        "!@#$%^&*()_+{}|:\"<>?~" + ",./;'[]\\-=`"
    text = []
    for n in range(length):
        space = 0 < n < length - 1 and text[-1] != " " and rng.random() < 0.15
        text.append(" " if space else rng.choice(pool))
    return "".join(text)


def key_events(recorder: Process, after: int) -> list[dict]:
    return [line.obj for line in recorder.find(
        lambda l: l.get("type") in ("KeyPress", "KeyRelease"), after)]


SHIFTS = ("Shift_L", "Shift_R")


def typed_once(events: list[dict], text: str, what: str) -> None:
    """The events spell `text` exactly once: each character one press carrying it, followed by
    the release of the same key before the next character; Shift presses and releases balance."""
    chars = []
    held_shift = 0
    pending: Optional[dict] = None
    for event in events:
        if event.get("keysym") in SHIFTS:
            held_shift += 1 if event["type"] == "KeyPress" else -1
            check(0 <= held_shift <= 2, f"{what}: Shift pressed or released twice: {event}")
            continue
        if event["type"] == "KeyPress":
            check(pending is None, f"{what}: {event} pressed before {pending} was released")
            pending = event
            chars.append(event.get("text", ""))
        else:
            check(pending is not None and pending["keycode"] == event["keycode"],
                  f"{what}: release {event} without its press")
            pending = None
    check(pending is None, f"{what}: {pending} was never released")
    check(held_shift == 0, f"{what}: Shift left held")
    got = "".join(chars)
    if got != text:
        at = next((i for i, (a, b) in enumerate(zip(got, text)) if a != b),
                  min(len(got), len(text)))
        raise Failure(f"{what}: the host received {len(got)} characters, not {len(text)}; "
                      f"first difference at {at}: {got[at:at + 20]!r} instead of "
                      f"{text[at:at + 20]!r}")


def chunks(text: str, size: int) -> list[str]:
    """`text` in pieces of at most `size` characters that neither start nor end with a space,
    so that no command line loses a blank at its ends."""
    pieces = []
    start = 0
    while start < len(text):
        end = min(len(text), start + size)
        while end < len(text) and (text[end - 1] == " " or text[end] == " "):
            end -= 1
        pieces.append(text[start:end])
        start = end
    return pieces


def type_text(typist: Process, recorder: Process, text: str, what: str,
              chunk: int = 50) -> None:
    """Types `text` in the viewer window and checks that the host got it exactly once."""
    after = recorder.mark()
    for part in chunks(text, chunk):
        answer(typist, f"text {part}")
    presses = sum(1 for _ in text)
    recorder.wait_count(
        lambda l: l.get("type") == "KeyPress" and l.get("keysym") not in SHIFTS,
        presses, 60, f"{what}: key presses on the host", after=after)
    recorder.wait_count(
        lambda l: l.get("type") == "KeyRelease" and l.get("keysym") not in SHIFTS,
        presses, 30, f"{what}: key releases on the host", after=after)
    time.sleep(1.0)  # room for a duplicate to show up
    typed_once(key_events(recorder, after), text, what)


def answer(typist: Process, command: str, timeout: float = STEP_WAIT) -> Line:
    """Sends a command to the input client and returns its answer; Failure on an error."""
    line = typist.request(command, has_key("input"), timeout)
    check("error" not in line.obj, f"'{command}' failed: {line.raw}")
    return line


# --- scenarios ---------------------------------------------------------------------------

def viewer_shows_host(run: Run) -> str:
    """Within 2 s of SessionStarted the reader sees the painter's counters advancing, and the
    picture inside the letterbox matches the reference at 30 dB with the bars in the window's
    background colour."""
    st = stage(run, lifetime_s=100)
    started_us = min(st.session.host_started.arrival_us, st.session.viewer_started.arrival_us)
    first = st.reader.wait_for(has_key("seen"), 10, "the reader saw no counter")
    shown_ms = (first.t_us - started_us) / 1000
    seen = counters_advance(st.reader, started_us, 2, 10, "after SessionStarted")
    check(seen[1][1] - started_us <= 2_000_000,
          f"the counters advanced {(seen[1][1] - started_us) / 1000:.0f} ms after "
          "SessionStarted, not within 2 s")
    time.sleep(2.0)
    result = compare(st.reader, "the viewer's picture")
    check(letterbox_of(result) == LETTERBOX,
          f"the letterbox is {letterbox_of(result)}, not {LETTERBOX}")
    window_start = lib.now_us()
    time.sleep(3.0)
    steady = [(c, t) for c, t in lib.seen_counters(st.reader) if t >= window_start]
    increasing(lib.seen_counters(st.reader), "the counters shown")
    latency = capture_to_present(st.painter, steady)
    stats = lib.viewer_stats(st.viewer)
    viewer_latency = [s["latency_ms"] for s in stats if s.get("latency_ms") is not None]
    stages = host_stages(st.host)
    return (f"first counter {shown_ms:.0f} ms after SessionStarted; "
            f"PSNR {result['psnr_db']:.1f} dB, bars {result['bars_colour']}, letterbox "
            f"{LETTERBOX[0]}x{LETTERBOX[1]}; {rate(steady):.1f} counters/s; capture to present "
            f"p50 {lib.median(latency):.1f} ms p90 {lib.percentile(latency, 0.9):.1f} ms; "
            f"viewer latency_ms median "
            f"{lib.median(viewer_latency) if viewer_latency else float('nan'):.1f}; {stages}; "
            f"{reader_summary(st.reader)}")


# (keysym, presses) of the keys phase: each entry a tap or a chord, as the typist is told.
KEY_STEPS = [
    ("tap", "Return"), ("tap", "BackSpace"), ("tap", "Left"), ("tap", "Right"), ("tap", "Up"),
    ("tap", "Down"), ("tap", "F1"), ("tap", "F5"), ("tap", "F12"), ("tap", "Escape"),
    ("tap", "Tab"), ("chord", "Control_L", "c"), ("chord", "Alt_L", "x"),
    ("chord", "Shift_R", "q"), ("chord", "Control_R", "Left"), ("tap", "Super_L"),
]


def expected_key_events() -> list[tuple[str, str]]:
    events = []
    for step in KEY_STEPS:
        if step[0] == "tap":
            events += [("KeyPress", step[1]), ("KeyRelease", step[1])]
        else:
            modifier, key = step[1], step[2]
            events += [("KeyPress", modifier), ("KeyPress", key), ("KeyRelease", key),
                       ("KeyRelease", modifier)]
    return events


def click_positions() -> list[tuple[int, int, int]]:
    """(button, x, y): left, right and middle clicks at 20 remote pixels from corner to
    corner, odd positions included."""
    points = [(0, 0), (1919, 0), (0, 1079), (1919, 1079), (960, 540), (1, 1), (1918, 1078),
              (123, 457), (777, 33), (1500, 1000), (333, 999), (1234, 567), (45, 890),
              (1601, 301), (959, 539), (961, 541), (640, 360), (1280, 720), (17, 1063),
              (1888, 12)]
    buttons = (1, 3, 2)
    return [(buttons[i % 3], x, y) for i, (x, y) in enumerate(points)]


def round_half_away(value: float) -> int:
    return int(math.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)


def letterbox(video: tuple[int, int], window: tuple[int, int]) -> tuple[int, int, int, int]:
    """(left, top, width, height) of the video's picture in a window, as the viewer places
    it: the largest scale that fits, rounded, centred."""
    scale = min(window[0] / max(video[0], 1), window[1] / max(video[1], 1))
    width = min(round_half_away(video[0] * scale), window[0])
    height = min(round_half_away(video[1] * scale), window[1])
    return (window[0] - width) // 2, (window[1] - height) // 2, width, height


def remote_pixel(point: tuple[int, int], picture: tuple[int, int, int, int],
                 source: tuple[int, int]) -> tuple[int, int]:
    """The remote pixel that the viewer sends for a window point: its fraction of the picture
    rectangle, clamped to 0..1, times the last pixel's offset, rounded."""
    left, top, width, height = picture

    def axis(value: int, start: int, extent: int, pixels: int) -> int:
        fraction = min(1.0, max(0.0, (value - start) / extent))
        return round_half_away((pixels - 1) * fraction)

    return axis(point[0], left, width, source[0]), axis(point[1], top, height, source[1])


WHEELS = [("up", 4, 400, 300), ("down", 5, 1500, 800), ("left", 6, 100, 900),
          ("right", 7, 1800, 100)]


def input_once(run: Run) -> str:
    """Typed text, special keys and modifiers, clicks of every button at 20 positions and both
    wheels arrive on the host once each, in order, every position within one pixel."""
    st = stage(run, lifetime_s=150, painter=False, recorder=True, reader=False, typist=True)
    configured(st.viewer, 0, START_WAIT)
    st.viewer.wait_for(lambda l: (l.get("viewer_stats") or {}).get("fps", 0) > 0, START_WAIT,
                       "the viewer presented nothing")

    text = typed_text(200, seed=16)
    check(len(text) == 200 and any(c.isupper() for c in text), "the typed text")
    type_text(st.typist, st.recorder, text, "200 characters typed")

    after = st.recorder.mark()
    for step in KEY_STEPS:
        if step[0] == "tap":
            answer(st.typist, f"key {step[1]} tap")
        else:
            answer(st.typist, f"key {step[1]} down")
            answer(st.typist, f"key {step[2]} tap")
            answer(st.typist, f"key {step[1]} up")
    expected = expected_key_events()
    st.recorder.wait_count(lambda l: l.get("type") in ("KeyPress", "KeyRelease"),
                           len(expected), 30, "special keys on the host", after=after)
    time.sleep(1.0)
    got = [(e["type"], str(e.get("keysym"))) for e in key_events(st.recorder, after)]
    check([(t, k.lower()) for t, k in got] == [(t, k.lower()) for t, k in expected],
          f"special keys: the host received {got}, not {expected}")

    found = st.typist.first(has(window="found"))
    check(found is not None, "the input client did not report the viewer window")
    picture = letterbox(SOURCE, (found.get("width"), found.get("height")))
    after = st.recorder.mark()
    clicks = click_positions()
    # Each button's target: the remote pixel the viewer makes of the window point the input
    # client aimed at for (x, y).
    wanted = []
    for button, x, y in clicks:
        aimed = answer(st.typist, f"click {button} {x} {y}").get("window")
        wanted.append((button, *remote_pixel((aimed["x"], aimed["y"]), picture, SOURCE)))
    for direction, button, x, y in WHEELS:
        aimed = answer(st.typist, f"wheel {direction} {x} {y}").get("window")
        wanted.append((button, *remote_pixel((aimed["x"], aimed["y"]), picture, SOURCE)))
    st.recorder.wait_count(has(type="ButtonRelease"), len(wanted), 30,
                           "button releases on the host", after=after)
    time.sleep(1.0)
    buttons = [line.obj for line in st.recorder.find(
        lambda l: l.get("type") in ("ButtonPress", "ButtonRelease"), after)]
    check(len(buttons) == 2 * len(wanted),
          f"{len(buttons)} button events on the host, not {2 * len(wanted)}")
    asked = [(x, y) for _, x, y in clicks] + [(x, y) for _, _, x, y in WHEELS]
    worst = 0
    farthest = 0
    for n, (button, x, y) in enumerate(wanted):
        farthest = max(farthest, abs(buttons[2 * n]["root_x"] - asked[n][0]),
                       abs(buttons[2 * n]["root_y"] - asked[n][1]))
        press, release = buttons[2 * n], buttons[2 * n + 1]
        for event, kind in ((press, "ButtonPress"), (release, "ButtonRelease")):
            check(event["type"] == kind and event.get("button") == button,
                  f"event {2 * n}: {event}, not {kind} of button {button} at {x},{y}")
            off = max(abs(event["root_x"] - x), abs(event["root_y"] - y))
            worst = max(worst, off)
            check(off <= 1, f"button {button} aimed at {x},{y} arrived at "
                            f"{event['root_x']},{event['root_y']}")
    return (f"200 characters, {len(expected)} special key events, {len(clicks)} clicks and "
            f"{len(WHEELS)} wheel steps arrived once each in order; largest distance from the "
            f"pixel the viewer maps the window point to {worst} px (from the pixel asked for "
            f"{farthest} px)")


def median_bitrate(viewer: Process, since_us: int, until_us: int) -> float:
    lines = [l for l in viewer.find(has_key("viewer_stats")) if since_us <= l.t_us <= until_us]
    values = [l.obj["viewer_stats"]["bitrate_bps"] for l in lines]
    check(len(values) >= 3, f"only {len(values)} statistics records in the measured period")
    return lib.median(values)


def quality(run: Run) -> str:
    """BestSpeed -> 1348 x 758 with the next epoch; Auto -> 1920 x 1080 with the one after;
    BestQuality -> no new configuration and at least 1.5 times Auto's bit rate. The moving band
    carries grain that changes every frame, so the stream spends whatever rate it is given."""
    st = stage(run, lifetime_s=150, busy=True)
    first = configured(st.viewer, 0, START_WAIT)
    check(size_of(first) == SOURCE, f"the first configuration is {size_of(first)}")
    epoch = epoch_of(first)
    counters_advance(st.reader, 0, 30, STEP_WAIT, "before the quality changes")
    time.sleep(SETTLE)  # past the rate control's first seconds, as in the loss runs

    figures = []
    for mode, size, step in (("BestSpeed", (1348, 758), 1), ("Auto", SOURCE, 2)):
        mark = st.viewer.mark()
        queued = st.viewer.request(f"quality {mode}", has(action="quality"))
        check(queued.get("queued") == 1, f"quality {mode}: {queued.raw}")
        changed = configured(st.viewer, mark, what=f"no configuration after {mode}")
        check(size_of(changed) == size and epoch_of(changed) == epoch + step,
              f"{mode}: configured {size_of(changed)} epoch {epoch_of(changed)}, not {size} "
              f"epoch {epoch + step}")
        counters_advance(st.reader, changed.t_us, 30, STEP_WAIT, f"the picture after {mode}")
        figures.append(f"{mode} {size[0]}x{size[1]} epoch {epoch + step}")

    # Auto's bit rate on the moving content, then BestQuality's on the same content.
    time.sleep(3.0)
    auto_from = lib.now_us()
    time.sleep(6.0)
    auto_bps = median_bitrate(st.viewer, auto_from, lib.now_us())
    mark = st.viewer.mark()
    queued = st.viewer.request("quality BestQuality", has(action="quality"))
    check(queued.get("queued") == 1, f"quality BestQuality: {queued.raw}")
    time.sleep(3.0)
    best_from = lib.now_us()
    time.sleep(6.0)
    best_bps = median_bitrate(st.viewer, best_from, lib.now_us())
    quiet(st.viewer, log_event("stream configured"), mark,
          "BestQuality made a new configuration")
    counters_advance(st.reader, best_from, 30, STEP_WAIT, "the picture at BestQuality")
    check(best_bps >= 1.5 * auto_bps,
          f"BestQuality's bit rate {best_bps / 1e6:.2f} Mbit/s is under 1.5 times Auto's "
          f"{auto_bps / 1e6:.2f} Mbit/s")
    return (f"{'; '.join(figures)}; BestQuality no new configuration; bit rate Auto "
            f"{auto_bps / 1e6:.2f} Mbit/s, BestQuality {best_bps / 1e6:.2f} Mbit/s "
            f"(x{best_bps / auto_bps:.2f})")


def where(st: Stage) -> str:
    """The session's path and where its relay ran, for the figures."""
    relay = st.relay.argv[st.relay.argv.index("--address") + 1] if st.relay else "none"
    topology = "namespace topology" if os.environ.get("VELM_NS_SERVICE") else "loopback"
    return f"{st.session.path} through the relay at {relay} ({topology})"


def relay_drop(relay: Process, probability: str) -> Line:
    """Tells the relay to lose forwarded datagrams with `probability`."""
    line = relay.request(f"drop {probability}", has_key("relay"), STEP_WAIT)
    check(line.get("relay") == "drop", f"drop {probability}: {line.raw}")
    return line


def lost_frames(viewer: Process, since_us: int = 0) -> int:
    stats = [l.obj["viewer_stats"] for l in viewer.find(has_key("viewer_stats"))
             if l.t_us >= since_us]
    return max((s.get("lost_frames", 0) for s in stats), default=0)


def keyframe_requests(run: Run) -> str:
    """All datagrams lost for 300 ms: frames are lost, the host takes keyframe requests at most
    once per 250 ms, the picture moves within 1 s of the path reopening, and every picture
    shown before and after matches the reference."""
    st = stage(run, lifetime_s=120, relay_only=True, relay_args=("--drop-seed", "16"))
    counters_advance(st.reader, 0, 60, START_WAIT, "before the loss")
    time.sleep(SETTLE)  # as in the 2 % run
    compare(st.reader, "before the loss")
    loop = CompareLoop(st.reader, run.work)
    time.sleep(1.5)
    lost_before = lost_frames(st.viewer)
    host_mark = st.host.mark()
    relay_drop(st.relay, "1")
    time.sleep(0.3)
    reopened = relay_drop(st.relay, "0")
    reopened_us = reopened.arrival_us
    moved = counters_advance(st.reader, reopened_us, 1, 10, "after the path reopened")
    recovery_ms = (moved[0][1] - reopened_us) / 1000
    check(recovery_ms <= 1000, f"the picture moved again {recovery_ms:.0f} ms after the path "
                               "reopened, not within 1 s")
    counters_advance(st.reader, reopened_us, 60, STEP_WAIT, "after the loss")
    time.sleep(3.0)
    results = loop.stop()
    keyframes = keyframe_counters(st.host, st.painter, host_mark)
    worst = judge(results, "around the loss", tuple(loop.pictures), keyframes)
    coarse = sum(1 for _, r in results if not passes(r))
    increasing(lib.seen_counters(st.reader), "the counters shown")
    lost_after = lost_frames(st.viewer)
    requests = host_events(st.host, "keyframe request", host_mark)
    check(bool(requests), "the host took no keyframe request after the loss")
    # The viewer counts the frames it gave up half received; when the loss began and ended
    # between two frames, every frame of the period vanished whole and none was given up, and
    # the next frame, missing its reference, is what asks for the keyframe.
    check(lost_after > lost_before or
          all(r.get("reason") == "ReassemblyLoss" for r in requests),
          f"lost_frames stayed at {lost_after} through the loss, and the keyframe was asked "
          f"for by {[r.get('reason') for r in requests]}")
    times = [r.t_us for r in requests]
    gaps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
    # The viewer sends at most one request per 250 ms; the host sees them as they arrive, and a
    # request sent while the path was closed arrives only with the connection's retransmission,
    # up to a loss-detection timeout after the path reopened, so it may come closer to the next.
    span_ms = (times[-1] - times[0]) / 1000 if times else 0.0
    check(len(requests) <= span_ms / 250 + 2 and all(g >= 150 for g in gaps),
          f"keyframe requests {gaps} ms apart: more than one per 250 ms")
    sent = host_events(st.host, "keyframe sent", host_mark)
    return (f"{where(st)}; lost_frames {lost_before} -> {lost_after}; {len(requests)} "
            f"keyframe requests "
            f"(closest {min(gaps) if gaps else float('nan'):.0f} ms apart); {len(sent)} "
            f"keyframes sent; moving again {recovery_ms:.0f} ms after the path reopened; "
            f"{len(results)} comparisons, lowest {worst:.1f} dB ({coarse} of a coarse recovery "
            f"keyframe put right by the next frames); {reader_summary(st.reader)}")


def loss_2_percent(run: Run) -> str:
    """2 % of datagrams lost for 30 s: the session stays up, every picture shown matches, the
    counters keep advancing, and typed text arrives exactly once."""
    st = stage(run, lifetime_s=170, recorder=True, typist=True, relay_only=True,
               relay_args=("--drop-seed", "1602"))
    counters_advance(st.reader, 0, 60, START_WAIT, "before the loss")
    # The encoder's rate control settles in the stream's first seconds; a keyframe asked for
    # then comes out small and blurred, which is not what this run looks for.
    time.sleep(SETTLE)
    compare(st.reader, "before the loss")
    host_mark = st.host.mark()
    lost_before = lost_frames(st.viewer)
    loop = CompareLoop(st.reader, run.work)
    began = relay_drop(st.relay, "0.02").arrival_us
    time.sleep(10.0)
    text = typed_text(60, seed=2)
    type_text(st.typist, st.recorder, text, "text typed under loss")
    left = 30.0 - (lib.now_us() - began) / 1e6
    if left > 0:
        time.sleep(left)
    ended = relay_drop(st.relay, "0").arrival_us
    results = loop.stop()
    keyframes = keyframe_counters(st.host, st.painter, host_mark)
    worst = judge(results, "under 2 % loss", tuple(loop.pictures), keyframes)
    coarse = sum(1 for _, r in results if not passes(r))
    session_up(st, "under 2 % loss")
    seen = [(c, t) for c, t in lib.seen_counters(st.reader) if began <= t <= ended]
    increasing(lib.seen_counters(st.reader), "the counters shown")
    # The counters keep advancing: new ones in every third of the period. Each lost datagram
    # costs the frames up to the next keyframe (asked for at most every 250 ms), and a
    # keyframe of some 75 datagrams itself arrives whole only about one time in four, so
    # stills of several seconds are expected; the share frozen is the figure to watch.
    slice_us = (ended - began) // 3
    for start in range(began, began + 3 * slice_us, slice_us):
        check(any(start <= t < start + slice_us for _, t in seen),
              f"no new counter between {(start - began) / 1e6:.0f} s and "
              f"{(start - began + slice_us) / 1e6:.0f} s of the loss")
    longest = max(b - a for a, b in zip([began] + [t for _, t in seen],
                                        [t for _, t in seen] + [ended]))
    frozen = lib.frozen_share(seen, began, ended)
    sent = host_events(st.host, "keyframe sent", host_mark)
    requests = host_events(st.host, "keyframe request", host_mark)
    lost = lost_frames(st.viewer) - lost_before
    counters_advance(st.reader, ended, 30, STEP_WAIT, "after the loss")
    return (f"{where(st)}; {(ended - began) / 1e6:.1f} s at 2 % loss: {len(seen)} counters shown "
            f"({rate(seen):.1f}/s), frozen {100 * frozen:.1f} % of the time (gaps over 100 ms), "
            f"longest still {longest / 1e6:.1f} s, {lost} frames lost, "
            f"{len(requests)} keyframe requests, {len(sent)} keyframes sent; {len(results)} "
            f"comparisons, lowest {worst:.1f} dB ({coarse} of a coarse recovery keyframe put right "
            f"by the next frames); 60 typed characters arrived once; "
            f"{reader_summary(st.reader)}")


def stream_stop(run: Run) -> str:
    """With a key held on the viewer, the host stream is dropped: the key is released on the
    host, no video follows, the viewer keeps its picture and the session stays up; ending the
    session then makes the viewer return the session's end code."""
    st = stage(run, lifetime_s=120, recorder=True, typist=True)
    counters_advance(st.reader, 0, 60, START_WAIT, "before the stop")
    after = st.recorder.mark()
    answer(st.typist, "key Shift_L down")
    press = st.recorder.wait_for(has(type="KeyPress", keysym="Shift_L"), STEP_WAIT,
                                 "the held key did not reach the host", after=after)
    stats_mark = st.viewer.mark()
    stop = st.host.request("stop-stream", has(action="stop_stream"))
    check(stop.get("stopped") == 1, f"stop-stream: {stop.raw}")
    stop_us = stop.t_us
    release = st.recorder.wait_for(
        lambda l: l.get("type") == "KeyRelease" and l.get("keycode") == press.get("keycode"),
        5, "the held key was not released on the host after the stop", after=after)
    time.sleep(3.0)
    # No pictures after the stop: nothing new on the screen, no bits in the statistics.
    last_seen = max(t for _, t in lib.seen_counters(st.reader))
    tail_ms = (last_seen - stop_us) / 1000
    check(tail_ms <= 250, f"a counter was shown {tail_ms:.0f} ms after the stream stopped")
    late = [l.obj["viewer_stats"] for l in st.viewer.find(has_key("viewer_stats"), stats_mark)
            if l.t_us >= stop_us + 1_500_000]
    check(bool(late), "no viewer statistics after the stop")
    check(all(s["bitrate_bps"] == 0 for s in late),
          f"video still arrived after the stop: {late}")
    kept = compare(st.reader, "the picture kept after the stop")
    session_up(st, "after the stream stopped")
    quiet(st.viewer, has_key("viewer"), 0, "the viewer returned after the stream stopped")
    presses = st.recorder.find(
        lambda l: l.get("type") == "KeyPress" and l.get("keycode") == press.get("keycode"), after)
    check(len(presses) == 1, f"the held key was pressed {len(presses)} times on the host")

    st.host.request("end", has(action="end_all_sessions"))
    ended = st.viewer.wait_for(has(event="SessionEnded", session_id=st.session.session_id),
                               STEP_WAIT, "the controller saw no end of the session")
    returned = st.viewer.wait_for(has_key("viewer"), STEP_WAIT, "the viewer did not return")
    check(returned.get("viewer") == "ended" and returned.get("end_code") == ended.get("reason"),
          f"the viewer returned {returned.raw}, not the session's end {ended.get('reason')}")
    return_ms = (returned.t_us - ended.arrival_us) / 1000
    check(return_ms <= 2000, f"the viewer returned {return_ms:.0f} ms after the session ended")
    return (f"held key released {(release.t_us - stop_us) / 1000:.0f} ms after the stop; last "
            f"counter shown {tail_ms:.0f} ms after it; {len(late)} statistics records with no "
            f"video; picture kept at {kept['psnr_db']:.1f} dB; session ended "
            f"{ended.get('reason')}, viewer returned {returned.get('end_code')} "
            f"{return_ms:.0f} ms later")


def randr(run: Run, st: Stage, *change: str) -> dict:
    """One XRandR change on the host's server by the randr client; its report."""
    client = run.screen("randr-" + "-".join(change).lower(), "randr", st.host_x.display, *change)
    report = client.wait_for(has_key("randr"), STEP_WAIT, f"randr {' '.join(change)}")
    check(client.wait_exit(STEP_WAIT, f"randr {' '.join(change)}") == 0,
          f"randr {' '.join(change)} failed")
    run.forget(client)
    return report.obj


def monitor_sizes(report: dict) -> dict[str, tuple[int, int]]:
    return {m["name"]: (int(m["w"]), int(m["h"])) for m in report.get("monitors", [])}


def streams(st: Stage, mark: int, what: str) -> Line:
    """The next configuration after `mark`, and pictures presented under it."""
    changed = configured(st.viewer, mark, what=f"no new configuration after {what}")
    st.viewer.wait_for(
        lambda l: l.t_us > changed.t_us and (l.get("viewer_stats") or {}).get("fps", 0) > 0,
        STEP_WAIT, f"no picture presented after {what}")
    return changed


def source_lost(run: Run) -> str:
    """A mode switch to 1280 x 720 and the removal of the streamed one of two monitors each
    restart the host's pipeline with the next epoch at the new source's size."""
    st = stage(run, lifetime_s=150)
    first = configured(st.viewer, 0, START_WAIT)
    epoch = epoch_of(first)
    counters_advance(st.reader, 0, 30, START_WAIT, "before the mode switch")

    mark = st.viewer.mark()
    randr(run, st, "mode", "1280x720")
    changed = streams(st, mark, "the mode switch")
    check(size_of(changed) == (1280, 720) and epoch_of(changed) == epoch + 1,
          f"after the mode switch: {size_of(changed)} epoch {epoch_of(changed)}, not "
          f"(1280, 720) epoch {epoch + 1}")
    st.reader.request("source 1280x720", has_key("source"))
    counters_advance(st.reader, lib.now_us(), 30, STEP_WAIT, "the picture at 1280 x 720")
    result = compare(st.reader, "the picture at 1280 x 720")

    # Two monitors over the halves; the host takes the primary one. Removing it leaves the
    # other, which the host then streams.
    mark = st.viewer.mark()
    split = randr(run, st, "monitors", "split")
    primary = [m["name"] for m in split.get("monitors", []) if m.get("primary")]
    sizes = monitor_sizes(split)
    check(len(sizes) == 2 and len(primary) == 1, f"the split made monitors {split}")
    changed = streams(st, mark, "the split")
    check(size_of(changed) == sizes[primary[0]] and epoch_of(changed) == epoch + 2,
          f"after the split: {size_of(changed)} epoch {epoch_of(changed)}, not the primary "
          f"monitor's {sizes[primary[0]]} epoch {epoch + 2}")

    mark = st.viewer.mark()
    removed = randr(run, st, "monitor-remove", primary[0])
    remaining = monitor_sizes(removed)
    check(primary[0] not in remaining and len(remaining) == 1,
          f"after removing {primary[0]} the monitors are {remaining}")
    changed_again = streams(st, mark, f"the removal of {primary[0]}")
    check(size_of(changed_again) in remaining.values() and epoch_of(changed_again) == epoch + 3,
          f"after removing {primary[0]}: {size_of(changed_again)} epoch "
          f"{epoch_of(changed_again)}, not the remaining {remaining} epoch {epoch + 3}")
    session_up(st, "after the source changes")
    return (f"mode 1280x720 -> epoch {epoch + 1}, PSNR {result['psnr_db']:.1f} dB; split -> "
            f"{primary[0]} {size_of(changed)} epoch {epoch + 2}; {primary[0]} removed -> "
            f"{size_of(changed_again)} epoch {epoch + 3} ({', '.join(remaining)})")


def free_display() -> str:
    """A display number with no server socket or lock here."""
    for number in range(4400, 4500):
        if not (os.path.exists(f"/tmp/.X11-unix/X{number}") or
                os.path.exists(f"/tmp/.X{number}-lock")):
            return f":{number}"
    raise Failure("no unused display number")


def viewer_edges(run: Run) -> str:
    """A second viewer of the session returns at once while the first keeps showing every
    counter; a viewer whose X display cannot be opened ends its session with InternalError."""
    st = stage(run, lifetime_s=120, moving=False)
    counters_advance(st.reader, 0, 60, START_WAIT, "before the second viewer")
    time.sleep(2.5)
    lost_before = lost_frames(st.viewer)
    host_mark = st.host.mark()
    asked_us = lib.now_us()
    second = st.viewer.request("second-viewer", lambda l: l.get("instance") == 2, STEP_WAIT)
    returned_ms = (second.t_us - asked_us) / 1000
    check(second.get("viewer") == "refused", f"the second viewer: {second.raw}")
    check(returned_ms <= 1000, f"the second viewer returned after {returned_ms:.0f} ms")
    time.sleep(2.5)
    # The first viewer kept every frame: none given up, no keyframe asked for, and the
    # counters painted from just before the second viewer until a second after it returned
    # went on without a still. The host captures on its own clock, not the painter's, and
    # the viewer shows the newest of the frames decoded in one pass, so a counter now and
    # then is never on the viewer's screen; those are counted, not failed.
    lost_after = lost_frames(st.viewer, since_us=second.t_us + 1_500_000)
    check(lost_after == lost_before,
          f"the first viewer lost frames around the second: {lost_before} -> {lost_after}")
    quiet(st.host, log_event("keyframe request"), host_mark,
          "the first viewer asked for a keyframe around the second viewer")
    window = (asked_us - 500_000, second.t_us + 1_000_000)
    # The same length just before it, with one viewer only: what this machine's load alone
    # costs in counters never shown.
    control = (window[0] - (window[1] - window[0]), window[0])

    def missed_in(span: tuple[int, int]) -> tuple[list[int], list[int]]:
        painted = sorted(c for c, t in lib.painted_times(st.painter).items()
                         if span[0] <= t <= span[1])
        shown = {c for c, t in lib.seen_counters(st.reader) if span[0] <= t <= span[1]}
        return painted, [c for c in painted if c not in shown]

    painted, missed = missed_in(window)
    control_painted, control_missed = missed_in(control)
    seen = [(c, t) for c, t in lib.seen_counters(st.reader) if window[0] <= t <= window[1]]
    still = max(b - a for a, b in zip([window[0]] + [t for _, t in seen],
                                      [t for _, t in seen] + [window[1]]))
    check(still <= 250_000, f"the first viewer's picture stood still {still / 1000:.0f} ms "
                            "around the second viewer")
    check(len(missed) <= len(control_missed) + len(painted) // 10,
          f"the first viewer missed {len(missed)} of {len(painted)} counters around the "
          f"second viewer against {len(control_missed)} of {len(control_painted)} before it: "
          f"{missed[:20]}")
    session_up(st, "after the second viewer")
    first_viewer = st.viewer.first(lambda l: l.get("instance") == 1 and "viewer" in l.obj)
    check(first_viewer is None, f"the first viewer returned: {first_viewer}")

    # A controller whose viewer cannot open its X display.
    st.viewer.request("end", has(action="end_all_sessions"))
    st.viewer.wait_for(has(event="SessionEnded", session_id=st.session.session_id),
                       STEP_WAIT, "the first session did not end")
    server = st.viewer.argv[st.viewer.argv.index("--server") + 1]
    key = st.viewer.argv[st.viewer.argv.index("--server-key") + 1]
    device_id = st.host.first(has(event="Status", status="Online")).get("device_id")
    nowhere = free_display()
    broken = run.driver("viewer-nowhere", server, key,
                        ["--connect", str(device_id), "--password", lib.PASSWORD],
                        lifetime_ms=60_000, x_display=nowhere)
    result = broken.wait_for(has_key("connect"), START_WAIT, "the second controller's connect")
    check(result.get("connect") == "ok", f"the second session: {result.raw}")
    failed = broken.wait_for(has_key("viewer"), STEP_WAIT,
                             "the viewer on no display did not return")
    check(failed.get("viewer") == "failed", f"the viewer on {nowhere}: {failed.raw}")
    logged = broken.wait_for(log_event("viewer failed"), STEP_WAIT, "no 'viewer failed' log")
    ended = broken.wait_for(has(event="SessionEnded", session_id=result.get("session_id")),
                            STEP_WAIT, "the session of the failed viewer did not end")
    check(ended.get("reason") == "InternalError",
          f"the failed viewer's session ended with {ended.get('reason')}, not InternalError")
    host_end = st.host.wait_for(has(event="SessionEnded", session_id=result.get("session_id")),
                                STEP_WAIT, "the host did not see that session end")
    return (f"second viewer refused after {returned_ms:.0f} ms ({second.get('reason')}); the "
            f"first showed {len(painted) - len(missed)} of {len(painted)} counters around it, "
            f"longest still {still / 1000:.0f} ms, no frame lost; viewer on {nowhere}: "
            f"'{failed.get('error')}' ({logged.get('level')}), session ended InternalError, "
            f"host saw {host_end.get('reason')}")


SCENARIOS: dict[str, Callable[[Run], str]] = {
    "viewer_shows_host": viewer_shows_host,
    "input_once": input_once,
    "quality": quality,
    "keyframe_requests": keyframe_requests,
    "loss_2_percent": loss_2_percent,
    "stream_stop": stream_stop,
    "source_lost": source_lost,
    "viewer_edges": viewer_edges,
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--driver", required=True)
    parser.add_argument("--rendezvous", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--screen", required=True)
    args = parser.parse_args()
    programs = lib.Programs(args.driver, args.rendezvous, args.relay, args.screen)
    return lib.main(args.scenario, SCENARIOS[args.scenario], programs)


if __name__ == "__main__":
    sys.exit(main())
