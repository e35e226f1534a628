#!/usr/bin/env python3
"""Hostile clients for bench/slow_clients.sh.

  slow <port> <count> <seconds>   opens <count> connections that each send
      the headers of a 1,000-byte POST and then one body byte every 2 s (so the
      server's idle limit never cuts them), holds them for <seconds>, and says
      how many were still open at the end.
  trickle <port> <count> <bytes>  opens <count> connections that each send a
      POST of <bytes> bytes less the last one, paced in 64 KiB pieces, and
      holds them open; prints how many were refused (answered or reset before
      they sent all) and how many sent all they meant to, then waits for
      SIGTERM (the server's idle limit cuts those after a while).
"""
import selectors
import signal
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def slow(port, count, seconds):
    conns = []
    for _ in range(count):
        s = connect(port)
        s.sendall(b"POST /slow HTTP/1.1\r\nHost: bench\r\nContent-Length: 1000\r\n\r\n")
        s.setblocking(False)
        conns.append(s)
    print(f"   {len(conns)} slow connections open", flush=True)
    end = time.monotonic() + seconds
    alive = list(conns)
    while time.monotonic() < end:
        still = []
        for s in alive:
            try:
                s.send(b"x")
                still.append(s)
            except OSError:
                s.close()
        alive = still
        time.sleep(min(2.0, max(0.0, end - time.monotonic())))
    print(f"   still open after {seconds} s: {len(alive)}", flush=True)


def trickle(port, count, size):
    piece = b"t" * 65536
    header = f"POST /trickle HTTP/1.1\r\nHost: bench\r\nContent-Length: {size}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(count):
        s = connect(port)
        s.sendall(header)
        s.setblocking(False)
        state[s] = size - 1  # bytes left to send
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    answered = reset = sent_all = 0
    while state:
        for key, events in sel.select(timeout=5):
            s = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.1 "):
                    answered += 1
                else:
                    reset += 1
                sel.unregister(s)
                del state[s]
                s.close()
                continue
            left = state[s]
            try:
                n = s.send(piece[: min(len(piece), left)])
            except BlockingIOError:
                continue
            except OSError:
                reset += 1
                sel.unregister(s)
                del state[s]
                s.close()
                continue
            state[s] = left - n
            if state[s] == 0:
                sent_all += 1
                sel.modify(s, selectors.EVENT_READ)
        if answered + reset + sent_all == count:
            break
    print(f"   refused: {answered} answered, {reset} reset; sent all but the last byte: {sent_all}", flush=True)
    signal.sigwait({signal.SIGTERM})


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    mode, port, count, arg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    if mode == "slow":
        slow(port, count, arg)
    else:
        trickle(port, count, arg)
