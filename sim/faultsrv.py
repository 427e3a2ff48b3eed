#!/usr/bin/python3
"""A faulty HTTP server for the simulated device.

    faultsrv.py --root DIR [--log FILE] PORT:MODE[:BYTES[:TIMES]]

Serves the files of DIR on 127.0.0.1:PORT (GET and HEAD, with byte ranges
"bytes=N-" and "bytes=N-M"), and stages a fault on the body of the first TIMES
connections (every one when TIMES is not given):

    stall   after BYTES bytes of the body, send nothing more and keep the
            connection open until the client gives up
    drop    after BYTES bytes of the body, close the connection

Later connections are served whole, so a client that resumes with a range
request gets the rest. Each request is logged as one line:
"PORT CONNECTION METHOD PATH RANGE STATUS SENT [MODE]".
"""
import argparse
import os
import socket
import threading
import urllib.parse

_lock = threading.Lock()
_count = 0


_port = 0


def log(path, line):
    if not path:
        return
    with _lock:
        with open(path, "a") as f:
            f.write(f"{_port} {line}\n")


def parse_range(value, size):
    """Returns (start, end) inclusive, or None for no or an unusable range."""
    if not value or not value.startswith("bytes="):
        return None
    byte_range = value[len("bytes="):].split(",")[0].strip()
    first, _, last = byte_range.partition("-")
    try:
        if first == "":
            n = int(last)
            return (max(size - n, 0), size - 1) if n > 0 else None
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size or end < start:
        return "unsatisfiable"
    return (start, min(end, size - 1))


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) < 2:
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return parts[0], parts[1], headers


def serve(conn, number, args):
    conn.settimeout(60)
    try:
        req = read_request(conn)
        if req is None:
            return
        method, target, headers = req
        rel = urllib.parse.unquote(urllib.parse.urlsplit(target).path).lstrip("/")
        path = os.path.realpath(os.path.join(args.root, rel))
        root = os.path.realpath(args.root)
        rng_text = headers.get("range", "-")
        if not (path == root or path.startswith(root + os.sep)) or not os.path.isfile(path):
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            log(args.log, f"{number} {method} /{rel} {rng_text} 404 0")
            return
        size = os.path.getsize(path)
        rng = parse_range(headers.get("range"), size)
        if rng == "unsatisfiable":
            conn.sendall(f"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{size}\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n".encode())
            log(args.log, f"{number} {method} /{rel} {rng_text} 416 0")
            return
        if rng:
            start, end = rng
            status = "206 Partial Content"
            extra = f"Content-Range: bytes {start}-{end}/{size}\r\n"
        else:
            start, end = 0, size - 1
            status = "200 OK"
            extra = ""
        length = end - start + 1
        conn.sendall(f"HTTP/1.1 {status}\r\nContent-Type: application/octet-stream\r\n"
                     f"Content-Length: {length}\r\nAccept-Ranges: bytes\r\n{extra}"
                     "Connection: close\r\n\r\n".encode())
        faulty = args.times is None or number <= args.times
        limit = min(args.bytes, length) if faulty else length
        sent = 0
        if method != "HEAD":
            with open(path, "rb") as f:
                f.seek(start)
                while sent < limit:
                    chunk = f.read(min(65536, limit - sent))
                    if not chunk:
                        break
                    conn.sendall(chunk)
                    sent += len(chunk)
        code = status.split(" ")[0]
        if faulty and method != "HEAD" and sent < length:
            log(args.log, f"{number} {method} /{rel} {rng_text} {code} {sent} {args.mode}")
            if args.mode == "stall":
                # Hold the connection without a byte more until the client
                # closes it (or the device shuts down).
                conn.settimeout(None)
                while conn.recv(4096):
                    pass
            return
        log(args.log, f"{number} {method} /{rel} {rng_text} {code} {sent}")
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    global _count, _port
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log")
    ap.add_argument("fault")
    args = ap.parse_args()
    fields = args.fault.split(":")
    port = _port = int(fields[0])
    args.mode = fields[1]
    if args.mode not in ("stall", "drop"):
        raise SystemExit(f"faultsrv: unknown mode {args.mode}")
    args.bytes = int(fields[2]) if len(fields) > 2 else 0
    args.times = int(fields[3]) if len(fields) > 3 else None

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        with _lock:
            _count += 1
            number = _count
        threading.Thread(target=serve, args=(conn, number, args), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
