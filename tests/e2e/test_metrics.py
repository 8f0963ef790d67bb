"""The metrics text of a running NimboConsole: REST requests counted by plugin and status, /metrics
turned off by its setting, the paths of the web folder not taken over."""
import http.client
import json
import time
import unittest
import urllib.error
import urllib.request

from nimbo import Nimbo


def get(server, path):
    try:
        with urllib.request.urlopen(server.url(path), timeout=10) as response:
            return response.status, response.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def sample(text, line_start):
    for line in text.splitlines():
        if line.startswith(line_start + " "):
            return float(line.split(" ")[1])
    return 0.0


class Metrics(unittest.TestCase):
    def test_rest_requests_by_plugin_and_status(self):
        with Nimbo() as server:
            server.wait_started()
            ok = 'nimbo_rest_requests_total{plugin="/system/systime",status="0"}'
            refused = 'nimbo_rest_requests_total{plugin="/rest/db/list",status="2"}'  # no token
            before = get(server, "/metrics")[1]
            for _ in range(3):
                self.assertEqual(get(server, "/system/systime")[0], 200)
            get(server, "/rest/db/list")
            status, text = get(server, "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(sample(text, ok) - sample(before, ok), 3, text)
            self.assertEqual(sample(text, refused) - sample(before, refused), 1, text)
            self.assertNotIn("/nothing", text, "only registered plugin paths become labels")

    def test_an_empty_path_turns_the_metrics_off(self):
        with Nimbo(settings={"operation": {"metrics_path": ""}},
                   files={"www/metrics": "a file of the web folder"}) as server:
            server.wait_started()
            self.assertEqual(get(server, "/metrics"), (200, "a file of the web folder"))
            self.assertEqual(get(server, "/health"), (200, "ok\n"))

    def test_quick_requests_never_reach_the_worker_pool(self):
        handoffs = 'nimbo_http_pool_handoffs_total{listener="http"}'
        with Nimbo() as server:
            server.wait_started()
            link = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)

            def request(method, path, body=None):
                headers = {"Content-Type": "application/json"} if body else {}
                link.request(method, path, body=json.dumps(body) if body else None, headers=headers)
                response = link.getresponse()
                return response.status, response.read().decode("utf-8")

            def rpc(name, params):
                return request("POST", "/RemoteFunction", {"jsonrpc": "2.0", "method": name, "params": params, "id": 1})

            # One keep-alive connection throughout: its connect event is behind us, and each
            # metrics read is one hand-off of its own. A request that arrives while the pool still
            # drains the connection's events runs there without a hand-off of its own, so the
            # pauses let each drain end first, and the counts are upper or lower bounds.
            before = sample(request("GET", "/metrics")[1], handoffs)
            time.sleep(0.2)
            for _ in range(5):
                self.assertEqual(request("GET", "/time")[0], 200)
                self.assertIn('"result"', rpc("Utils", {"FunctionName": "GenerateId"})[1])
                self.assertIn('"result"', rpc("GetServerInfo", {})[1])
            after = sample(request("GET", "/metrics")[1], handoffs)
            self.assertLessEqual(after - before, 1, "a quick request crossed to the worker pool")
            # Nor do a new connection's connect and disconnect (black list, client registry, log).
            for _ in range(5):
                other = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
                other.request("GET", "/time")
                self.assertEqual(other.getresponse().status, 200)
                other.close()
            time.sleep(0.2)
            after_connects = sample(request("GET", "/metrics")[1], handoffs)
            self.assertLessEqual(after_connects - after, 1, "a connect or disconnect crossed to the worker pool")
            after = after_connects
            # A login reads the database: it goes to the pool and back.
            time.sleep(0.2)
            rpc("Login", {"ConnectionDefName": "nope", "UserName": "alice", "Password": "pw"})
            time.sleep(0.2)
            self.assertGreaterEqual(sample(request("GET", "/metrics")[1], handoffs) - after, 2)
            link.close()


if __name__ == "__main__":
    unittest.main()
