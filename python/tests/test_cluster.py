"""audioenhancer.cluster on a real two-worker LocalCluster on loopback,
checked against the library's own batch on the same directories.

Needs ffmpeg, AUDIOENHANCER_LIBRARY and Dask (python3-distributed).
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Any, Callable, Dict, List

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PACKAGE_ROOT))

import audioenhancer  # noqa: E402
from audioenhancer import AudioEnhancerError  # noqa: E402

try:
    import distributed
    import psutil
except ImportError:
    distributed = None

FFMPEG = shutil.which("ffmpeg")
LIBRARY = os.environ.get("AUDIOENHANCER_LIBRARY", "")

_tmp: tempfile.TemporaryDirectory  # type: ignore[type-arg]
FIX: pathlib.Path


def _tone(path: pathlib.Path, seconds: float, freq: int = 440) -> pathlib.Path:
    assert FFMPEG is not None
    subprocess.run([FFMPEG, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    f"sine=f={freq}:d={seconds}:r=16000", str(path)], check=True)
    return path


def setUpModule() -> None:
    global _tmp, FIX
    if FFMPEG is None or not LIBRARY:
        raise unittest.SkipTest("needs ffmpeg and AUDIOENHANCER_LIBRARY")
    if distributed is None:
        raise unittest.SkipTest("Dask distributed is not installed for this interpreter")
    _tmp = tempfile.TemporaryDirectory(prefix="ae_cluster_")
    FIX = pathlib.Path(_tmp.name)
    _tone(FIX / "short.wav", 0.5)
    _tone(FIX / "other.wav", 0.7, 880)
    _tone(FIX / "long.wav", 8.0)


def tearDownModule() -> None:
    _tmp.cleanup()


def _start_cluster(case: "type[unittest.TestCase]") -> None:
    """Two worker processes on loopback, closed after the class whatever
    happened, and checked to leave no process behind."""
    me = psutil.Process()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)

    def close() -> None:
        if getattr(case, "client", None) is not None:
            case.client.close()
        cluster.close()
        # multiprocessing's resource tracker stays for the life of this
        # process; it is not the cluster's.
        children = [p for p in me.children(recursive=True)
                    if "resource_tracker" not in " ".join(p.cmdline())]
        _, alive = psutil.wait_procs(children, timeout=10)
        if alive:
            for p in alive:
                p.kill()
            raise AssertionError(f"processes left by the cluster: {[p.pid for p in alive]}")

    case.addClassCleanup(close)
    case.cluster = cluster
    case.client = distributed.Client(cluster)


def _layout_mixed(d: pathlib.Path) -> None:
    for name in ("a.wav", "a.b.flac", "talk.aac", "SONG.WAV", ".hidden.wav"):
        shutil.copy(FIX / "short.wav", d / name)
    # Two inputs with one output name: the later one in listing order wins,
    # even when the earlier one takes longer.
    (d / "x.aac").write_bytes(b"")
    (d / "x.wma").write_bytes(b"")
    first, second = [n for n in os.listdir(d) if n.startswith("x.")]
    shutil.copy(FIX / "long.wav", d / first)
    shutil.copy(FIX / "other.wav", d / second)
    (d / "broken.flac").write_bytes(b"fLaC but nothing after it")
    (d / "notes.txt").write_text("not audio")
    (d / "README").write_text("no extension")
    (d / "sub.wav").mkdir()
    os.symlink(d / "a.wav", d / "link.wav")
    os.symlink(d / "absent.wav", d / "gone.wav")  # listed, then skipped
    os.mkfifo(d / "pipe.wav")                      # never listed


def _layout_cap(d: pathlib.Path) -> None:
    # More names than are held: which audio files fall inside the first 512
    # depends on the listing order alone.
    for i in range(505):
        (d / f"n{i:03}.txt").write_text("")
    for i in range(12):
        shutil.copy(FIX / "short.wav", d / f"t{i:02}.wav")


def _layout_no_audio(d: pathlib.Path) -> None:
    (d / "notes.txt").write_text("")
    (d / "SONG.WAV").write_text("")


def _layout_non_utf8(d: pathlib.Path) -> None:
    shutil.copy(FIX / "short.wav", os.fsencode(d) + b"/caf\xe9.wav")
    shutil.copy(FIX / "short.wav", os.fsencode(d) + b"/cut\xe2\x82.wav")  # one U+FFFD a byte
    (d / "broken\u00e9.mp3").write_text("not audio")


LAYOUTS: Dict[str, Callable[[pathlib.Path], None]] = {
    "mixed": _layout_mixed, "cap": _layout_cap, "no_audio": _layout_no_audio,
    "non_utf8": _layout_non_utf8,
}


def _run(fn: Callable[[], Dict[str, Any]]) -> Dict[str, Any]:
    """A batch's summary, or for a failed call its message and summary."""
    try:
        return fn()
    except AudioEnhancerError as exc:
        return {"raised": exc.message, "summary": exc.summary}


