"""A stand-in for the cloud service on 127.0.0.1: it lists jobs, serves their files and records status posts."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeCloud:
    def __init__(self):
        self.jobs = []            # job objects answered to /api/get_jobs_for_shop
        self.list_status = 200    # status of that answer
        self.files = {}           # path -> bytes served by GET
        self.redirects = {}       # path -> location
        self.slow = {}            # path -> seconds to wait before answering
        self.posts = []           # status posts, in arrival order
        self.list_requests = []   # bodies of the job-list requests
        self._lock = threading.Lock()
        cloud = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _json_body(self):
                length = int(self.headers.get("Content-Length") or 0)
                return json.loads(self.rfile.read(length) or b"null")

            def _answer(self, status, body=b"", content_type="application/json", headers=()):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self._json_body()
                if self.path == "/api/update_job_status":
                    with cloud._lock:
                        cloud.posts.append((body["job_id"], body["status"]))
                    self._answer(200, b'{"ok": true}')
                elif self.path == "/api/get_jobs_for_shop":
                    with cloud._lock:
                        cloud.list_requests.append(body)
                        answer = json.dumps({"jobs": cloud.jobs}).encode()
                    self._answer(cloud.list_status, answer)
                else:
                    self._answer(404, b"{}")

            def do_GET(self):
                if self.path in cloud.slow:
                    time.sleep(cloud.slow[self.path])
                if self.path in cloud.redirects:
                    self._answer(302, headers=[("Location", cloud.redirects[self.path])])
                elif self.path in cloud.files:
                    self._answer(200, cloud.files[self.path], "application/pdf")
                else:
                    self._answer(404, b"not here", "text/plain")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def statuses_of(self, job_id):
        with self._lock:
            return [status for jid, status in self.posts if jid == job_id]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
