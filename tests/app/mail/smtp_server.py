#!/usr/bin/env python3
"""A real SMTP server on 127.0.0.1 for the mail tests.

Usage: smtp_server.py <events file>. Listens on a free port, prints
"PORT <n>" on stdout when it accepts connections, and appends one JSON line
per event to the events file, written before the server answers the client:
  {"event": "connect"}
  {"event": "auth", "mechanism": ..., "login": ..., "password": ...}
  {"event": "mail", "from": ..., "rcpt": [...], "headers": [[name, value]...],
   "subject_lines": n, "parts": [{"type", "filename", "text" | "hex"}...]}
Every mail is parsed with Python's email module. Runs until terminated.
"""
import asyncio
import email
import email.policy
import json
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

EVENTS = sys.argv[1]
LOCK = threading.Lock()
# The controller connects to its own server once while starting; only the
# connections after the start are the client's.
READY = threading.Event()


def record(event):
    with LOCK, open(EVENTS, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")
        f.flush()


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        record({"event": "auth", "mechanism": mechanism,
                "login": auth_data.login.decode("utf-8"),
                "password": auth_data.password.decode("utf-8")})
        if auth_data.login == b"anna":
            return AuthResult(success=True)
    return AuthResult(success=False, handled=False)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        raw = envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
        subject_lines = sum(1 for line in head.split("\r\n") if line.lower().startswith("subject:"))
        parts = []
        for part in msg.walk():
            if part.is_multipart():
                continue
            entry = {"type": part.get_content_type(), "filename": part.get_filename()}
            payload = part.get_payload(decode=True) or b""
            if entry["filename"]:
                entry["hex"] = payload.hex()
                entry["encoding"] = part.get("Content-Transfer-Encoding", "")
            else:
                entry["text"] = part.get_content()
            parts.append(entry)
        record({"event": "mail", "from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
                "content_type": msg.get_content_type(),
                "headers": [[k, str(v)] for k, v in msg.items()],
                "subject_lines": subject_lines, "parts": parts})
        return "250 Message accepted for delivery"


class CountingSMTP(SMTP):
    def connection_made(self, transport):
        if READY.is_set():
            record({"event": "connect"})
        super().connection_made(transport)


class TestController(Controller):
    def factory(self):
        return CountingSMTP(self.handler, authenticator=authenticator, auth_required=False,
                            auth_require_tls=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    # A loaded machine may take long to start the server's thread: the
    # controller waits for it up to two minutes (its default is 5 s).
    controller = TestController(Handler(), hostname="127.0.0.1", port=free_port(), ready_timeout=120)
    controller.start()
    READY.set()
    print("PORT", controller.port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
