#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""In front of vt480 serve's status page, as a site without Chart.js would serve it.

  statuspage_front.py http://127.0.0.1:PORT

Listens on a free loopback port, prints it as the first line on stdout, and answers every GET
with vt480 serve's answer (status, headers and body), except /lib/chart.js, which is 404. Ends
when its stdin closes.
"""

import http.server
import sys
import threading
import urllib.error
import urllib.request

TARGET = sys.argv[1]
# Headers of the hop itself, which this server writes anew.
HOP = {"connection", "content-length", "date", "server", "transfer-encoding"}


class Front(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # pylint: disable=invalid-name
        if self.path == "/lib/chart.js":
            self.send_error(404)
            return
        try:
            answer = urllib.request.urlopen(TARGET + self.path, timeout=30)
        except urllib.error.HTTPError as error:
            answer = error
        body = answer.read()
        self.send_response(answer.getcode())
        for name, value in answer.headers.items():
            if name.lower() not in HOP:
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
