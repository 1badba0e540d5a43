#!/usr/bin/env python3
"""Forwards TCP connections to etcd members and logs every request on them.

    count_etcd_requests.py LOG LISTEN_PORT:MEMBER_PORT...

Listens on every loopback address at each LISTEN_PORT and passes the bytes
through to 127.0.0.1:MEMBER_PORT unchanged. A client is told apart by the
loopback address it connected to (127.0.1.5, ...), so that each of many
clients can be given an address of its own. For every request seen
("POST /v3/..." in what the client sends) LOG gets a line

    UNIX_NANOSECONDS ADDRESS PATH

It reads nothing else of the traffic, and adds no request of its own.
"""
import asyncio
import sys
import time

MARKER = b"POST /v3/"


async def pipe(reader, writer, on_data=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if on_data is not None:
                on_data(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


def counter(address, log):
    tail = b""

    def on_data(data):
        nonlocal tail
        text = tail + data
        start = 0
        while True:
            at = text.find(MARKER, start)
            if at < 0:
                break
            end = text.find(b" ", at + 5)
            if end < 0:
                # The path goes on in the next chunk: look again then.
                break
            log.write(f"{time.time_ns()} {address} {text[at + 5:end].decode('ascii', 'replace')}\n")
            start = end
        # Keep what could be the start of a request line cut in two.
        tail = text[max(start, len(text) - 64):]

    return on_data


async def serve(listen_port, member_port, log):
    async def handle(client_reader, client_writer):
        address = client_writer.get_extra_info("sockname")[0]
        try:
            member_reader, member_writer = await asyncio.open_connection("127.0.0.1", member_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pipe(client_reader, member_writer, counter(address, log)),
            pipe(member_reader, client_writer),
        )

    server = await asyncio.start_server(handle, "0.0.0.0", listen_port, backlog=4096)
    async with server:
        await server.serve_forever()


async def main():
    log = open(sys.argv[1], "w", buffering=1)
    pairs = [argument.split(":") for argument in sys.argv[2:]]
    await asyncio.gather(*(serve(int(listen), int(member), log) for listen, member in pairs))


if __name__ == "__main__":
    asyncio.run(main())
