#!/usr/bin/env python3
"""Servers and client of the stack's kernel interop test (tests/interop/netstack_kernel.sh).

serve ECHO=ADDR:PORT ... : servers in the rig's namespace. Every connection first gets one line,
    "<address> <port>", the server's own end, so that the client knows where it arrived. Then:
    echo   copies everything back and ends its side after the client's end of stream;
    source reads "N SEED\\n" and sends N bytes of the seeded sequence, then ends;
    sink   reads to end of stream and answers "N SHA256\\n".
    Prints "pronto" once every server listens.
check NAME ... : the client's checks in the kernel's namespace, one after the other; prints one line
    per check and exits 1 when any failed. Every wait is bounded.
hold N HOST:PORT SECONDS : opens N connections, waits for each one's greeting, prints "abertas N",
    and holds them idle for SECONDS (for the memory figure; the caller may end it sooner).
"""

import asyncio
import hashlib
import random
import socket
import sys
import threading
import time

NODE4 = "10.77.0.2"
NODE6 = "fd00:77::2"
CONNECT_LIMIT = 15


def seeded(n, seed):
    return random.Random(seed).randbytes(n)


# --- servers -------------------------------------------------------------------------------------

async def greet(writer):
    host, port = writer.get_extra_info("sockname")[:2]
    writer.write(f"{host} {port}\n".encode())
    await writer.drain()


async def echo(reader, writer):
    await greet(writer)
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    writer.write_eof()
    await writer.drain()


async def source(reader, writer):
    await greet(writer)
    n, seed = (int(x) for x in (await reader.readline()).split())
    data = seeded(n, seed)
    for at in range(0, n, 1 << 20):
        writer.write(data[at:at + (1 << 20)])
        await writer.drain()


async def sink(reader, writer):
    await greet(writer)
    h, n = hashlib.sha256(), 0
    while data := await reader.read(1 << 20):
        h.update(data)
        n += len(data)
    writer.write(f"{n} {h.hexdigest()}\n".encode())
    await writer.drain()


def handler(kind):
    async def handle(reader, writer):
        try:
            await kind(reader, writer)
        except (ConnectionError, ValueError):
            pass
        finally:
            writer.close()
    return handle


async def serve(specs):
    kinds = {"echo": echo, "source": source, "sink": sink}
    servers = []
    for spec in specs:
        kind, address = spec.split("=", 1)
        host, port = address.rsplit(":", 1)
        servers.append(await asyncio.start_server(handler(kinds[kind]), host.strip("[]"),
                                                  int(port), backlog=2048))
    print("pronto", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


# --- client --------------------------------------------------------------------------------------

class Failed(Exception):
    pass


def connect(host, port, limit=CONNECT_LIMIT):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(limit)
    s.connect((host, port))
    return s


def read_line(s):
    line = b""
    while not line.endswith(b"\n"):
        b = s.recv(1)
        if not b:
            raise Failed("fim antes da linha")
        line += b
    return line.decode().strip()


def read_all(s):
    chunks = []
    while b := s.recv(1 << 20):
        chunks.append(b)
    return b"".join(chunks)


def expect_arrival(s, host, port):
    greeting = read_line(s)
    if greeting != f"{host} {port}":
        raise Failed(f"chegou a {greeting!r}, esperado {host} {port}")


def check_echo(host, port, arrives_at, size=256 << 10):
    """Sends, half-closes, and still receives the whole echo."""
    with connect(host, port) as s:
        expect_arrival(s, arrives_at, port)
        data = seeded(size, port)
        sender = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)))
        sender.start()
        got = read_all(s)
        sender.join()
    if got != data:
        raise Failed(f"eco diferente: {len(got)} de {len(data)} bytes")


def check_refused(host, port, at_least=0.0, at_most=3.0):
    start = time.monotonic()
    try:
        with connect(host, port, limit=at_most + 5):
            raise Failed("conectou")
    except ConnectionRefusedError:
        pass
    except socket.timeout:
        raise Failed("sem resposta (esperado RST)")
    took = time.monotonic() - start
    if not at_least <= took <= at_most:
        raise Failed(f"RST depois de {took:.1f} s, esperado entre {at_least} e {at_most} s")
    return f"RST em {took:.1f} s"


def check_download(host, port, size):
    with connect(host, port) as s:
        s.settimeout(60)
        expect_arrival(s, "127.0.0.1", port)
        s.sendall(f"{size} 7\n".encode())
        h, n = hashlib.sha256(), 0
        while b := s.recv(1 << 20):
            h.update(b)
            n += len(b)
    if (n, h.hexdigest()) != (size, hashlib.sha256(seeded(size, 7)).hexdigest()):
        raise Failed(f"recebidos {n} bytes de {size}, ou conteúdo diferente")
    return f"{size >> 20} MiB"


def check_upload(host, port, size):
    data = seeded(size, 8)
    with connect(host, port) as s:
        s.settimeout(60)
        expect_arrival(s, "127.0.0.1", port)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = read_line(s)
    if answer != f"{size} {hashlib.sha256(data).hexdigest()}":
        raise Failed(f"o servidor viu {answer.split()[0]} bytes de {size}, ou conteúdo diferente")
    return f"{size >> 20} MiB"


def checks(size):
    return {
        "echo4": lambda: check_echo(NODE4, 7001, "127.0.0.1"),
        "echo6": lambda: check_echo(NODE6, 7001, "127.0.0.1"),
        "subnet": lambda: check_echo("192.168.10.5", 7001, "192.168.10.5"),
        "unrouted": lambda: check_refused("192.168.11.5", 7001),
        "closed-port": lambda: check_refused(NODE4, 22),
        "silent-host": lambda: check_refused("192.168.30.9", 7001, at_least=6, at_most=12),
        "download": lambda: check_download(NODE4, 7002, size),
        "upload": lambda: check_upload(NODE4, 7003, size),
        "download6": lambda: check_download(NODE6, 7002, size),
        "upload6": lambda: check_upload(NODE6, 7003, size),
    }


def run_check(name, fn, results):
    start = time.monotonic()
    try:
        note = fn() or ""
        results[name] = (True, f"ok {name} {note} ({time.monotonic() - start:.1f} s)")
    except (Failed, OSError) as e:
        results[name] = (False, f"FALHA {name}: {e}")


def check(names, size):
    table = checks(size)
    results = {}
    # The silent host takes the whole dial limit: it runs beside the others.
    background = [threading.Thread(target=run_check, args=(n, table[n], results))
                  for n in names if n == "silent-host"]
    for t in background:
        t.start()
    for name in names:
        if name != "silent-host":
            run_check(name, table[name], results)
            print(results[name][1], flush=True)
    for t in background:
        t.join()
        print(results["silent-host"][1], flush=True)
    return all(ok for ok, _ in results.values())


def hold(n, address, seconds):
    host, port = address.rsplit(":", 1)
    held = []
    for _ in range(n):
        s = connect(host.strip("[]"), int(port))
        read_line(s)
        held.append(s)
    print("abertas", len(held), flush=True)
    time.sleep(seconds)
    for s in held:
        s.close()


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2:]))
    elif len(sys.argv) == 5 and sys.argv[1] == "hold":
        hold(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) >= 3 and sys.argv[1] == "check":
        size = 32 << 20
        names = []
        for arg in sys.argv[2:]:
            if arg.startswith("--size-mib="):
                size = int(arg.split("=", 1)[1]) << 20
            else:
                names.append(arg)
        sys.exit(0 if check(names, size) else 1)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
