#!/usr/bin/env python3
"""A phone API client for tests that needs exact control of the bytes.

Reads one JSON plan from standard input and prints one JSON result line.

Raw plan (a socket; pipelining, trickling, cut bodies):
  {"host": "127.0.0.1", "port": 8741, "source": "127.0.0.2",   # source optional
   "send": [{"data": "GET / HTTP/1.1\\r\\n...", "pause_ms": 0}, ...],
   "data_base64": ..., (per step, instead of "data")
   "repeat": {"byte": "x", "count": N},   (per step: N bytes, may be large)
   "read_timeout": 5}
  Result: {"responses": [{"status", "headers": {lower name: value}, "body"}],
           "closed": bool (the server closed the connection), "send_error": text}
  Interim 1xx answers appear as responses without a body.

Client plan (http.client; requests the library would not write itself):
  {"client": true, "host", "port", "method", "target",
   "headers": [[name, value], ...], "skip_host": bool, "body": text}
  Result: {"status", "headers", "body"}
"""
import base64
import http.client
import json
import socket
import sys
import time


def read_responses(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    closed = False
    responses = []
    deadline = time.monotonic() + timeout

    def more():
        nonlocal data, closed
        if closed:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            closed = True
            return False
        if not chunk:
            closed = True
            return False
        data += chunk
        return True

    while True:
        while b"\r\n\r\n" not in data:
            if not more():
                if not closed and not data:
                    # Nothing more within the time: is the connection still open?
                    pass
                return responses, closed
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        body = b""
        if status >= 200:
            length = int(headers.get("content-length", "0"))
            while len(data) < length:
                if not more():
                    break
            body, data = data[:length], data[length:]
        responses.append({"status": status, "headers": headers, "body": body.decode("utf-8", "replace")})
        if status >= 200 and headers.get("connection", "").lower() == "close":
            # Say whether the server really closes.
            while more():
                pass
            return responses, closed


def raw(plan):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if plan.get("source"):
        sock.bind((plan["source"], 0))
    sock.settimeout(10)
    sock.connect((plan.get("host", "127.0.0.1"), plan["port"]))
    send_error = ""
    for step in plan.get("send", []):
        if "data_base64" in step:
            data = base64.b64decode(step["data_base64"])
        elif "repeat" in step:
            data = step["repeat"]["byte"].encode() * step["repeat"]["count"]
        else:
            data = step["data"].encode("utf-8")
        try:
            sock.sendall(data)
        except OSError as e:
            send_error = str(e)
            break
        if step.get("pause_ms"):
            time.sleep(step["pause_ms"] / 1000)
    responses, closed = read_responses(sock, plan.get("read_timeout", 5))
    sock.close()
    return {"responses": responses, "closed": closed, "send_error": send_error}


def client(plan):
    conn = http.client.HTTPConnection(plan.get("host", "127.0.0.1"), plan["port"], timeout=10)
    conn.putrequest(plan["method"], plan["target"], skip_host=plan.get("skip_host", False),
                    skip_accept_encoding=True)
    for name, value in plan.get("headers", []):
        conn.putheader(name, value)
    body = plan.get("body")
    if body is not None:
        body = body.encode("utf-8")
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    r = conn.getresponse()
    out = {"status": r.status, "headers": {k.lower(): v for k, v in r.getheaders()},
           "body": r.read().decode("utf-8", "replace")}
    conn.close()
    return out


def main():
    plan = json.loads(sys.stdin.read())
    result = client(plan) if plan.get("client") else raw(plan)
    print(json.dumps(result, ensure_ascii=False))


if __name__ == "__main__":
    main()
