"""Processes for screen-streaming runs: X servers, the test rendezvous service and relay, two
drivers and the X clients, each started here and stopped by its PID.

Every program prints JSON lines; a reader thread per process keeps them with their arrival
time on CLOCK_MONOTONIC (the clock the programs' own `t_us` fields use), so a run can wait for
a line, read figures from the lines and, on a failure, show each process's last lines.

Standard library only: the scenarios and the benchmark harness import it from this folder.
"""

from __future__ import annotations

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Optional

SKIP = 77
SCREEN_SIZE = (1920, 1080)

# Linux prctl(PR_SET_PDEATHSIG): a child started here gets SIGKILL when the thread that
# started it ends, so nothing outlives a run that is itself killed (CTest's timeout).
_PR_SET_PDEATHSIG = 1
try:
    _libc = ctypes.CDLL(None, use_errno=True)
except OSError:  # pragma: no cover - every glibc system has it
    _libc = None


def _die_with_parent() -> None:
    if _libc is not None:
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def now_us() -> int:
    """CLOCK_MONOTONIC in microseconds, the clock of every `t_us` field."""
    return time.monotonic_ns() // 1000


class Failure(Exception):
    """A scenario's assertion that did not hold; the message says what was expected."""


class Skipped(Exception):
    """The run cannot happen here (no namespaces, no Xvfb); exits with CTest's skip code."""


def check(condition: bool, message: str) -> None:
    """Raises Failure(message) unless condition holds."""
    if not condition:
        raise Failure(message)


@dataclass
class Line:
    """One line of a process's stdout: its arrival time, the parsed JSON object (None when the
    line is not a JSON object) and the raw text."""

    arrival_us: int
    obj: Optional[dict]
    raw: str

    def get(self, key: str, default: Any = None) -> Any:
        return self.obj.get(key, default) if self.obj is not None else default

    @property
    def t_us(self) -> int:
        """The program's own time stamp where it gave one, else the arrival time."""
        if self.obj is not None and isinstance(self.obj.get("t_us"), int):
            return self.obj["t_us"]
        return self.arrival_us


Predicate = Callable[[Line], bool]


def has(**fields: Any) -> Predicate:
    """A predicate for JSON lines whose top-level fields equal the given values."""

    def matches(line: Line) -> bool:
        if line.obj is None:
            return False
        return all(line.obj.get(k) == v for k, v in fields.items())

    return matches


def has_key(key: str, **fields: Any) -> Predicate:
    """A predicate for JSON lines that carry `key`, and whose other fields equal the values."""
    rest = has(**fields)
    return lambda line: line.obj is not None and key in line.obj and rest(line)


def log_event(name: str, **fields: Any) -> Predicate:
    """A predicate for a driver's media log line {"log": name, ...}; field values compare as
    strings since the log's key=value fields are strings."""

    def matches(line: Line) -> bool:
        if line.obj is None or line.obj.get("log") != name:
            return False
        return all(str(line.obj.get(k)) == str(v) for k, v in fields.items())

    return matches


def raw_prefix(prefix: str) -> Predicate:
    return lambda line: line.raw.startswith(prefix)


