#!/usr/bin/env python3
"""A Responses-style upstream on loopback for the local assistant service:

    scripted-upstream.py PORT_FILE LOG_FILE ANSWER

Listens on a free port of 127.0.0.1 (plain HTTP, which the local stack's
configuration allows on this computer only) and writes the port to
PORT_FILE once it listens. Every "POST /v1/responses" is appended to
LOG_FILE as one JSON line ({"path", "authorization", "body"}) and answered
with a whole streamed reply whose text is ANSWER, in several deltas with a
short pause between them, framed as the provider frames its events: the
"event:" and "id:" lines, then the data. Any other request is answered 404.
Serves until SIGTERM.
"""
import http.server
import json
import os
import signal
import sys
import time

port_file, log_file, answer = sys.argv[1:4]
RESPONSE_ID = "resp_e2e0001"


def event(sequence, kind, **members):
    data = {"type": kind, "sequence_number": sequence, **members}
    return "event: %s\nid: %d\ndata: %s\n\n" % (kind, sequence, json.dumps(data, separators=(",", ":")))


def reply_events(text):
    words = text.split(" ")
    deltas = [word + (" " if i + 1 < len(words) else "") for i, word in enumerate(words)]
    events, sequence = [], 0

    def add(kind, **members):
        nonlocal sequence
        events.append(event(sequence, kind, **members))
        sequence += 1

    add("response.created", response={"id": RESPONSE_ID, "object": "response", "status": "in_progress", "output": []})
    add("response.in_progress", output_index=0)
    add("response.output_item.added", output_index=0)
    add("response.content_part.added", output_index=0)
    for piece in deltas:
        add("response.output_text.delta", item_id="msg_1", output_index=0, content_index=0, delta=piece)
    add("response.output_text.done", output_index=0)
    add("response.content_part.done", output_index=0)
    add("response.output_item.done", output_index=0)
    message = {"id": "msg_1", "type": "message", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": text, "annotations": []}]}
    add("response.completed", response={"id": RESPONSE_ID, "object": "response", "status": "completed",
                                        "output": [message],
                                        "usage": {"input_tokens": 42, "output_tokens": len(deltas)}})
    return events


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path != "/v1/responses":
            self.send_error(404)
            return
        with open(log_file, "a") as log:
            log.write(json.dumps({"path": self.path, "authorization": self.headers.get("Authorization", ""),
                                  "body": body}) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for text in reply_events(answer):
            self.wfile.write(text.encode("utf-8"))
            self.wfile.flush()
            time.sleep(0.05)
        self.close_connection = True

    def log_message(self, format, *args):
        sys.stderr.write("scripted-upstream: " + (format % args) + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
partial = port_file + ".partial"
with open(partial, "w") as out:
    out.write("%d\n" % server.server_address[1])
os.replace(partial, port_file)
server.serve_forever()
