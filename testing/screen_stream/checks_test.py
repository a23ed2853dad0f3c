#!/usr/bin/env python3
"""The scenarios' own judgements on made-up event streams: each must reject the fault it is
there to catch (a duplicate or lost key, an older picture shown again, a freeze), and the
process reader must report a missing line instead of waiting for ever."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scenarios  # noqa: E402
import screen_stream_lib as lib  # noqa: E402


def key(kind: str, keysym: str, keycode: int, text: str = "") -> dict:
    return {"type": kind, "keysym": keysym, "keycode": keycode, "text": text}


def tap(char: str, keycode: int) -> list[dict]:
    return [key("KeyPress", char, keycode, char), key("KeyRelease", char, keycode)]


SHIFT_DOWN = key("KeyPress", "Shift_L", 50)
SHIFT_UP = key("KeyRelease", "Shift_L", 50)


class TypedOnce(unittest.TestCase):
    def test_judges_the_host_side_events(self) -> None:
        a, b, upper_b = tap("a", 38), tap("b", 56), tap("B", 56)
        cases = [
            ("each character once, Shift balanced", a + [SHIFT_DOWN] + upper_b + [SHIFT_UP],
             "aB", True),
            ("a space", a + tap(" ", 65) + b, "a b", True),
            ("a character twice", a + a + b, "ab", False),
            ("a character lost", a, "ab", False),
            ("swapped", b + a, "ab", False),
            ("a second press before the release", [a[0], a[0], a[1]], "a", False),
            ("a release without its press", [a[1]] + a, "a", False),
            ("the release of another key", [a[0], b[1]], "a", False),
            ("never released", [a[0]], "a", False),
            ("Shift left held", [SHIFT_DOWN] + upper_b, "B", False),
        ]
        for name, events, text, accepted in cases:
            with self.subTest(name):
                if accepted:
                    scenarios.typed_once(events, text, name)
                else:
                    with self.assertRaises(lib.Failure):
                        scenarios.typed_once(events, text, name)

    def test_typed_text_is_reproducible_and_sendable(self) -> None:
        text = scenarios.typed_text(200, seed=16)
        self.assertEqual(text, scenarios.typed_text(200, seed=16))
        self.assertEqual(len(text), 200)
        self.assertTrue(any(c.isupper() for c in text))
        self.assertTrue(any(c in '!@#$%^&*()_+{}|:"<>?~' for c in text))
        self.assertNotIn("  ", text)
        pieces = scenarios.chunks(text, 50)
        self.assertEqual("".join(pieces), text)
        for piece in pieces:
            self.assertTrue(0 < len(piece) <= 50 and piece[0] != " " and piece[-1] != " ")


class Pictures(unittest.TestCase):
    def test_an_older_counter_after_a_newer_one_fails(self) -> None:
        scenarios.increasing([(1, 0), (2, 10), (5, 20)], "forward")
        with self.assertRaises(lib.Failure):
            scenarios.increasing([(1, 0), (3, 10), (2, 20)], "back")
        with self.assertRaises(lib.Failure):
            scenarios.increasing([(4, 0), (4, 10)], "again")

    def test_frozen_share_counts_only_long_gaps(self) -> None:
        steady = [(n, n * 16_667) for n in range(60)]
        cases = [
            ("steady 60 Hz", steady, 0, 1_000_000, 0.0),
            ("half a second still",
             [(1, 50_000), (2, 550_000), (3, 600_000), (4, 700_000), (5, 800_000)], 0,
             900_000, 500 / 900),
            ("nothing at all", [], 0, 2_000_000, 1.0),
        ]
        for name, seen, start, end, share in cases:
            with self.subTest(name):
                self.assertAlmostEqual(lib.frozen_share(seen, start, end), share, places=3)

    def test_comparisons_below_the_floor_fail(self) -> None:
        good = {"psnr_db": 38.0, "bars_ok": True}
        scenarios.judge([(0, good), (1, good)], "good")
        for bad in ({"psnr_db": 29.9, "bars_ok": True}, {"psnr_db": None, "bars_ok": True},
                    {"psnr_db": 40.0, "bars_ok": False}):
            with self.subTest(str(bad)):
                with self.assertRaises(lib.Failure):
                    scenarios.judge([(0, good), (1, bad)], "bad")

    def test_only_a_recovery_keyframe_put_right_by_the_next_picture_may_fail(self) -> None:
        def shot(counter: int, psnr: float) -> dict:
            return {"psnr_db": psnr, "bars_ok": True, "counter": counter}

        good = shot(400, 39.0)
        cases = [
            ("the keyframe, then a newer good picture", [good, shot(414, 21.0), shot(420, 39.0)],
             True),
            ("not a keyframe's picture", [good, shot(413, 21.0), shot(420, 39.0)], False),
            ("still wrong a frame later, never put right",
             [good, shot(414, 21.0), shot(415, 22.0)], False),
            ("refined over two frames", [good, shot(414, 21.0), shot(415, 27.0), shot(416, 38.0)],
             True),
            ("put right only after 200 ms (the frames after it lost)",
             [good, shot(414, 21.0), shot(430, 39.0)], True),
            ("the same picture compared again", [good, shot(414, 21.0), shot(414, 39.0)],
             False),
        ]
        for name, shots, accepted in cases:
            with self.subTest(name):
                # 50 ms from the failure to the next picture, 250 ms in the slow case, which
                # passes too: how long the coarse keyframe stays is not what is judged.
                times = [0, 100_000, 350_000 if "200 ms" in name else 150_000, 200_000]
                results = list(zip(times, shots))
                if accepted:
                    scenarios.judge(results, name, keyframes={414})
                else:
                    with self.assertRaises(lib.Failure):
                        scenarios.judge(results, name, keyframes={414})

    def test_percentiles(self) -> None:
        values = [float(v) for v in range(1, 101)]
        self.assertEqual(lib.median(values), 51.0)
        self.assertEqual(lib.percentile(values, 0.9), 90.0)
        with self.assertRaises(lib.Failure):
            lib.median([])


class Processes(unittest.TestCase):
    def test_lines_commands_and_a_missing_line(self) -> None:
        programs = lib.Programs("driver", "rendezvous", "relay", "screen")
        with lib.Run("checks", programs) as run:
            echo = run.start("echo", ["sh", "-c", 'echo \'{"a":1,"t_us":7}\'; echo plain; cat'],
                             stdin=True)
            self.assertEqual(echo.wait_for(lib.has(a=1), 10, "a").t_us, 7)
            self.assertEqual(echo.wait_for(lib.raw_prefix("plain"), 10, "plain").obj, None)
            self.assertEqual(echo.request('{"b":2}', lib.has(b=2), 10).obj, {"b": 2})
            with self.assertRaises(lib.Failure):
                echo.wait_for(lib.has(a=2), 0.3, "never printed")
            pid = echo.pid
        # The run stopped it by its PID.
        self.assertFalse(os.path.exists(f"/proc/{pid}") and
                         open(f"/proc/{pid}/stat").read().split()[2] != "Z")

    def test_an_ended_process_fails_the_wait_at_once(self) -> None:
        programs = lib.Programs("driver", "rendezvous", "relay", "screen")
        with lib.Run("checks", programs) as run:
            short = run.start("short", ["sh", "-c", "echo '{\"x\":1}'; exit 3"])
            with self.assertRaisesRegex(lib.Failure, "exit 3"):
                short.wait_for(lib.has(x=2), 30, "never printed")


if __name__ == "__main__":
    unittest.main()
