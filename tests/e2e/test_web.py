"""The static web and upload provider through curl and urllib: index pages, folders, byte ranges,
HEAD, content types, virtual directories, the not-found page, single-file and form uploads, and
folder listings."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from nimbo import Nimbo


def md5(data):
    return hashlib.md5(data).hexdigest()


class Web(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = tempfile.mkdtemp(prefix="nimbo-img-")
        with open(os.path.join(cls.images, "a.png"), "wb") as f:
            f.write(b"PNG!")
        with open(os.path.join(cls.images, "two words.png"), "wb") as f:
            f.write(b"TWO")
        cls.server = Nimbo(settings={
            "index_pages": {"0": "default.html", "1": "index.html"},
            "content_types": {"0": "html,htm=text/html", "1": "txt, TEXT = text/plain", "2": "*=application/x-star"},
            "virtual_directories": {"0": cls.images + "|/img"},
            "log": {"save_types": "511"},
        }).__enter__()
        cls.server.wait_started()
        cls.www = os.path.join(cls.server.folder, "www")
        cls.thousand = bytes(range(250)) * 4
        cls.write("index.html", b"<p>home</p>")
        cls.write("docs/readme.txt", b"read me")
        cls.write("docs/UPPER.TEXT", b"upper")
        cls.write("docs/data.bin", cls.thousand)
        cls.write("docs/empty.txt", b"")
        cls.write("docs/odd.xyz", b"odd")
        cls.big = os.urandom(3 * 1024 * 1024 + 17)
        cls.write("big.bin", cls.big)

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.images, ignore_errors=True)

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.www, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def get(self, path, headers=None, method="GET", data=None):
        """(status, headers, body) over urllib; error statuses are answers too."""
        request = urllib.request.Request(self.server.url(path), headers=headers or {}, method=method, data=data)
        try:
            with urllib.request.urlopen(request, timeout=20) as response:
                return response.status, response.headers, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "-m", "20", *args], capture_output=True, check=True).stdout
        return out

    def test_index_page_in_list_order_and_the_root_without_one(self):
        status, headers, body = self.get("/")
        self.assertEqual((status, body), (200, b"<p>home</p>"))
        self.assertEqual(headers["Server"], "ORVA Web Server")
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(headers["Cache-Control"], "max-age=600")
        self.assertRegex(headers["Date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        status, headers, _ = self.get("/docs/")  # no index page: the provider passes the request on
        self.assertNotEqual(status, 200)

    def test_folder_without_slash_moves_permanently(self):
        out = self.curl("-i", self.server.url("/docs")).decode()
        self.assertIn("301 Moved Permanently", out.splitlines()[0])
        self.assertIn("\r\nLOCATION: /docs/\r\n", out)
        self.assertTrue(out.endswith("Status 301: Moved Permanently"), out)

    def test_range_table_on_a_1000_byte_file(self):
        cases = [  # Range header, status, Content-Range, body
            ("bytes=0-", 206, "bytes 0-999/1000", self.thousand),
            ("bytes=-100", 206, "bytes 900-999/1000", self.thousand[900:]),
            ("bytes=10-19", 206, "bytes 10-19/1000", self.thousand[10:20]),
            ("bytes=990-5000", 206, "bytes 990-999/1000", self.thousand[990:]),
            ("bytes=-5000", 206, "bytes 0-999/1000", self.thousand),
            ("BYTES = 5-9, 20-30", 206, "bytes 5-9/1000", self.thousand[5:10]),  # first range only
            ("bytes=x-9", 206, "bytes 0-9/1000", self.thousand[:10]),  # not a number: 0
            ("bytes=5-y", 206, "bytes 5-999/1000", self.thousand[5:]),
            ("bytes=99999999999999999999-", 206, "bytes 0-999/1000", self.thousand),  # too big: not a number
            ("bytes=-99999999999999999999", 200, None, self.thousand),
            ("bytes=-0", 200, None, self.thousand),
            ("items=0-10", 200, None, self.thousand),
            ("bytes=500-100", 416, "bytes */1000", b""),
            ("bytes=2000-", 416, "bytes */1000", b""),
        ]
        for header, status, content_range, body in cases:
            with self.subTest(range=header):
                got_status, headers, got = self.get("/docs/data.bin", {"Range": header})
                self.assertEqual(got_status, status)
                self.assertEqual(headers["Content-Range"], content_range)
                self.assertEqual(got, body)
                self.assertEqual(int(headers["Content-Length"]), len(body))
        # curl agrees, with its own Range syntax
        self.assertEqual(self.curl("-r", "0-", self.server.url("/docs/data.bin")), self.thousand)

    def test_head_has_the_get_headers_plus_accept_ranges(self):
        _, get_headers, _ = self.get("/docs/readme.txt")
        status, head_headers, body = self.get("/docs/readme.txt", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(head_headers["Accept-Ranges"], "bytes")
        for name in ("Content-Type", "Content-Length", "Cache-Control", "Server"):
            self.assertEqual(head_headers[name], get_headers[name], name)

    def test_validators_answer_conditional_requests(self):
        self.write("docs/versioned.bin", self.thousand)
        status, headers, _ = self.get("/docs/versioned.bin")
        tag, modified = headers["ETag"], headers["Last-Modified"]
        self.assertRegex(tag, r'^"[0-9a-f]+-3e8-[0-9a-f]+"$')  # strong: inode, size, time
        self.assertRegex(modified, r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        earlier, later = "Thu, 01 Jan 1970 00:00:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT"
        cases = [  # request headers, status, body
            ({"If-None-Match": tag}, 304, b""),
            ({"If-None-Match": '"other", W/' + tag}, 304, b""),
            ({"If-None-Match": '"other"'}, 200, self.thousand),
            ({"If-Modified-Since": modified}, 304, b""),
            ({"If-Modified-Since": earlier}, 200, self.thousand),
            ({"If-Modified-Since": "garbage"}, 200, self.thousand),
            ({"If-Match": tag}, 200, self.thousand),
            ({"If-Match": '"other"'}, 412, b""),
            ({"If-Unmodified-Since": earlier}, 412, b""),
            ({"If-Unmodified-Since": later}, 200, self.thousand),
            ({"Range": "bytes=0-9", "If-Range": tag}, 206, self.thousand[:10]),
            ({"Range": "bytes=0-9", "If-Range": modified}, 206, self.thousand[:10]),
            ({"Range": "bytes=0-9", "If-Range": '"other"'}, 200, self.thousand),
            ({"Range": "bytes=0-9", "If-Range": earlier}, 200, self.thousand),
        ]
        for request, want_status, want_body in cases:
            with self.subTest(headers=request):
                got_status, got_headers, body = self.get("/docs/versioned.bin", request)
                self.assertEqual((got_status, body), (want_status, want_body))
                self.assertEqual(got_headers["ETag"], tag)
                self.assertEqual(got_headers["Last-Modified"], modified)
        # HEAD answers its conditions the same way
        self.assertEqual(self.get("/docs/versioned.bin", {"If-None-Match": tag}, method="HEAD")[0], 304)
        # a resumed download of a file that has changed since gets the whole new file, never a mix
        os.utime(os.path.join(self.www, "docs/versioned.bin"), (1, 1))
        status, headers, body = self.get("/docs/versioned.bin", {"Range": "bytes=500-", "If-Range": tag})
        self.assertEqual((status, body), (200, self.thousand))
        self.assertNotEqual(headers["ETag"], tag)
        self.assertEqual(headers["Last-Modified"], "Thu, 01 Jan 1970 00:00:01 GMT")

    def test_other_methods_on_a_file_are_not_allowed(self):
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            with self.subTest(method=method):
                status, headers, body = self.get("/docs/readme.txt", method=method, data=b"x")
                self.assertEqual((status, headers["Allow"], body),
                                 (405, "GET, HEAD", b"Status 405: Method Not Allowed"))
        self.assertEqual(self.get("/no/such.txt", method="PUT", data=b"x")[0], 404)  # not a file: not ours
        self.assertEqual(self.get("/docs/readme.txt")[2], b"read me")

    def test_content_types(self):
        for path, expected in (("/docs/readme.txt", "text/plain"), ("/docs/UPPER.TEXT", "text/plain"),
                               ("/index.html", "text/html"), ("/docs/odd.xyz", "application/x-star")):
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[1]["Content-Type"], expected)

    def test_virtual_directory_lower_cases_the_rest_of_the_path(self):
        self.assertEqual(self.get("/img/a.png")[2], b"PNG!")
        self.assertEqual(self.get("/img/A.PNG")[2], b"PNG!")
        self.assertEqual(self.get("/img/two%20words.png")[2], b"TWO")

    def test_missing_file_answers_the_not_found_page(self):
        with open(os.path.join(self.www, "404", "index.html"), "rb") as f:
            page = f.read()
        status, headers, body = self.get("/no/such/file.html")
        self.assertEqual((status, body), (404, page))
        self.assertIsNone(headers["Content-Type"])
        self.server.wait_for("File not found:no/such/file.html")

    def test_names_from_the_request_cannot_forge_log_lines(self):
        self.get("/a%0d%0a2000-01-01%2000:00:00.000;FORGED%00x")
        self.upload("file=b%0AFORGED2", b"x")
        self.server.wait_for("File not found:a  2000-01-01 00:00:00.000;FORGED x")
        self.server.wait_for("Receive 1 B")
        self.assertFalse([line for line in self.server.lines if line.startswith(("2000-01-01", "FORGED"))])

    def test_zero_length_file_answers_headers_only(self):
        status, headers, body = self.get("/docs/empty.txt")
        self.assertEqual((status, headers["Content-Length"], body), (200, "0", b""))

    def test_large_file_arrives_whole_and_is_logged(self):
        self.assertEqual(md5(self.curl(self.server.url("/big.bin"))), md5(self.big))
        self.server.wait_for("GET 127.0.0.1:%d/big.bin curl/" % self.server.port)
        self.server.wait_for("Send 3.0 MB")

    def test_request_body_over_128k_on_a_file_request_is_refused(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /docs/readme.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 128001\r\n\r\n" + b"x" * 1000)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
        self.assertTrue(answer.endswith(b"Status 400: Bad Request"), answer)
        self.server.wait_for("BAD! Content size exceeds 128K limit (size=128001 bytes).")

    def raw(self, request):
        """A client whose narrow receive window holds the answer back. Its segments are small too:
        a window narrower than one segment (64 KiB on loopback) reopens only at the sender's
        zero-window probes, which back off to seconds apart."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1024)
        s.connect(("127.0.0.1", self.server.port))
        s.sendall(request)
        return s

    def test_cut_connections_are_logged(self):
        # the client goes while the request body is still coming
        with self.raw(b"GET /docs/readme.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"):
            pass
        self.server.wait_for("> DISCONNECTED while receiving a Request (10 of 1000 bytes received).")
        # the client goes in the middle of the answer: unsent bytes, sent bytes / length, time, rate
        s = self.raw(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(1000)
        s.close()
        self.server.wait_for("/%d bytes in " % len(self.big))
        self.server.wait_for(" kbits")

    def test_file_that_shrinks_while_it_is_sent_closes_short(self):
        self.write("shrinks.bin", os.urandom(4 * 1024 * 1024))
        s = self.raw(b"GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        got = s.recv(4096)
        os.truncate(os.path.join(self.www, "shrinks.bin"), 100000)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        s.close()
        header, body = got.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: 4194304", header)
        self.assertLess(len(body), 4194304, "the answer ends short, never padded or reported whole")
        self.server.wait_for(' CRC! Error reading File: "%s/shrinks.bin"' % self.www)

    def test_a_fresh_server_makes_its_document_root_with_the_not_found_page(self):
        with Nimbo() as server:
            server.wait_started()
            www = os.path.join(server.folder, "www")
            server.wait_for('已写入 404 页面到 "%s/404/"' % www)
            with open(os.path.join(www, "404", "index.html"), "rb") as f:
                page = f.read()
            try:
                urllib.request.urlopen(server.url("/"), timeout=20)
                self.fail("the root without an index page answered 200")
            except urllib.error.HTTPError as e:
                self.assertEqual((e.code, e.read()), (404, page))
            self.assertEqual(server.stop(), 0, server.output())

    def upload(self, query, data):
        return self.get("/api/upload?" + query, method="POST", data=data)

    def test_single_file_upload_replaces_then_resumes_and_answers_md5(self):
        target = os.path.join(self.www, "Downloads", "up.bin")
        with open(target, "wb") as f:
            f.write(b"old content that is longer than the new one")
        whole = os.urandom(200000)
        status, headers, body = self.upload("file=up.bin&start=0", whole[:70000])
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        self.assertEqual(body, b'{"status":0,"message":"ok"}')
        status, _, body = self.upload("file=up.bin&start=70000&md5=1", whole[70000:])
        self.assertEqual(body.decode(), '{"status":0,"message":"ok","md5":"%s"}' % md5(whole))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), whole)
        # a name with "/" lands below the document root, a plain one in the upload folder
        self.assertEqual(self.upload("file=site/page.html", b"<p>up</p>")[0], 200)
        self.assertEqual(self.get("/site/page.html")[2], b"<p>up</p>")
        self.server.wait_for("Receive 195.3 KB")

    def test_upload_names_that_leave_their_folder_are_refused(self):
        for name in ("..%2Fescape.txt", "a/../../escape.txt", "%2E%2E/escape.txt", "sub/"):
            with self.subTest(name=name):
                status, _, body = self.upload("file=" + name, b"x")
                self.assertEqual((status, body), (400, b"Status 400: Bad Request"))
        self.assertFalse(os.path.exists(os.path.join(self.server.folder, "escape.txt")))

    def form(self, parts, boundary="XyZ", tail=True):
        pieces = []
        for name, filename, data in parts:
            disposition = 'form-data; name="%s"' % name
            if filename is not None:
                disposition += '; filename="%s"' % filename
            pieces.append(b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n\r\n")
            pieces.append(data + b"\r\n")
        if tail:
            pieces.append(b"--" + boundary.encode() + b"--\r\n")
        body = b"".join(pieces)
        return self.get("/x/uploadfiles", {"Content-Type": "multipart/form-data; boundary=" + boundary},
                        method="POST", data=body)

    def test_form_upload_saves_each_file_part(self):
        status, headers, body = self.form([("filePath", None, b"forms%2Fsub"), ("fileName", "a.txt", b"AAA"),
                                           ("fileName", "b%20c.txt", b"--XyZ inside, not a delimiter")])
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        answer = json.loads(body)
        self.assertEqual(answer["status"], 0)
        base = "http://127.0.0.1:%d/Downloads/forms/sub/" % self.server.port
        self.assertEqual(answer["result"], [
            {"url": base + "a.txt", "fileName": "a.txt", "succeed": True},
            {"url": base + "b c.txt", "fileName": "b c.txt", "succeed": True}])
        folder = os.path.join(self.www, "Downloads", "forms", "sub")
        with open(os.path.join(folder, "b c.txt"), "rb") as f:
            self.assertEqual(f.read(), b"--XyZ inside, not a delimiter")
        self.assertEqual(sorted(os.listdir(folder)), ["a.txt", "b c.txt"], "no temporary files left")

    def test_form_upload_edge_cases_never_report_a_truncated_file(self):
        folder = os.path.join(self.www, "Downloads")
        # the final boundary is missing: an error answer and nothing written
        status, _, body = self.form([("fileName", "cut.txt", b"partial")], tail=False)
        answer = json.loads(body)
        self.assertEqual(answer["status"], 20)
        self.assertTrue(answer["message"].startswith("FormData参数错误."), answer)
        self.assertFalse(os.path.exists(os.path.join(folder, "cut.txt")))
        # a 1 MiB part header: an error answer
        huge = self.get("/x/uploadfiles", {"Content-Type": "multipart/form-data; boundary=B"}, method="POST",
                        data=b"--B\r\nContent-Disposition: form-data; name=\"fileName\"; filename=\"h.txt\"\r\nX-Pad: "
                        + b"p" * (1 << 20) + b"\r\n\r\ndata\r\n--B--\r\n")
        self.assertEqual(json.loads(huge[2])["status"], 20)
        self.assertFalse(os.path.exists(os.path.join(folder, "h.txt")))
        # 100000 parts: the one file among them arrives whole
        parts = [("f%d" % i, None, b"v") for i in range(100000)] + [("fileName", "many.txt", b"M" * 5000)]
        answer = json.loads(self.form(parts)[2])
        self.assertEqual(answer["result"][0]["succeed"], True, answer)
        with open(os.path.join(folder, "many.txt"), "rb") as f:
            self.assertEqual(f.read(), b"M" * 5000)
        # not multipart at all
        answer = json.loads(self.get("/x/uploadfiles", {"Content-Type": "text/plain"}, method="POST", data=b"x")[2])
        self.assertEqual(answer["status"], 20)

    def test_form_upload_targets_outside_are_refused(self):
        answer = json.loads(self.form([("filePath", None, b"../.."), ("fileName", "out.txt", b"x"),
                                       ("fileName", "..%2F..%2Fout2.txt", b"y"), ("fileName", "ok.txt", b"z")])[2])
        self.assertEqual([r["succeed"] for r in answer["result"]], [False, False, False])
        answer = json.loads(self.form([("fileName", "../../out3.txt", b"x"), ("fileName", "fine.txt", b"z")])[2])
        self.assertEqual([r["succeed"] for r in answer["result"]], [False, True])
        for name in ("out.txt", "out2.txt", "out3.txt"):
            self.assertFalse(os.path.exists(os.path.join(self.server.folder, name)))

    def test_listing_names_are_relative_to_the_folder(self):
        status, _, body = self.get("/listfiles?dir=docs", method="POST")
        listing = json.loads(body)
        names = sorted(e["name"] for e in listing)
        self.assertEqual(names, ["UPPER.TEXT", "data.bin", "empty.txt", "odd.xyz", "readme.txt"])
        entry = next(e for e in listing if e["name"] == "data.bin")
        self.assertEqual(entry["size"], 1000)
        self.assertRegex(entry["lastWriteTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.write("docs/deeper/x/y.txt", b"y")
        self.write("docs/a%20b/z.txt", b"z")  # a folder whose name holds a percent sign
        names = [e["name"] for e in json.loads(self.get("/listfiles?dir=docs/a%2520b", method="POST")[2])]
        self.assertEqual(names, ["z.txt"])
        names = [e["name"] for e in json.loads(self.get("/listfiles?dir=docs/deeper", method="POST")[2])]
        self.assertEqual(names, ["x/y.txt"])
        self.assertEqual(self.get("/listfiles?dir=nope", method="POST")[2].decode(), "目录不存在")


def raw_request(port, head, body=b"", read_timeout=20):
    """Sends a request head (and body) over one socket and answers all that comes back until close."""
    s = socket.create_connection(("127.0.0.1", port), timeout=read_timeout)
    try:
        s.sendall(head + body)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            got += chunk
        return got
    finally:
        s.close()


def multipart(parts, boundary="XyZ"):
    pieces = []
    for name, filename, data in parts:
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        pieces.append(b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n\r\n")
        pieces.append(data + b"\r\n")
    pieces.append(b"--" + boundary.encode() + b"--\r\n")
    return b"".join(pieces), "multipart/form-data; boundary=" + boundary


class UploadLimits(unittest.TestCase):
    """upload_file_size_max holds every upload path with sessions off; a write that would leave less
    than upload_min_free_space free is refused and nothing of it is kept."""

    def test_bodies_over_the_limit_are_refused_or_cut(self):
        with Nimbo(settings={"file_transfer": {"upload_file_size_max": "1"}}) as server:
            server.wait_started()
            downloads = os.path.join(server.folder, "www", "Downloads")
            big = 2 * 1024 * 1024
            for path in ("/upload?file=declared.bin", "/x/uploadfiles"):
                with self.subTest(path=path, form="declared"):
                    head = ("POST %s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n"
                            "Content-Type: multipart/form-data; boundary=B\r\nExpect: 100-continue\r\n\r\n"
                            % (path, 10 * 1024 ** 3)).encode()
                    answer = raw_request(server.port, head)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
                    self.assertNotIn(b"100 Continue", answer)
            # chunked: cut at the limit, never more than the limit stored
            chunk = b"%x\r\n%s\r\n" % (64 * 1024, b"c" * 64 * 1024)
            head = b"POST /upload?file=chunked.bin HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
            answer = raw_request(server.port, head, chunk * (big // (64 * 1024)) + b"0\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
            stored = os.path.join(downloads, "chunked.bin")
            self.assertLessEqual(os.path.getsize(stored) if os.path.exists(stored) else 0, 1024 * 1024)
            # a form whose file parts pass the limit inside a body the listener admits
            body, content_type = multipart([("fileName", "over.bin", b"o" * (1024 * 1024 + 1))])
            request = urllib.request.Request(server.url("/x/uploadfiles"), data=body, method="POST",
                                             headers={"Content-Type": content_type})
            with urllib.request.urlopen(request, timeout=20) as response:
                answer = json.loads(response.read())
            self.assertEqual(answer["status"], 20)
            self.assertIn("上传文件不能超过 1048576 bytes", answer["message"])
            self.assertFalse(os.path.exists(os.path.join(downloads, "over.bin")))
            # exactly the limit passes
            request = urllib.request.Request(server.url("/upload?file=exact.bin"), data=b"e" * (1024 * 1024),
                                             method="POST")
            with urllib.request.urlopen(request, timeout=20) as response:
                self.assertEqual(response.read(), b'{"status":0,"message":"ok"}')
            self.assertEqual(server.stop(), 0)

    def test_too_little_free_disk_refuses_and_keeps_nothing(self):
        with Nimbo(settings={"file_transfer": {"upload_min_free_space": "2000000000"}}) as server:
            server.wait_started()
            downloads = os.path.join(server.folder, "www", "Downloads")
            with open(os.path.join(downloads, "kept.bin"), "wb") as f:
                f.write(b"old")
            for query in ("file=new.bin", "file=kept.bin&start=3"):
                with self.subTest(query=query):
                    request = urllib.request.Request(server.url("/upload?" + query), data=b"x" * 1000, method="POST")
                    with self.assertRaises(urllib.error.HTTPError) as caught:
                        urllib.request.urlopen(request, timeout=20)
                    self.assertEqual(caught.exception.code, 507)
                    self.assertIn("磁盘剩余空间不足", json.loads(caught.exception.read())["message"])
            # chunked: no declared length, refused at the first piece
            answer = raw_request(server.port, b"POST /upload?file=chunk.bin HTTP/1.1\r\nHost: t\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n", b"3\r\nabc\r\n0\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 507 "), answer[:200])
            body, content_type = multipart([("fileName", "form.bin", b"f" * 1000)])
            request = urllib.request.Request(server.url("/x/uploadfiles"), data=body, method="POST",
                                             headers={"Content-Type": content_type})
            with urllib.request.urlopen(request, timeout=20) as response:
                answer = json.loads(response.read())
            self.assertEqual(answer["status"], 20)
            self.assertIn("磁盘剩余空间不足", answer["message"])
            self.assertEqual(sorted(os.listdir(downloads)), ["kept.bin"])
            with open(os.path.join(downloads, "kept.bin"), "rb") as f:
                self.assertEqual(f.read(), b"old")
            self.assertEqual(server.stop(), 0)


class UploadAccount(unittest.TestCase):
    """With sessions checked, uploads and listings name a user of the Users table (the login's
    password rules) or carry a session token."""

    @classmethod
    def setUpClass(cls):
        import sqlite3
        cls.folder = tempfile.mkdtemp(prefix="nimbo-upacct-")
        db = sqlite3.connect(os.path.join(cls.folder, "lite.db"))
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema",
                               "sqlite.sql"), encoding="utf-8") as f:
            db.executescript(f.read())
        db.execute("INSERT INTO Users (UserID, UserName, Password, Unavailable, MaxSizeLimit) VALUES "
                   "('1', 'ann', 'pw', 0, 10), ('2', 'ben', 'pw', 1, 0), ('3', 'cy', 'pw', 0, 0)")
        db.commit()
        db.close()
        definition = "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True" % os.path.join(cls.folder, "lite.db")
        cls.server = Nimbo(settings={"general": {"check_session": "1", "global_connection_def_name": ""},
                                     "definition": {"LITE": definition}})
        cls.server.__enter__()
        cls.server.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.folder, ignore_errors=True)

    def test_account_check_refuses_before_anything_is_written(self):
        server = self.server
        cases = [  # query, body, answer, stored
            ("user=ann&password=pw", b"0123456789", '{"status":0,"message":"ok"}', True),
            ("user=ann&password=no", b"x", '{"status":3,"message":"用户名或密码错误."}', False),
            ("user=nobody&password=pw", b"x", '{"status":3,"message":"用户名或密码错误."}', False),
            ("user=ben&password=pw", b"x", '{"status":17,"message":"帐号已经被停用"}', False),
            ("user=ann&password=pw", b"01234567890", '{"status":16,"message":"上传文件不能超过 10 bytes"}', False),
        ]
        target = os.path.join(server.folder, "www", "Downloads", "acct.bin")
        for query, body, answer, stored in cases:
            with self.subTest(query=query, size=len(body)):
                if os.path.exists(target):
                    os.remove(target)
                request = urllib.request.Request(
                    server.url("/upload?file=acct.bin&db_name=LITE&" + query), data=body, method="POST")
                with urllib.request.urlopen(request, timeout=20) as response:
                    self.assertEqual(response.read().decode(), answer)
                self.assertEqual(os.path.exists(target), stored)
        # a chunked body is held to the account's limit as it arrives
        answer = raw_request(server.port, b"POST /upload?file=acct.bin&db_name=LITE&user=ann&password=pw HTTP/1.1\r\n"
                             b"Host: t\r\nTransfer-Encoding: chunked\r\n\r\n", b"b\r\n01234567890\r\n0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
        self.assertFalse(os.path.exists(target))

    def test_form_upload_and_listing_demand_an_account_or_a_session(self):
        server = self.server
        login, error, _ = server.call("Login", {"ConnectionDefName": "LITE", "UserName": "cy", "Password": "pw",
                                                "DeviceID": "d"})
        self.assertIsNone(error)
        token = login["token"]
        downloads = os.path.join(server.folder, "www", "Downloads")
        refused = {"status": 3, "message": "用户名或密码错误."}
        cases = [  # query, headers, admitted
            ("", {}, False),
            ("?db_name=LITE&user=cy&password=no", {}, False),
            ("?token=" + "0" * 32, {}, False),
            ("?db_name=LITE&user=cy&password=pw", {}, True),
            ("?token=" + token.lower(), {}, True),
            ("", {"X-Session-Id": token}, True),
        ]
        for query, headers, admitted in cases:
            with self.subTest(query=query, headers=headers):
                name = "form%d.txt" % len(query + str(headers))
                body, content_type = multipart([("fileName", name, b"F")])
                request = urllib.request.Request(server.url("/x/uploadfiles" + query), data=body, method="POST",
                                                 headers={"Content-Type": content_type, **headers})
                with urllib.request.urlopen(request, timeout=20) as response:
                    answer = json.loads(response.read())
                self.assertEqual(answer["status"], 0 if admitted else 3, answer)
                self.assertEqual(os.path.exists(os.path.join(downloads, name)), admitted)
                listing_url = "/listfiles?dir=Downloads" + ("&" + query[1:] if query else "")
                request = urllib.request.Request(server.url(listing_url), method="POST", headers=headers)
                with urllib.request.urlopen(request, timeout=20) as response:
                    listing = json.loads(response.read())
                if admitted:
                    self.assertIsInstance(listing, list)
                else:
                    self.assertEqual(listing, refused)


if __name__ == "__main__":
    unittest.main(verbosity=2)
