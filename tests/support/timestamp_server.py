# A throw-away RFC 3161 time-stamp server on loopback for the signing tests: it answers each query
# with openssl's responder, signing with WORK/tsa.pem and WORK/tsa-key.pem under WORK/tsa.cnf, and
# prints the port it listens on once it listens.
#   python3 tests/support/timestamp_server.py WORK
import http.server, os, subprocess, sys, tempfile
work = sys.argv[1]
class Stamp(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory(dir=work) as d:
            open(f"{d}/q", "wb").write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", f"{work}/tsa.cnf", "-queryfile", f"{d}/q",
                                   "-signer", f"{work}/tsa.pem", "-inkey", f"{work}/tsa-key.pem", "-out", f"{d}/r"],
                                  capture_output=True)
            body = open(f"{d}/r", "rb").read() if made.returncode == 0 else b""
        sys.stderr.write(made.stderr.decode())
        self.send_response(200 if body else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Stamp)
print(server.server_address[1], flush=True)
server.serve_forever()