class SameAsLibraryTest(unittest.TestCase):
    client: Any

    @classmethod
    def setUpClass(cls) -> None:
        _start_cluster(cls)

    def setUp(self) -> None:
        self.work = pathlib.Path(tempfile.mkdtemp(dir=FIX, prefix="same_"))

    def test_directories_give_the_library_batch_answers_and_bytes(self) -> None:
        for layout, make in LAYOUTS.items():
            with self.subTest(layout=layout):
                src, out_lib, out_dask = (self.work / layout / n for n in ("in", "lib", "dask"))
                src.mkdir(parents=True)
                make(src)
                options = {"eq": "voice"}
                want = _run(lambda: audioenhancer.batch(src, out_lib, options, jobs=1))
                if want.get("raised") == "json serialize failed":
                    self.skipTest("this library cannot write names that are not UTF-8")
                seen: List[Any] = []
                got = _run(lambda: audioenhancer.cluster.batch(
                    self.client, str(src), out_dask, options,
                    progress=lambda *args: seen.append((*args, threading.get_ident()))))
                self.assertEqual(got, want)

                summary = want.get("summary") or want
                files = summary["files"]
                if layout == "mixed":  # the corrupt file fails alone, with its message
                    self.assertEqual([f["in"] for f in files if "error" in f], ["broken.flac"])
                    self.assertEqual(summary["failed"], 1)
                    self.assertTrue(next(f for f in files if "error" in f)["error"]
                                    .startswith(f"cannot open input {src}/broken.flac"))
                self.assertEqual(sorted(json.dumps(e) for e, *_ in seen),
                                 sorted(json.dumps(e) for e in files))
                # Each file as Dask completes it, on this thread.
                self.assertEqual([(d, t, th) for _, d, t, th in seen],
                                 [(i + 1, len(files), threading.get_ident()) for i in range(len(files))])
                if not files:
                    continue
                self.assertEqual(sorted(os.listdir(out_dask)), sorted(os.listdir(out_lib)))
                for name in os.listdir(out_lib):
                    self.assertEqual((out_dask / name).read_bytes(), (out_lib / name).read_bytes(), name)

    def test_list_of_files(self) -> None:
        shutil.copy(FIX / "short.wav", self.work / ".kept.wav")
        (self.work / "notes.txt").write_text("")
        missing = self.work / "missing.flac"
        listed = [FIX / "other.wav", self.work / ".kept.wav", self.work / "notes.txt", missing]
        summary = audioenhancer.cluster.batch(self.client, listed, self.work / "out", loudnorm=False)
        self.assertEqual(summary["files"], [
            {"in": "other.wav", "out": "other.wav",
             "size_bytes": (self.work / "out" / "other.wav").stat().st_size},
            {"in": ".kept.wav", "out": ".kept.wav",
             "size_bytes": (self.work / "out" / ".kept.wav").stat().st_size},
            {"in": "missing.flac", "error": f"file not found: {missing}"},
        ])
        self.assertEqual((summary["processed"], summary["failed"], summary["skipped"]), (2, 1, 1))

    def test_unusable_directories_fail_before_any_task(self) -> None:
        blocker = self.work / "file"
        blocker.write_text("")
        with self.assertRaises(AudioEnhancerError) as ctx:
            audioenhancer.cluster.batch(self.client, FIX, blocker / "out")
        self.assertEqual(ctx.exception.message, f"cannot create output dir {blocker / 'out'}: Not a directory")
        with self.assertRaises(AudioEnhancerError) as ctx:
            audioenhancer.cluster.batch(self.client, FIX, blocker)
        self.assertEqual(ctx.exception.message, f"output dir is not a directory: {blocker}")
        missing = self.work / "absent"
        with self.assertRaises(AudioEnhancerError) as ctx:
            audioenhancer.cluster.batch(self.client, missing, self.work / "out")
        self.assertEqual(ctx.exception.message, f"input dir not found: {missing}")
        self.assertFalse((self.work / "out").exists())
        with self.assertRaises(TypeError):
            audioenhancer.cluster.batch(self.client, FIX, self.work / "out", denoize=3)


