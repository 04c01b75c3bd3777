import asyncio
import threading
import unittest

from zyscript.loop import LoopThread
from zyscript.status import SessionError, Status


class LoopThreadTest(unittest.TestCase):
    def test_work_answers_from_the_loop_thread(self):
        loop = LoopThread("zy-test")
        try:
            async def where():
                return threading.current_thread().name
            self.assertEqual(loop.call(where(), 5), "zy-test")
        finally:
            self.assertTrue(loop.stop(5))

    def test_a_time_out_cancels_the_work_and_answers_the_time_out_status(self):
        loop = LoopThread("zy-test")
        cancelled = threading.Event()
        try:
            async def forever():
                try:
                    await asyncio.sleep(3600)
                except asyncio.CancelledError:
                    cancelled.set()
                    raise
            with self.assertRaises(SessionError) as caught:
                loop.call(forever(), 0.05)
            self.assertEqual(caught.exception.status, Status.TIMEOUT)
            self.assertTrue(cancelled.wait(5))
        finally:
            self.assertTrue(loop.stop(5))

    def test_stop_ends_the_thread_within_its_bound_even_with_work_pending(self):
        loop = LoopThread("zy-test")
        started = threading.Event()

        async def pending():
            started.set()
            await asyncio.sleep(3600)

        outcome = []

        def caller():
            try:
                loop.call(pending(), 60)
            except SessionError as error:
                outcome.append(error.status)

        waiting = threading.Thread(target=caller)
        waiting.start()
        self.assertTrue(started.wait(5))
        self.assertTrue(loop.stop(5))
        waiting.join(5)
        self.assertEqual(outcome, [Status.NOT_CONNECTED])
        self.assertFalse(any(t.name == "zy-test" for t in threading.enumerate()))
        with self.assertRaises(SessionError) as caught:
            loop.call(asyncio.sleep(0), 1)
        self.assertEqual(caught.exception.status, Status.NOT_CONNECTED)


if __name__ == "__main__":
    unittest.main()
