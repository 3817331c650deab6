"""Plain sequential file I/O: the floor for writing and reading a snapshot."""

from __future__ import annotations

import os
import shutil
import time

import numpy as np


def write_and_read(directory, size, reps):
    """Time to write+fsync and to read back `size` bytes with plain sequential file I/O.

    The write goes to a new file in a new directory, in 8 MB blocks, and syncs
    the file and the directory, as a snapshot does; the read-back, like
    initialize, is served from the page cache the write just filled.
    """
    block = np.random.default_rng(3).integers(0, 256, 8 << 20, dtype=np.uint8).tobytes()
    writes, reads = [], []
    for _ in range(reps):
        shutil.rmtree(directory, ignore_errors=True)
        t0 = time.perf_counter()
        directory.mkdir(parents=True)
        fd = os.open(directory / "blob", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        left = size
        while left > 0:
            left -= os.write(fd, block[: min(left, len(block))])
        os.fsync(fd)
        os.close(fd)
        dfd = os.open(directory, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
        writes.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        with open(directory / "blob", "rb") as fh:
            buf = fh.read()
        reads.append(time.perf_counter() - t0)
        assert len(buf) == size
        del buf
    shutil.rmtree(directory, ignore_errors=True)
    return writes, reads