class Process:
    """A started program: stdout read into `lines` by a thread, stderr kept in a file, stdin
    open for commands when asked for. Stopped by its PID only."""

    def __init__(self, name: str, argv: list[str], work: str, stdin: bool = False,
                 env: Optional[dict] = None, pass_fds: Iterable[int] = ()) -> None:
        self.name = name
        self.argv = argv
        self.stderr_path = os.path.join(work, f"{name}.err")
        self.stdout_path = os.path.join(work, f"{name}.out")
        self.lines: list[Line] = []
        self._cond = threading.Condition()
        self._eof = False
        self._stderr = open(self.stderr_path, "wb")
        self._stdout_copy = open(self.stdout_path, "w", encoding="utf-8")
        self.started_us = now_us()
        self.popen = subprocess.Popen(
            argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self._stderr, env=env, pass_fds=tuple(pass_fds),
            preexec_fn=_die_with_parent, close_fds=True)
        self.pid = self.popen.pid
        self._reader = threading.Thread(target=self._read, name=f"read-{name}", daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.popen.stdout is not None
        for data in iter(self.popen.stdout.readline, b""):
            arrival = now_us()
            raw = data.decode("utf-8", "replace").rstrip("\r\n")
            obj = None
            if raw.startswith("{"):
                try:
                    parsed = json.loads(raw)
                    obj = parsed if isinstance(parsed, dict) else None
                except ValueError:
                    obj = None
            with self._cond:
                self.lines.append(Line(arrival, obj, raw))
                if not self._stdout_copy.closed:
                    self._stdout_copy.write(raw + "\n")
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            if not self._stdout_copy.closed:
                self._stdout_copy.flush()
            self._cond.notify_all()

    # --- lines -------------------------------------------------------------------------

    def mark(self) -> int:
        """The number of lines so far: pass it as `after` to look only at later lines."""
        with self._cond:
            return len(self.lines)

    def snapshot(self, after: int = 0) -> list[Line]:
        with self._cond:
            return list(self.lines[after:])

    def find(self, pred: Predicate, after: int = 0) -> list[Line]:
        """Every line from index `after` on that matches."""
        return [line for line in self.snapshot(after) if pred(line)]

    def first(self, pred: Predicate, after: int = 0) -> Optional[Line]:
        found = self.find(pred, after)
        return found[0] if found else None

    def wait_for(self, pred: Predicate, timeout: float, what: str, after: int = 0) -> Line:
        """The first line from index `after` on that matches; Failure(what) when none came
        within `timeout` seconds or the process ended without it."""
        deadline = time.monotonic() + timeout
        index = after
        with self._cond:
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    index += 1
                    if pred(line):
                        return line
                if self._eof:
                    raise Failure(f"{what} (the {self.name} ended: {self.exit_text()})")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"{what} (waited {timeout:g} s on the {self.name})")
                self._cond.wait(min(left, 0.5))

    def wait_count(self, pred: Predicate, count: int, timeout: float, what: str,
                   after: int = 0) -> list[Line]:
        """At least `count` matching lines from `after` on, within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self.lines[after:] if pred(line)]
                if len(found) >= count:
                    return found
                if self._eof:
                    raise Failure(f"{what}: {len(found)} of {count} "
                                  f"(the {self.name} ended: {self.exit_text()})")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"{what}: {len(found)} of {count} in {timeout:g} s")
                self._cond.wait(min(left, 0.5))

    # --- commands ----------------------------------------------------------------------

    def send(self, command: str) -> None:
        """Writes one command line to the program's stdin."""
        if self.popen.stdin is None:
            raise Failure(f"the {self.name} takes no commands")
        try:
            self.popen.stdin.write((command + "\n").encode())
            self.popen.stdin.flush()
        except (BrokenPipeError, OSError) as error:
            raise Failure(f"cannot send '{command}' to the {self.name}: {error}") from error

    def request(self, command: str, answer: Predicate, timeout: float = 20.0) -> Line:
        """Sends a command and waits for its answer among the lines printed after it."""
        after = self.mark()
        self.send(command)
        return self.wait_for(answer, timeout, f"the {self.name} did not answer '{command}'",
                             after=after)

    # --- life --------------------------------------------------------------------------

    def running(self) -> bool:
        return self.popen.poll() is None

    def exit_text(self) -> str:
        code = self.popen.poll()
        if code is None:
            return "still running"
        if code < 0:
            return f"signal {-code}"
        return f"exit {code}"

    def wait_exit(self, timeout: float, what: str) -> int:
        """The exit status once the program ended by itself; Failure(what) after `timeout`."""
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired as error:
            raise Failure(f"{what} (the {self.name} still runs after {timeout:g} s)") from error
        self._reader.join(2.0)
        return code

    def stop(self, grace: float = 10.0) -> Optional[int]:
        """SIGTERM to this PID, SIGKILL after `grace` seconds; the exit status."""
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait()
        self._reader.join(2.0)
        if not self._reader.is_alive() and self.popen.stdout is not None:
            self.popen.stdout.close()
        if self.popen.stdin is not None:
            try:
                self.popen.stdin.close()
            except OSError:
                pass
        self._stderr.close()
        with self._cond:
            self._stdout_copy.close()
        return self.popen.returncode

    def tail(self, count: int = 25) -> str:
        """The last stdout and stderr lines, indented, for a failure report."""
        out = [f"== {self.name} (pid {self.pid}, {self.exit_text()}): "
               f"{' '.join(self.argv)}"]
        for line in self.snapshot()[-count:]:
            out.append("   out| " + line.raw[:400])
        try:
            with open(self.stderr_path, "rb") as err:
                err.seek(0, os.SEEK_END)
                size = err.tell()
                err.seek(max(0, size - 16384))
                text = err.read().decode("utf-8", "replace").splitlines()[-count:]
        except OSError:
            text = []
        for line in text:
            out.append("   err| " + line[:400])
        return "\n".join(out)


