#!/usr/bin/env python3
"""Writes the seed conversations of the session fuzz target to fuzz/corpus/session, each under the
SHA-1 of its bytes as libFuzzer names its inputs. An input is one byte of flags, one byte n, n bytes of
schedule, then the stream, in which 0xFF c k stands for byte c repeated (see session_fuzz.cpp)."""
import hashlib
import os
import sys

def rep(c, k):
    """Byte c repeated (k + 1) * 64 times, or for k from 0xE0 to 0xE3 (k - 0xDF) * 262144 times."""
    return b"\xff" + c + bytes([k])

H = b"Host: h\r\n"
def get(path, extra=b"", version=b"HTTP/1.1"):
    return b"GET " + path + b" " + version + b"\r\n" + (H if version != b"HTTP/1.0" else b"") + extra + b"\r\n"

CONVERSATIONS = {
    "pipelined": get(b"/a") + get(b"/b?x=1") + get(b"/%41%20b"),
    "post length": b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello" + get(b"/a"),
    "post chunked": b"POST /p HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n" + get(b"/a"),
    "post stray line end": b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 1\r\n\r\nx\r\n" + get(b"/a"),
    "100-continue": b"PUT /p HTTP/1.1\r\n" + H + b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde" + get(b"/a"),
    "417": get(b"/a") + get(b"/e", b"Expect: bar\r\n"),
    "rejections mid-stream": get(b"/a") + b"GET / HTTP/1.1\r\n\r\n",
    "malformed Host mid-stream": get(b"/a") + b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
    "invalid header name mid-stream": get(b"/a") + get(b"/b", b"A B: c\r\n"),
    "501 mid-stream": get(b"/a") + get(b"/b", b"Transfer-Encoding: gzip\r\n"),
    "505": get(b"/a") + b"GET / HTTP/2.1\r\n\r\n",
    "bad line": get(b"/a") + b"GET / HTTP/1.1 x\r\n\r\n",
    "1.0 keep-alive": get(b"/a", b"Connection: keep-alive\r\n", b"HTTP/1.0") * 2 + get(b"/c", b"", b"HTTP/1.0"),
    "head": b"HEAD /h HTTP/1.1\r\n" + H + b"\r\n" + b"HEAD /" + rep(b"n", 31) + b" HTTP/1.1\r\n" + H + b"\r\n" + get(b"/a"),
    "options star": b"OPTIONS * HTTP/1.1\r\n" + H + b"Content-Length: 3\r\n\r\nabc" + get(b"/a") + b"GET * HTTP/1.1\r\n" + H + b"\r\n",
    "options star long body": b"OPTIONS * HTTP/1.1\r\n" + H + b"Content-Length: 4097\r\n\r\n" + rep(b"x", 63) + b"x" + get(b"/a"),
    "redirects": get(b"/a/../b") + get(b"/a/./b?x;y") + get(b"//c") + get(b"/%2e%2e/d") + b"HEAD /x/.. HTTP/1.1\r\n" + H + b"\r\n",
    "long greeting": get(b"/" + rep(b"n", 31)) + get(b"/" + rep(b"n", 31), b"", b"HTTP/1.0"),
    "greetings past the output cap": get(b"/" + rep(b"n", 0xff)) * 5 + get(b"/a"),
    "close asked": get(b"/a") + get(b"/b", b"Connection: close\r\n") + get(b"/c"),
    "1.0 keep-alive, body past the drain limit": b"POST /" + rep(b"n", 31) + b" HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n" + rep(b"x", 0x3f),
    "drain limit": b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 262144\r\n\r\n" + rep(b"x", 0xe0) + get(b"/a"),
    "drain below limit": b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 4096\r\n\r\n" + rep(b"x", 63) + get(b"/a"),
    "chunked past limit": b"POST /p HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n40001\r\n" + rep(b"x", 0xe0) + b"x\r\n0\r\n\r\n" + get(b"/a"),
    "head too large": get(b"/a") + b"GET /" + rep(b"a", 0xe3) + rep(b"a", 127),
    "connect": b"CONNECT h:80 HTTP/1.1\r\n\r\n" + b"CONNECT h:80/x HTTP/1.1\r\n" + H + b"\r\n",
    "preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "ambiguous": b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get(b"/s"),
    "kept then three bytes": get(b"/a") + b"GET",
    "head cut short": get(b"/a") + b"GET /b HTTP/1.1\r\nHo",
    "closing request with a body": b"POST /p HTTP/1.1\r\n" + H + b"Connection: close\r\nContent-Length: 5\r\n\r\nab",
    "cut short": get(b"/a") + b"POST /p HTTP/1.1\r\n" + H + b"Content-Length: 100\r\n\r\n0123",
    "folded": b"GET /f HTTP/1.1\r\n" + H + b"X: a\r\n b\r\n\r\n" + get(b"/a"),
}

# (flags, schedule): eof, a failed read, a peer that stays; memory short; the output cap; refusals.
VARIANTS = [
    (0x00, b""),
    (0x00, b"\x00"),                # byte by byte
    (0x02, b"\x1c\x02\x0d\x06"),    # cap 0, partial sends
    (0x05, b"\x41\x03\x0a\x07"),    # memory short
    (0x01, b"\x0c\x0c\x13\x03\x0c\x06\x0c\x02"),  # memory runs short: shrinks, reads while sending
    (0x08, b"\x10\x02"),            # a failed read at the end
    (0x18, b"\x05\x00"),            # the peer never ends
    (0x20, b"\x08\x07\x04"),        # partial heads refused
]

def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "session")
    os.makedirs(out, exist_ok=True)
    for i, stream in enumerate(CONVERSATIONS.values()):
        # Every conversation whole and byte by byte; each variant on a few of them.
        for j, (flags, schedule) in enumerate(VARIANTS):
            if j >= 2 and (i + j) % 2 != 0:
                continue
            data = bytes([flags, len(schedule)]) + schedule + stream
            with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
                f.write(data)

main()
