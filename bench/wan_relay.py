#!/usr/bin/env python3
"""A TCP relay that makes a local store look far away, and counts the HTTP requests through it.

Every chunk read from either side is held for DELAY_MS before it is written to the other side
(so a request and its answer take 2 x DELAY_MS more than they would, like a store over a wide
area network), without holding up the chunks read after it: each direction of each connection
is a queue of chunks with their due times. The client-to-store stream is parsed as HTTP/1.1
requests (request line, headers, a Content-Length body) to count them by method, requests on the
bucket itself (path-style: the lookup, the listing pages) apart from requests on objects.

usage: wan_relay.py PORT_FILE COUNT_FILE TARGET_HOST TARGET_PORT [DELAY_MS]

Listens on a free loopback port, writes that port to PORT_FILE once it accepts connections, and
on SIGTERM or SIGINT writes the counts to COUNT_FILE ("GET 2011", "bucket-GET 3" lines, then "total N") and
exits. DELAY_MS defaults to 10.
"""
import asyncio
import collections
import os
import signal
import sys

CHUNK = 64 * 1024


def request_kind(method, target):
    """The method, or "bucket-" and the method for a request on the bucket itself (a path-style
    target of one element: a bucket lookup or a listing page) rather than on an object."""
    path = target.split("?", 1)[0].strip("/")
    return "bucket-" + method if path and "/" not in path else method


class RequestCounter:
    """Counts the requests of one client-to-store stream by method."""

    def __init__(self, counts):
        self.counts = counts
        self.buf = b""
        self.body_left = 0

    def feed(self, data):
        self.buf += data
        while self.buf:
            if self.body_left > 0:
                take = min(self.body_left, len(self.buf))
                self.body_left -= take
                self.buf = self.buf[take:]
                continue
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end].decode("latin-1").split("\r\n")
            self.buf = self.buf[end + 4:]
            parts = head[0].split(" ") if head and head[0] else ["?"]
            self.counts[request_kind(parts[0], parts[1] if len(parts) > 1 else "")] += 1
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    try:
                        self.body_left = int(value.strip())
                    except ValueError:
                        self.body_left = 0


async def pump(reader, writer, delay, counter=None):
    """Copies reader to writer, each chunk written delay seconds after it was read."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if counter is not None and data:
                counter.feed(data)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (OSError, asyncio.IncompleteReadError):
        sender.cancel()
    finally:
        if not sender.done():
            sender.cancel()


async def main():
    if len(sys.argv) not in (5, 6):
        sys.stderr.write(__doc__)
        return 2
    port_file, count_file, host, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    delay = (float(sys.argv[5]) if len(sys.argv) == 6 else 10.0) / 1000.0
    counts = collections.Counter()

    async def relay(client_r, client_w):
        try:
            store_r, store_w = await asyncio.open_connection(host, port)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(pump(client_r, store_w, delay, RequestCounter(counts)),
                             pump(store_r, client_w, delay), return_exceptions=True)
        for w in (store_w, client_w):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0, backlog=512)
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{server.sockets[0].getsockname()[1]}\n")
    os.rename(port_file + ".tmp", port_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    with open(count_file, "w") as f:
        for method in sorted(counts):
            f.write(f"{method} {counts[method]}\n")
        f.write(f"total {sum(counts.values())}\n")
    # The connections still open go with the process: nothing of theirs is left to count.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