class KilledWorkerTest(unittest.TestCase):
    client: Any
    cluster: Any

    @classmethod
    def setUpClass(cls) -> None:
        _start_cluster(cls)

    def test_a_killed_worker_still_yields_every_output_once(self) -> None:
        work = pathlib.Path(tempfile.mkdtemp(dir=FIX, prefix="kill_"))
        src = work / "in"
        src.mkdir()
        names = [f"f{i}.wav" for i in range(6)]
        # Long enough that a file takes far longer than a look at the
        # workers: the worker killed is still inside its file.
        slow = _tone(work / "slow.wav", 120.0)
        for name in names:
            shutil.copy(slow, src / name)
        killed: List[Any] = []

        def busy(dask_worker: Any) -> Any:
            held = [k for k in dask_worker.data if str(k).startswith("audioenhancer-")]
            return os.getpid(), [str(ts.key) for ts in dask_worker.state.executing], held

        late = threading.Event()
        over = threading.Event()

        taken: List[str] = []

        def note_progress(entry: Dict[str, Any], done: int, total: int) -> None:
            taken.append(entry["in"])
            # Late enough that both workers have finished files behind them.
            if done >= 3:
                late.set()

        def kill_one_busy_worker() -> None:
            # Beside the batch, which keeps taking (and releasing) results
            # meanwhile: kill a worker that is inside a file and holds no
            # finished result the client has not let go of yet (Dask would
            # compute that one again, which is what this test tells apart).
            if not late.wait(300):
                return
            while not over.is_set():
                running = [(pid, keys) for pid, keys, held in self.client.run(busy).values()
                           if keys and not held]
                if running:
                    pid, keys = running[0]
                    os.kill(pid, signal.SIGKILL)
                    killed.append((pid, keys[0], set(taken)))
                    return
                time.sleep(0.02)

        killer = threading.Thread(target=kill_one_busy_worker)
        killer.start()
        try:
            summary = audioenhancer.cluster.batch(self.client, str(src), work / "out",
                                                  loudnorm=False, progress=note_progress)
        finally:
            over.set()
            late.set()
            killer.join()
        self.assertEqual(len(killed), 1, "no worker was busy to kill")
        pid, key, taken_then = killed[0]
        self.assertFalse(psutil.pid_exists(pid) and psutil.Process(pid).status() != psutil.STATUS_ZOMBIE)
        self.assertEqual((summary["processed"], summary["failed"]), (6, 0), summary)
        self.assertEqual(sorted(f["in"] for f in summary["files"]), names)
        # The killed worker's file ran again, and no file whose result the
        # client had already taken. A result the worker finished in the
        # moment before the kill, not yet taken, is Dask's to compute again.
        finished = [k for k, start, finish, *_ in self.cluster.scheduler.transition_log
                    if start == "processing" and finish == "memory" and k.startswith("audioenhancer-")]
        self.assertEqual(len(set(finished)), 6, finished)
        self.assertIn(key, finished)
        for k in set(finished):
            if finished.count(k) > 1:
                redone = summary["files"][int(k.rsplit("-", 1)[1])]["in"]
                self.assertNotIn(redone, taken_then, finished)
        # Hidden names are the writer's temporary files: one a killed worker
        # was writing may stay behind, but is never taken for an output.
        self.assertEqual(sorted(n for n in os.listdir(work / "out") if not n.startswith(".")), names)
        for entry in summary["files"]:
            out = work / "out" / entry["out"]
            self.assertEqual(entry["size_bytes"], out.stat().st_size)
            self.assertAlmostEqual(audioenhancer.probe(out)["duration_s"], 120.0, places=2)


if __name__ == "__main__":
    unittest.main()
