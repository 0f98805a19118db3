#!/usr/bin/env python3
"""A small HTTP proxy for the web-update tests.

Listens on 127.0.0.1 at a free port, prints "PORT <n>" on its first line,
and writes one JSON line per request it receives to the log file named by
its argument: the method, the request target, the target's host and port,
and the Proxy-Authorization and User-Agent headers. Requests for a host
other than 127.0.0.1 are answered 403 without any connection; all others
are forwarded to the named port on 127.0.0.1 and the answer relayed.
"""
import http.client
import http.server
import json
import sys
import urllib.parse

LOG = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        target = urllib.parse.urlsplit(self.path)
        record = {
            "method": self.command,
            "target": self.path,
            "host": target.hostname,
            "port": target.port,
            "proxy_authorization": self.headers.get("Proxy-Authorization"),
            "user_agent": self.headers.get("User-Agent"),
        }
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
        if target.hostname != "127.0.0.1" or target.port is None:
            self.send_error(403, "only 127.0.0.1")
            return
        path = target.path + ("?" + target.query if target.query else "")
        connection = http.client.HTTPConnection("127.0.0.1", target.port, timeout=10)
        try:
            connection.request("GET", path, headers={"User-Agent": record["user_agent"] or ""})
            answer = connection.getresponse()
            body = answer.read()
        except OSError:
            self.send_error(502)
            return
        finally:
            connection.close()
        self.send_response(answer.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
