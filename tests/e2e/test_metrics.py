"""The metrics text of a running NimboConsole: REST requests counted by plugin and status, /metrics
turned off by its setting, the paths of the web folder not taken over."""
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


if __name__ == "__main__":
    unittest.main()
