"""What ``python3 -m audioenhancer batch`` shows while files are done: a
tqdm bar on a terminal when tqdm is installed (Debian: python3-tqdm), and
otherwise plain lines, which also suit a log file."""

from __future__ import annotations

import math
import time
from typing import Any, Callable, Dict, Optional, TextIO, Tuple


class FilesDone:
    """A progress callable for :func:`audioenhancer.cluster.batch` that shows
    files done out of total on stream; close() when the batch is over."""

    def __init__(self, stream: TextIO, every: float = 5.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._stream = stream
        self._every = every
        self._clock = clock
        self._at = -math.inf
        self._seen: Optional[Tuple[int, int]] = None
        self._shown: Optional[Tuple[int, int]] = None
        self._bar: Any = None
        self._tqdm: Any = None
        if stream.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                pass
            else:
                self._tqdm = tqdm

    def __call__(self, entry: Dict[str, Any], done: int, total: int) -> None:
        self._seen = (done, total)
        if self._tqdm is not None:
            if self._bar is None:
                self._bar = self._tqdm(total=total, unit="file", file=self._stream, leave=True)
            self._bar.update(done - self._bar.n)
            return
        # A line every few seconds at most, and always the last one.
        now = self._clock()
        if done == total or now - self._at >= self._every:
            self._at = now
            self._line()

    def _line(self) -> None:
        assert self._seen is not None
        self._shown = self._seen
        done, total = self._seen
        print(f"audioenhancer: {done}/{total} files done", file=self._stream, flush=True)

    def close(self) -> None:
        """Ends the bar, or writes the count reached when the batch ended
        between two lines (it failed or was interrupted)."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._seen is not None and self._seen != self._shown:
            self._line()
