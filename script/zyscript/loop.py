"""The module's event-loop thread: every session's I/O runs on it; host threads hand it work and
wait for the result with a bound, cancelling the work when the bound passes."""
from __future__ import annotations

import asyncio
import concurrent.futures
import threading
from collections.abc import Callable, Coroutine
from typing import Any, TypeVar

from .status import SessionError, Status

T = TypeVar("T")


class LoopThread:
    def __init__(self, name: str) -> None:
        self.name = name
        self._loop = asyncio.new_event_loop()
        self._started = threading.Event()
        # A daemon: a thread of the module left running must never hold the process open.
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()
        self._started.wait(5)

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        self._loop.call_soon(self._started.set)
        self._loop.run_forever()

    @property
    def running(self) -> bool:
        return self._thread.is_alive() and not self._loop.is_closed()

    def call(self, work: Coroutine[Any, Any, T], timeout: float) -> T:
        """Runs `work` on the loop and answers its result; a time-out cancels it."""
        if not self.running:
            work.close()
            raise SessionError(Status.NOT_CONNECTED, "the module is stopped")
        future = asyncio.run_coroutine_threadsafe(work, self._loop)
        try:
            return future.result(timeout)
        except concurrent.futures.TimeoutError:
            future.cancel()
            raise SessionError(Status.TIMEOUT, f"no answer within {timeout:g} s") from None
        except concurrent.futures.CancelledError:
            raise SessionError(Status.NOT_CONNECTED, "the module stopped meanwhile") from None

    def submit(self, start: Callable[[], asyncio.Future[T]], timeout: float) -> T:
        """Calls `start` on the loop and answers the result of the future it returns: the cheap
        way for work that needs no task of its own (a command on an open session). A time-out
        cancels the future."""
        if not self.running:
            raise SessionError(Status.NOT_CONNECTED, "the module is stopped")
        result: concurrent.futures.Future[T] = concurrent.futures.Future()
        started: list[asyncio.Future[T]] = []

        def transfer(future: asyncio.Future[T]) -> None:
            if future.cancelled():
                result.cancel()
            elif future.exception() is not None:
                result.set_exception(future.exception())
            else:
                result.set_result(future.result())

        def begin() -> None:
            if not result.set_running_or_notify_cancel():
                return
            try:
                future = start()
            except BaseException as error:  # noqa: B902 - handed to the waiting thread
                result.set_exception(error)
                return
            started.append(future)
            future.add_done_callback(transfer)

        self._loop.call_soon_threadsafe(begin)
        try:
            return result.result(timeout)
        except concurrent.futures.TimeoutError:
            if not result.cancel():
                self._loop.call_soon_threadsafe(lambda: started and started[0].cancel())
            raise SessionError(Status.TIMEOUT, f"no answer within {timeout:g} s") from None
        except concurrent.futures.CancelledError:
            raise SessionError(Status.NOT_CONNECTED, "the module stopped meanwhile") from None

    def stop(self, timeout: float) -> bool:
        """Cancels what still runs, closes the loop and joins its thread; true when it ended within
        `timeout` seconds."""
        if self._loop.is_closed():
            return True

        async def wind_down() -> None:
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await self._loop.shutdown_asyncgens()
            await self._loop.shutdown_default_executor()

        if self._thread.is_alive():
            try:
                asyncio.run_coroutine_threadsafe(wind_down(), self._loop).result(timeout)
            except (concurrent.futures.TimeoutError, RuntimeError):
                pass
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout)
        if self._thread.is_alive():
            return False
        self._loop.close()
        return True
