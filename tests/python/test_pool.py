"""Pool: futures, cancelling one submission (waiting or running), map,
asyncio, shutting down; against the loopback test server."""
import asyncio
import concurrent.futures
import gc
import json
import os
import subprocess
import sys
import threading

import pytest

import ombrel_dictra
from ombrel_dictra import Status
from conftest import HERE, make_client, client_env, sha256_of, wait_until, write_wav


def digest(outcome):
    assert outcome.status is Status.OK, outcome
    answer = json.loads(outcome.answer)
    assert answer["verdict"] == "ok", answer
    return answer["DataSHA256"]


@pytest.fixture
def clips(tmp_path):
    return [write_wav(tmp_path / ("clip%02d.wav" % i), seed=i) for i in range(12)]


class TestFutures:
    def test_each_future_gets_its_own_recordings_answer(self, server, clips):
        with ombrel_dictra.Pool(make_client(server), 4) as pool:
            assert pool.connections == 4
            futures = {pool.submit(path): path for path in clips}
            for future in concurrent.futures.as_completed(futures, timeout=60):
                assert digest(future.result()) == sha256_of(futures[future])
        assert len(server.requests()) == len(clips)
        assert len(server.connections()) <= 4

    def test_map_keeps_the_order_given_and_submit_audio_works_alike(self, server, clips):
        with ombrel_dictra.Pool(make_client(server), 3) as pool:
            assert [digest(o) for o in pool.map(clips)] == [sha256_of(p) for p in clips]
            future = pool.submit_audio(clips[0].read_bytes())
            assert digest(future.result(timeout=60)) == sha256_of(clips[0])

    def test_leaving_the_with_block_waits_for_every_submission(self, server, clips):
        with ombrel_dictra.Pool(make_client(server), 2) as pool:
            futures = [pool.submit(p) for p in clips]
        assert all(f.done() and not f.cancelled() for f in futures)
        with pytest.raises(RuntimeError, match="shut down"):
            pool.submit(clips[0])

    def test_the_clients_callbacks_run_on_the_pool_threads(self, server_factory, clips):
        client = make_client(server_factory("status500"))
        client.set_retry_policy(2, 0, 0)
        threads = set()
        client.set_retry_callback(lambda event: threads.add(threading.get_ident()))
        with ombrel_dictra.Pool(client, 2) as pool:
            outcomes = list(pool.map(clips[:4]))
        assert [o.attempts for o in outcomes] == [2] * 4
        assert threads and threading.get_ident() not in threads

    def test_a_callback_that_raises_on_a_pool_thread_is_reported(self, server_factory, clips, monkeypatch):
        reported = []
        monkeypatch.setattr(sys, "unraisablehook", reported.append)
        client = make_client(server_factory("status500"))
        client.set_retry_policy(2, 0, 0)

        def broken(event):
            raise RuntimeError("retry callback %d" % event.attempt)

        client.set_retry_callback(broken)
        with ombrel_dictra.Pool(client, 2) as pool:
            outcomes = list(pool.map(clips[:4]))
        assert [(o.http_status, o.attempts) for o in outcomes] == [(500, 2)] * 4
        assert len(reported) == 4 and all(r.exc_type is RuntimeError for r in reported)

    @pytest.mark.parametrize("connections", [0, -1, 257])
    def test_connections_out_of_range(self, server, connections):
        with pytest.raises(ValueError, match="1 to 256"):
            ombrel_dictra.Pool(make_client(server), connections)