class XServer:
    """An Xvfb on a display number it chose itself (-displayfd); stopped by PID."""

    def __init__(self, process: Process, display: str) -> None:
        self.process = process
        self.display = display


@dataclass
class Programs:
    """Paths of the programs a run starts."""

    driver: str
    rendezvous: str
    relay: str
    screen: str


def child_env() -> dict:
    """The environment for every started program: never an X display of the machine."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY",
                                                            "WAYLAND_DISPLAY")}
    env.setdefault("SPDLOG_LEVEL", "info")
    return env


class Run:
    """One run's processes and work folder. Use as a context manager: on leaving it, on an
    exception or on SIGTERM/SIGINT, every started process is stopped by its PID (last started
    first) and the folder removed (kept with VELM_KEEP_WORK=1)."""

    def __init__(self, name: str, programs: Programs) -> None:
        self.name = name
        self.programs = programs
        self.work = tempfile.mkdtemp(prefix=f"velm-{name}-")
        self.processes: list[Process] = []
        self.env = child_env()
        self._lock = threading.Lock()

    def __enter__(self) -> "Run":
        self._old = {}
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._old[sig] = signal.signal(sig, _raise_exit)
        return self

    def __exit__(self, *exc: Any) -> None:
        self.cleanup()
        for sig, handler in self._old.items():
            signal.signal(sig, handler)

    def cleanup(self) -> None:
        with self._lock:
            processes, self.processes = self.processes, []
        for process in reversed(processes):
            try:
                process.stop(grace=8.0)
            except Exception:  # noqa: BLE001 - keep stopping the others
                traceback.print_exc()
        if os.environ.get("VELM_KEEP_WORK") == "1" or _keep:
            print(f"work folder kept: {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def start(self, name: str, argv: list[str], stdin: bool = False,
              pass_fds: Iterable[int] = (), netns: Optional[str] = None) -> Process:
        """Starts a program with its stdout read as lines, in the named network namespace when
        given (`ip netns exec` becomes the program, so the PID stays the program's); stopped
        at the end of the run."""
        if netns is not None:
            argv = ["ip", "netns", "exec", netns, *argv]
        process = Process(name, argv, self.work, stdin=stdin, env=self.env, pass_fds=pass_fds)
        with self._lock:
            self.processes.append(process)
        return process

    def forget(self, process: Process) -> None:
        """Drops a process that ended by itself from the clean-up list."""
        with self._lock:
            if process in self.processes:
                self.processes.remove(process)
        process.stop(grace=1.0)

    def report(self, count: int = 25) -> str:
        with self._lock:
            processes = list(self.processes)
        return "\n".join(p.tail(count) for p in processes)

    # --- X servers ---------------------------------------------------------------------

    def xvfb(self, name: str, size: tuple[int, int] = SCREEN_SIZE,
             netns: Optional[str] = None) -> XServer:
        """An Xvfb at size x 24 bits with no TCP listener, on the first display free in its
        network namespace. Its clients belong in that namespace: they reach it through the
        namespace's abstract socket, while the socket file in /tmp/.X11-unix is shared by every
        namespace and belongs to whichever server of that number bound it last."""
        read_end, write_end = os.pipe()
        try:
            process = self.start(
                name,
                ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0",
                 f"{size[0]}x{size[1]}x24", "-nolisten", "tcp"],
                pass_fds=(write_end,), netns=netns)
        finally:
            os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        try:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = _read_with_timeout(read_end, deadline - time.monotonic())
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read_end)
        text = number.decode().strip()
        if not text.isdigit():
            raise Failure(f"{name}: Xvfb did not report a display ({process.exit_text()})")
        return XServer(process, ":" + text)

    # --- services ----------------------------------------------------------------------

    def rendezvous(self, lifetime_s: int, relay: Optional[str] = None,
                   port: Optional[int] = None, netns: Optional[str] = None) -> tuple[str, str]:
        """The test rendezvous service on loopback (of `netns` when given); its "HOST:PORT"
        and key."""
        argv = [self.programs.rendezvous, "--lifetime-s", str(lifetime_s)]
        if port is not None:
            argv += ["--port", str(port)]
        if relay is not None:
            argv += ["--relay", relay]
        process = self.start("rendezvous", argv, netns=netns)
        key = process.wait_for(raw_prefix("key "), 30, "the service did not start")
        server = process.first(raw_prefix("server "))
        check(server is not None, "the service printed no address")
        return server.raw.split(" ", 1)[1], key.raw.split(" ", 1)[1]

    def relay(self, lifetime_s: int, trust_key: str, address: str = "127.0.0.1",
              port: int = 3478, extra: Iterable[str] = (), stdin: bool = False,
              netns: Optional[str] = None) -> Process:
        """The test relay on a shared port that trusts the service's key; `extra` adds its
        loss options (--drop-probability, --drop-seed, --commands), `stdin` keeps its stdin
        open for commands."""
        process = self.start("relay", [self.programs.relay, "--lifetime", str(lifetime_s),
                                       "--address", address, "--port", str(port),
                                       "--trust-key", trust_key, *extra], stdin=stdin,
                           netns=netns)
        process.wait_for(raw_prefix("shared "), 30, "the relay did not start")
        return process

    def driver(self, name: str, server: str, key: str, extra: Iterable[str],
               lifetime_ms: int, x_display: Optional[str] = None,
               commands: bool = True, netns: Optional[str] = None) -> Process:
        """A velm-test-driver with its own state folder, on 127.0.0.1 or, in `netns`, on that
        namespace's interfaces; media on `x_display`, commands on stdin."""
        argv = [self.programs.driver, "--state", os.path.join(self.work, f"{name}-state"),
                "--server", server, "--server-key", key,
                "--name", name, "--lifetime-ms", str(lifetime_ms)]
        if netns is None:
            argv += ["--bind", "127.0.0.1:0"]
        if x_display is not None:
            argv += ["--x-display", x_display]
        if commands:
            argv.append("--commands")
        argv += list(extra)
        return self.start(name, argv, stdin=commands, netns=netns)

    def screen(self, name: str, mode: str, display: str, *args: str,
               stdin: bool = False, netns: Optional[str] = None) -> Process:
        """A velm-test-screen client in `mode` on `display` (in its server's namespace)."""
        return self.start(name, [self.programs.screen, mode, "--display", display, *args],
                          stdin=stdin, netns=netns)


_keep = False


def keep_work() -> None:
    """Keeps the run's work folder after it ends (pictures worth a look after a failure)."""
    global _keep
    _keep = True


def _raise_exit(signum: int, _frame: Any) -> None:
    raise SystemExit(128 + signum)


def _read_with_timeout(fd: int, timeout: float) -> bytes:
    import select

    ready, _, _ = select.select([fd], [], [], max(0.0, timeout))
    if not ready:
        return b""
    return os.read(fd, 64)


# --- sessions ----------------------------------------------------------------------------

PASSWORD = "correct horse battery"


@dataclass
class Session:
    """Two drivers with a running session: the controlled (host) and the controller (viewer)
    processes, the session ID and the arrival time of each side's SessionStarted."""

    host: Process
    viewer: Process
    session_id: str
    host_started: Line
    viewer_started: Line
    path: str = ""
    extra: dict = field(default_factory=dict)


def session_started(role: Optional[str] = None) -> Predicate:
    def matches(line: Line) -> bool:
        return (line.get("event") == "SessionStarted"
                and (role is None or line.get("role") == role))
    return matches


def start_session(run: Run, server: str, key: str, host_display: Optional[str],
                  viewer_display: Optional[str], lifetime_ms: int,
                  relay_only: bool = False, timeout: float = 60.0,
                  host_netns: Optional[str] = None,
                  viewer_netns: Optional[str] = None) -> Session:
    """The controlled driver with a permanent password on `host_display`, online; then the
    controller connecting to it with that password on `viewer_display`; both sides'
    SessionStarted. Relay-only makes both drivers use the relay alone. Each driver runs in
    its namespace when one is given."""
    only = ["--relay-only"] if relay_only else []
    host = run.driver("host", server, key, [*only, "--permanent-password", PASSWORD,
                                            "--approve", "accept"],
                      lifetime_ms, x_display=host_display, netns=host_netns)
    online = host.wait_for(has(event="Status", status="Online"), timeout,
                           "the controlled driver did not come online")
    device_id = online.get("device_id")
    check(device_id is not None, "the controlled driver's Online status has no device ID")
    connect = [*only, "--connect", str(device_id), "--password", PASSWORD]
    if relay_only:
        connect.append("--connect-relay-only")
    viewer = run.driver("viewer", server, key, connect, lifetime_ms, x_display=viewer_display,
                        netns=viewer_netns)
    result = viewer.wait_for(has_key("connect"), timeout, "the controller's connect ended")
    check(result.get("connect") == "ok", f"the connect failed: {result.raw}")
    session_id = result.get("session_id")
    viewer_started = viewer.wait_for(
        lambda l: session_started("Controller")(l) and l.get("session_id") == session_id,
        timeout, "the controller saw no SessionStarted")
    host_started = host.wait_for(
        lambda l: session_started("Controlled")(l) and l.get("session_id") == session_id,
        timeout, "the controlled driver saw no SessionStarted")
    return Session(host, viewer, session_id, host_started, viewer_started,
                   path=str(viewer_started.get("path", "")))


# --- figures -----------------------------------------------------------------------------

def percentile(values: list[float], share: float) -> float:
    """The value below which `share` of the sorted values lie (nearest rank)."""
    check(bool(values), "no values for a percentile")
    ordered = sorted(values)
    rank = min(len(ordered) - 1, max(0, int(round(share * (len(ordered) - 1)))))
    return ordered[rank]


def median(values: list[float]) -> float:
    return percentile(values, 0.5)


def seen_counters(reader: Process, after: int = 0) -> list[tuple[int, int]]:
    """(counter, t_us) of each counter the reader saw first, from line `after` on."""
    return [(line.obj["seen"], line.t_us) for line in reader.find(has_key("seen"), after)]


def painted_times(painter: Process) -> dict[int, int]:
    """counter -> the painter's drawing time."""
    return {line.obj["painted"]: line.t_us for line in painter.find(has_key("painted"))}


def frozen_share(seen: list[tuple[int, int]], start_us: int, end_us: int,
                 gap_us: int = 100_000) -> float:
    """The share of [start, end] spent in gaps longer than `gap_us` between counters seen
    (a still picture that a person would notice)."""
    times = [start_us] + [t for _, t in seen if start_us <= t <= end_us] + [end_us]
    frozen = sum(b - a for a, b in zip(times, times[1:]) if b - a > gap_us)
    return frozen / max(1, end_us - start_us)


def viewer_stats(viewer: Process, after: int = 0, since_us: int = 0) -> list[dict]:
    """The viewer's statistics records, from line `after` on and at or after `since_us`."""
    return [line.obj["viewer_stats"] for line in viewer.find(has_key("viewer_stats"), after)
            if line.t_us >= since_us]


def cpu_seconds(pid: int) -> float:
    """CPU seconds (user + system, all threads) the process used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        text = stat.read()
    fields_after = text[text.rindex(")") + 2:].split()
    ticks = int(fields_after[11]) + int(fields_after[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def size_text(width: int, height: int) -> str:
    return f"{width}x{height}"


def parse_size(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"(\d+)x(\d+)", text)
    if not match:
        raise ValueError(f"not WIDTHxHEIGHT: {text}")
    return int(match.group(1)), int(match.group(2))


# --- entry point -------------------------------------------------------------------------

def namespaces_or_skip() -> None:
    """Skips unless this runs inside a network namespace of its own (run_in_netns.sh or the
    topology), so that the cores' packets never reach the machine's networks."""
    if os.environ.get("VELM_NETNS") != "1" and not os.environ.get("VELM_NS_SERVICE"):
        raise Skipped("not inside a network namespace of the test's own")


def xvfb_or_skip() -> None:
    if shutil.which("Xvfb") is None:
        raise Skipped("Xvfb is not installed")


def main(name: str, body: Callable[[Run], Optional[str]], programs: Programs) -> int:
    """Runs one scenario: the body gets the Run and returns its figures line. Exit 0 with the
    figures, 1 with the failure and every process's last lines, 77 when skipped."""
    try:
        namespaces_or_skip()
        xvfb_or_skip()
    except Skipped as why:
        print(f"skipped: {why}", file=sys.stderr)
        return SKIP
    run = Run(name, programs)
    try:
        with run:
            try:
                figures = body(run)
            except Failure as failure:
                print(f"FAIL {name}: {failure}", file=sys.stderr)
                print(run.report(), file=sys.stderr)
                return 1
            except Skipped as why:
                print(f"skipped: {why}", file=sys.stderr)
                return SKIP
            except Exception:  # noqa: BLE001 - a broken scenario is a failure with context
                traceback.print_exc()
                print(run.report(), file=sys.stderr)
                return 1
    except SystemExit as stop:
        print(f"{name}: stopped by a signal", file=sys.stderr)
        return int(stop.code or 1)
    print(f"{name}: ok" + (f" - {figures}" if figures else ""))
    return 0
