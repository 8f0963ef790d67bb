"""Cross-origin answers of the remote functions and the file provider, through raw HTTP requests:
the preflight, the headers of real answers for allowed and other origins, and the settings that
are refused."""
import http.client
import json
import os
import unittest

from nimbo import Nimbo

APP = "http://app.test:8080"
OTHER = "https://other.test"  # configured with a trailing "/"
STRANGER = "http://evil.test"
CALL = json.dumps({"jsonrpc": "2.0", "method": "SessionExists", "params": {"Token": "x"}, "id": 1})


def request(server, method, path, origin=None, body=None, headers=None):
    """(status, {lower-cased header name: value}, body) of one request on a fresh connection."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        sent = dict(headers or {})
        if origin:
            sent["Origin"] = origin
        conn.request(method, path, body=body, headers=sent)
        answer = conn.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        conn.close()


def preflight(server, path, origin, method="POST"):
    return request(server, "OPTIONS", path, origin,
                   headers={"Access-Control-Request-Method": method,
                            "Access-Control-Request-Headers": "content-type"})


class WithOrigins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Nimbo(settings={"http": {"cors_allowed_origins": APP + ", " + OTHER + "/",
                                              "cors_allow_credentials": "1", "cors_max_age": "120"},
                                     "limits": {"remote_function_max_body": "2000"},
                                     "general": {"compression_level": "1"}}).__enter__()
        cls.server.wait_started()
        with open(os.path.join(cls.server.folder, "www", "page.htm"), "w") as f:
            f.write("<p>page</p>" * 100)

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)

    def test_preflight_of_an_allowed_origin_is_answered_204(self):
        for path, methods in (("/RemoteFunction", "POST, OPTIONS"), ("/upload?file=a.bin", "GET, HEAD, POST, OPTIONS"),
                              ("/page.htm", "GET, HEAD, POST, OPTIONS")):
            for origin in (APP, OTHER):
                with self.subTest(path=path, origin=origin):
                    status, headers, body = preflight(self.server, path, origin)
                    self.assertEqual((status, body), (204, b""))
                    self.assertEqual(headers["access-control-allow-origin"], origin)
                    self.assertEqual(headers["access-control-allow-methods"], methods)
                    self.assertIn("Content-Type", headers["access-control-allow-headers"])
                    self.assertIn("X-Session-Id", headers["access-control-allow-headers"])
                    self.assertEqual(headers["access-control-max-age"], "120")
                    self.assertEqual(headers["access-control-allow-credentials"], "true")
                    self.assertIn("Origin", headers["vary"])

    def test_other_origins_get_no_cors_headers(self):
        # The remote functions answer OPTIONS as before (405); real answers go out without the headers.
        status, headers, _ = preflight(self.server, "/RemoteFunction", STRANGER)
        self.assertEqual(status, 405)
        cases = (
            ("OPTIONS", "/RemoteFunction", None, {"Access-Control-Request-Method": "POST"}),
            ("POST", "/RemoteFunction", CALL, {"Content-Type": "application/json"}),
            ("GET", "/page.htm", None, {}),
            ("POST", "/upload?file=stranger.bin", b"abc", {"Content-Type": "application/octet-stream"}),
        )
        for method, path, body, extra in cases:
            for origin in (STRANGER, None, APP + "/x", "http://app.test"):
                with self.subTest(method=method, path=path, origin=origin):
                    _, headers, _ = request(self.server, method, path, origin, body, extra)
                    self.assertEqual([h for h in headers if h.startswith("access-control-")], [])

    def test_answers_to_an_allowed_origin_carry_it(self):
        status, headers, body = request(self.server, "POST", "/RemoteFunction", APP, CALL,
                                        {"Content-Type": "application/json", "Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["id"], 1)
        self.assertEqual(headers["access-control-allow-origin"], APP)
        self.assertEqual(headers["access-control-allow-credentials"], "true")
        self.assertIn("X-Session-Id", headers["access-control-expose-headers"])
        self.assertEqual(headers["vary"], "Origin, Accept-Encoding")
        # File answers: the origin replaces the "*" of [webserver] response_headers.
        status, headers, _ = request(self.server, "GET", "/page.htm", OTHER, headers={"Range": "bytes=0-9"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["access-control-allow-origin"], OTHER)
        self.assertIn("Content-Range", headers["access-control-expose-headers"])
        self.assertNotIn("access-control-allow-methods", headers)
        status, headers, body = request(self.server, "POST", "/upload?file=cors.bin&md5=1", APP, b"abc",
                                        {"Content-Type": "application/octet-stream"})
        self.assertEqual((status, json.loads(body)["status"]), (200, 0))
        self.assertEqual(headers["access-control-allow-origin"], APP)
        status, headers, _ = request(self.server, "GET", "/missing.htm", APP)
        self.assertEqual((status, headers["access-control-allow-origin"]), (404, APP))
        # Answers the server itself gives for the request keep them too: a page can read its 413.
        status, headers, _ = request(self.server, "POST", "/RemoteFunction", APP, b"[" * 3000,
                                     {"Content-Type": "application/json"})
        self.assertEqual((status, headers["access-control-allow-origin"]), (413, APP))
        status, headers, _ = request(self.server, "POST", "/RemoteFunction", STRANGER, b"[" * 3000,
                                     {"Content-Type": "application/json"})
        self.assertEqual(status, 413)
        self.assertNotIn("access-control-allow-origin", headers)


class Settings(unittest.TestCase):
    def test_without_the_setting_nothing_changes(self):
        with Nimbo() as server:
            server.wait_started()
            status, headers, _ = preflight(server, "/RemoteFunction", APP)
            self.assertEqual(status, 405)
            self.assertNotIn("access-control-allow-origin", headers)
            _, headers, _ = request(server, "POST", "/RemoteFunction", APP, CALL, {"Content-Type": "application/json"})
            self.assertEqual([h for h in headers if h.startswith("access-control-")], [])
            self.assertNotIn("Origin", headers.get("vary", ""))
            with open(os.path.join(server.folder, "www", "page.htm"), "w") as f:
                f.write("<p>page</p>")
            _, headers, _ = request(server, "GET", "/page.htm", APP)
            self.assertEqual(headers["access-control-allow-origin"], "*")  # [webserver] response_headers
            self.assertEqual(server.stop(), 0)

    def test_any_origin_is_answered_with_a_star_and_no_credentials(self):
        with Nimbo(settings={"http": {"cors_allowed_origins": "*"}}) as server:
            server.wait_started()
            status, headers, _ = preflight(server, "/RemoteFunction", STRANGER)
            self.assertEqual((status, headers["access-control-allow-origin"]), (204, "*"))
            self.assertNotIn("access-control-allow-credentials", headers)
            self.assertEqual(server.stop(), 0)

    def test_a_star_together_with_credentials_refuses_to_listen(self):
        with Nimbo(settings={"http": {"cors_allowed_origins": APP + " *", "cors_allow_credentials": "1"}}) as server:
            self.assertEqual(server.wait_exit(), 1, server.output())
            self.assertIn("设置 [http] cors_allowed_origins", server.output())
            self.assertIn("credentials", server.output())
            self.assertNotIn("服务已启动", server.output())


if __name__ == "__main__":
    unittest.main()
