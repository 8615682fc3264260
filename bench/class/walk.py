#!/usr/bin/env python3
"""A class of phones: N clients, each walking a lesson as a phone's browser would (the
page, then its style, script, picture and audio, one keep-alive connection), over and
over for a few seconds. Prints the lesson page's latency percentiles (ms) and the walks
and requests per second: "p50 p99 walks/s requests/s errors"."""
import http.client
import sys
import threading
import time

host, port, seconds, clients = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
page, files = sys.argv[5], sys.argv[6:]

lock = threading.Lock()
page_ms, walks, requests, errors = [], [0], [0], [0]
start = threading.Barrier(clients + 1)


def get(conn, path):
    conn.request("GET", path)
    answer = conn.getresponse()
    answer.read()
    return answer.status


def phone():
    conn = http.client.HTTPConnection(host, port, timeout=10)
    mine, done, n, bad = [], 0, 0, 0
    start.wait()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            t = time.monotonic()
            ok = get(conn, page) == 200
            mine.append((time.monotonic() - t) * 1000)
            for f in files:
                ok = get(conn, f) == 200 and ok
            n += 1 + len(files)
            done += 1
            bad += 0 if ok else 1
        except (OSError, http.client.HTTPException):
            bad += 1
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=10)
    with lock:
        page_ms.extend(mine)
        walks[0] += done
        requests[0] += n
        errors[0] += bad


threads = [threading.Thread(target=phone) for _ in range(clients)]
for t in threads:
    t.start()
start.wait()
began = time.monotonic()
for t in threads:
    t.join()
took = time.monotonic() - began
page_ms.sort()
pick = lambda q: page_ms[min(len(page_ms) - 1, int(q * len(page_ms)))] if page_ms else float("nan")
print(f"{pick(0.5):.1f} {pick(0.99):.1f} {walks[0] / took:.0f} {requests[0] / took:.0f} {errors[0]}")
