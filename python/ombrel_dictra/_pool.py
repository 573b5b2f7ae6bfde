"""Pool: many submissions at once over a fixed number of kept connections,
each one a concurrent.futures.Future."""
import concurrent.futures
import time

from . import _native

TYPE_CHECKING = False  # not typing's: see __init__.py
if TYPE_CHECKING:
    import os
    from typing import Iterable, Iterator, Optional, Union

    from ._native import Client, Outcome

    StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
    Buffer = Union[bytes, bytearray, memoryview]


class SubmissionFuture(concurrent.futures.Future):
    """A Pool submission's future; its result() is the Outcome.

    cancel() stops the submission whether it waits for a connection or runs
    (the library then drops that connection); it returns False only once
    the outcome is in. A running submission may have reached the service
    before it was stopped.
    """

    def __init__(self) -> None:
        super().__init__()
        self._ticket: "Optional[_native._Ticket]" = None

    def cancel(self) -> bool:
        if not super().cancel():
            return False
        if self._ticket is not None:
            self._ticket.cancel()
        return True

    def running(self) -> bool:
        return self._ticket is not None and not self.done() and self._ticket.running()

    def _deliver(self, outcome: "Outcome", cancelled: bool) -> None:
        # With the interpreter lock, on a pool thread (or the one that
        # cancelled a waiting submission). A submission that was asked to
        # stop leaves its future cancelled, whatever came of it.
        if cancelled:
            super().cancel()
        if self.set_running_or_notify_cancel():
            self.set_result(outcome)


class Pool:
    """Many submissions at once for one program, over up to `connections`
    kept connections (1 to 256), with the client's settings copied once.

        with Pool(client, 8) as pool:
            futures = [pool.submit(path) for path in paths]
            for future in concurrent.futures.as_completed(futures):
                print(future.result().text())

    Submissions start in the order made, as soon as a connection is free;
    the others wait in a queue. Each connection has a thread and a client of
    its own, running the same code as Client.submit, so retries, limits,
    cancel and timings behave alike; the client's callbacks run on those
    threads, with the interpreter lock held.

    Leaving the with block waits for every submission (and cancels them all
    when the block ends with an exception, Ctrl-C included); a pool that is
    never shut down goes on while any of its futures is held, and whatever
    is left is cancelled at the interpreter's exit. transcribe() sends its
    pieces over up to `connections` further connections of the pool, opened
    at its first use.
    """

    def __init__(self, client: "Client", connections: int = 4) -> None:
        self._core = _native._PoolCore(client, connections)

    @property
    def connections(self) -> int:
        """The number of connections."""
        return self._core.connections

    @property
    def waiting(self) -> int:
        """Submissions waiting for a connection."""
        return self._core.waiting

    def submit(self, path: "StrPath") -> "concurrent.futures.Future[Outcome]":
        """Queues one recording (a path, or a URL for a client of source "url");
        returns a SubmissionFuture of its Outcome."""
        future = SubmissionFuture()
        future._ticket = self._core.submit(path, future._deliver)
        return future

    def submit_audio(self, data: "Buffer") -> "concurrent.futures.Future[Outcome]":
        """Queues bytes already in memory as a file-mode recording; returns a
        SubmissionFuture of its Outcome."""
        future = SubmissionFuture()
        future._ticket = self._core.submit_audio(data, future._deliver)
        return future

    async def submit_async(self, path: "StrPath") -> "Outcome":
        """submit() for asyncio: awaits the Outcome. Cancelling the awaiting
        task cancels the submission."""
        import asyncio  # here: a program without asyncio does not pay for it (ssl and 8 MiB)
        return await asyncio.wrap_future(self.submit(path))

    async def submit_audio_async(self, data: "Buffer") -> "Outcome":
        """submit_audio() for asyncio."""
        import asyncio
        return await asyncio.wrap_future(self.submit_audio(data))

    def map(self, paths: "Iterable[StrPath]", timeout: "Optional[float]" = None) -> "Iterator[Outcome]":
        """Submits every path at once and yields their Outcomes in the order
        given. timeout (seconds from this call) raises TimeoutError when an
        outcome is late; leaving the loop early cancels what is left."""
        end = None if timeout is None else timeout + time.monotonic()
        futures = [self.submit(path) for path in paths]

        def outcomes():
            try:
                futures.reverse()
                while futures:
                    future = futures[-1]
                    yield future.result(None if end is None else end - time.monotonic())
                    futures.pop()
            finally:
                for future in futures:
                    future.cancel()

        return outcomes()

    def cancel_all(self) -> None:
        """Cancels every submission: those waiting at once, those running as soon
        as their exchange stops (within 200 ms). Later ones run as usual."""
        self._core.cancel_all()

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Takes no more submissions. cancel_futures cancels those waiting and
        running; wait returns once every one has completed."""
        self._core.shutdown(wait, cancel_futures)

    close = shutdown

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.shutdown(wait=True, cancel_futures=exc_type is not None)

    def __repr__(self) -> str:
        state = "shut down" if self._core.closed else "open"
        return "<ombrel_dictra.Pool connections=%d waiting=%d %s>" % (self.connections, self.waiting, state)