class TestCancel:
    def test_a_waiting_future_cancelled_never_reaches_the_server(self, server_factory, clips):
        held = server_factory("never")
        pool = ombrel_dictra.Pool(make_client(held), 1)
        running = pool.submit(clips[0])
        waiting = pool.submit(clips[1])
        held.wait_for_requests(1)
        assert running.running() and not waiting.running() and pool.waiting == 1
        assert waiting.cancel() and waiting.cancelled()
        assert pool.waiting == 0
        with pytest.raises(concurrent.futures.CancelledError):
            waiting.result()
        # Nothing else waits, so cancelling the running one lets the pool end.
        assert running.cancel()
        pool.shutdown()
        assert len(held.requests()) == 1

    def test_a_running_future_cancelled_frees_its_connection_for_the_next(self, server_factory, clips):
        held = server_factory("never")
        pool = ombrel_dictra.Pool(make_client(held), 1)
        first, second = pool.submit(clips[0]), pool.submit(clips[1])
        held.wait_for_requests(1)
        assert first.cancel() and first.cancelled() and not first.cancel() is False
        # The one connection was dropped and the next submission took it.
        wait_until(lambda: len(held.requests()) == 2, "the second request")
        assert held.requests()[1]["body_length"] > 0
        assert second.running() and not second.done()
        done, _ = concurrent.futures.wait([first], timeout=60)
        assert done == {first}
        pool.cancel_all()
        with pytest.raises(concurrent.futures.CancelledError):
            second.result(timeout=60)
        pool.shutdown()
        assert len(held.connections()) == 2

    def test_cancel_after_the_outcome_is_refused(self, server, clips):
        with ombrel_dictra.Pool(make_client(server), 1) as pool:
            future = pool.submit(clips[0])
            future.result(timeout=60)
            assert not future.cancel() and not future.cancelled()

    def test_cancel_all_reaches_waiting_and_running_alike(self, server_factory, clips):
        held = server_factory("never")
        pool = ombrel_dictra.Pool(make_client(held), 3)
        futures = [pool.submit(p) for p in clips]
        held.wait_for_requests(3)
        pool.cancel_all()
        # Those waiting at once, those running as soon as their exchange stops.
        assert all(f.cancelled() for f in futures[3:])
        concurrent.futures.wait(futures, timeout=60)
        assert all(f.cancelled() for f in futures)
        pool.shutdown()
        assert len(held.requests()) == 3

    def test_eight_connections_wait_on_the_server_at_once(self, server_factory, clips):
        held = server_factory("never")
        with ombrel_dictra.Pool(make_client(held), 8) as pool:
            futures = [pool.submit(p) for p in clips]
            held.wait_for_requests(8)
            assert sum(f.running() for f in futures) == 8 and pool.waiting == len(clips) - 8
            pool.shutdown(cancel_futures=True)
        assert all(f.cancelled() for f in futures) and len(held.requests()) == 8

    def test_an_exception_in_the_with_block_cancels_what_is_left(self, server_factory, clips):
        held = server_factory("never")
        with pytest.raises(KeyError):
            with ombrel_dictra.Pool(make_client(held), 2) as pool:
                futures = [pool.submit(p) for p in clips]
                held.wait_for_requests(2)
                raise KeyError("out")
        assert all(f.cancelled() for f in futures)

    def test_leaving_map_early_cancels_the_rest(self, server_factory, clips):
        held = server_factory("never")
        pool = ombrel_dictra.Pool(make_client(held), 1)
        outcomes = pool.map(clips, timeout=0.2)
        with pytest.raises(TimeoutError):
            next(outcomes)
        assert pool.waiting == 0
        pool.shutdown(cancel_futures=True)
        assert len(held.requests()) <= 1


class TestAsyncio:
    def test_awaiting_submissions_side_by_side(self, server, clips):
        async def main(pool):
            return await asyncio.gather(*(pool.submit_async(p) for p in clips[:6]))

        with ombrel_dictra.Pool(make_client(server), 3) as pool:
            outcomes = asyncio.run(main(pool))
        assert [digest(o) for o in outcomes] == [sha256_of(p) for p in clips[:6]]

    def test_a_cancelled_task_cancels_its_submission(self, server_factory, clips):
        held = server_factory("never")

        async def main(pool):
            task = asyncio.ensure_future(pool.submit_async(clips[0]))
            await asyncio.get_running_loop().run_in_executor(None, held.wait_for_requests, 1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The connection is free again: the next one is sent.
            nxt = asyncio.ensure_future(pool.submit_async(clips[1]))
            await asyncio.get_running_loop().run_in_executor(None, held.wait_for_requests, 2)
            nxt.cancel()

        pool = ombrel_dictra.Pool(make_client(held), 1)
        asyncio.run(main(pool))
        pool.shutdown(cancel_futures=True)
        assert len(held.requests()) == 2


class TestLifetime:
    def test_a_pool_whose_futures_are_held_goes_on_without_its_object(self, server, clips):
        pool = ombrel_dictra.Pool(make_client(server), 2)
        futures = [pool.submit(p) for p in clips]
        del pool
        gc.collect()
        assert [digest(f.result(timeout=60)) for f in futures] == [sha256_of(p) for p in clips]

    def test_a_completion_may_drop_the_last_reference_to_its_pool(self, server, clips):
        done = threading.Event()
        holder = {"pool": ombrel_dictra.Pool(make_client(server), 2)}
        future = holder["pool"].submit(clips[0])
        future.add_done_callback(lambda f: (holder.clear(), done.set()))
        del future
        assert done.wait(60)

    def test_the_interpreter_exits_at_once_past_submissions_left_running(self, server_factory, tmp_path, clips):
        # The server never answers and the client's limit is an hour: only
        # the exit's cancel can end the child before the test's own limit.
        held = server_factory("never")
        script = (
            "import sys, ombrel_dictra\n"
            "pool = ombrel_dictra.Pool(ombrel_dictra.Client.from_env(timeout=3600), 2)\n"
            "futures = [pool.submit(p) for p in sys.argv[1:]]\n"
            "print('submitted', flush=True)\n")
        proc = subprocess.run([sys.executable, "-c", script] + [str(p) for p in clips[:4]], env=client_env(held),
                              capture_output=True, text=True, timeout=120, cwd=HERE)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "submitted\n" and proc.stderr == ""
