"""HTTPS on https_port with the certificates of the [cert] settings, and ForceEncryption: certificates
made here with openssl, clients are Python's ssl and curl --cacert."""
import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
import xmlrpc.client

import websockets

from certs import Certificates
from nimbo import Nimbo, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python"))
from nimbo_client import Client, NimboError  # noqa: E402

CERTS = None


def setUpModule():
    global CERTS
    folder = tempfile.mkdtemp(prefix="nimbo-certs-")
    CERTS = Certificates(folder)


def tearDownModule():
    shutil.rmtree(CERTS.folder, True)


def client_context():
    context = ssl.create_default_context(cafile=CERTS.path("root.pem"))
    return context


def tls_get(port, path, context=None):
    request = urllib.request.Request("https://127.0.0.1:%d%s" % (port, path))
    try:
        with urllib.request.urlopen(request, context=context or client_context(), timeout=10) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def plain_get(server, path, headers=None):
    request = urllib.request.Request(server.url(path), headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def https_server(cert=None, general=None, **extra):
    """A server with the PEM leaf, its key and the intermediate as root_cert_file, unless cert says
    otherwise."""
    https_port = free_port()
    settings = {"general": {"https_port": str(https_port), **(general or {})},
                "cert": cert if cert is not None else {
                    "use_pfx_cert": "0", "x509_cert_file": CERTS.path("server.pem"),
                    "X509_cert_key_file": CERTS.path("server.key"), "root_cert_file": CERTS.path("inter.pem")}}
    settings.update(extra)
    server = Nimbo(settings=settings)
    server.https_port = https_port
    return server


class Https(unittest.TestCase):
    def test_every_provider_answers_over_tls_with_the_chain(self):
        with https_server() as server:
            server.wait_started()
            server.wait_for("HTTPS 服务已启动，端口 %d" % server.https_port)
            port = server.https_port
            self.assertEqual(tls_get(port, "/health"), (200, "ok\n"))
            status, text = tls_get(port, "/time")
            self.assertEqual(status, 200)
            self.assertIn("Date & Time", text)
            # The remote-function module, JSON-RPC and XML-RPC.
            body = json.dumps({"jsonrpc": "2.0", "method": "GetProduct", "params": {}, "id": 7}).encode()
            request = urllib.request.Request("https://127.0.0.1:%d/RemoteFunction" % port, data=body,
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, context=client_context(), timeout=10) as r:
                answer = json.loads(r.read())
            self.assertEqual(answer["id"], 7)
            self.assertNotIn("error", answer)
            proxy = xmlrpc.client.ServerProxy("https://127.0.0.1:%d/RemoteFunction" % port, context=client_context())
            proxy.GetProduct({})
            # curl with the root only: the intermediate comes from root_cert_file.
            curl = subprocess.run(["curl", "-sS", "--cacert", CERTS.path("root.pem"),
                                   "https://127.0.0.1:%d/system/systime" % port], capture_output=True, text=True)
            self.assertEqual(curl.returncode, 0, curl.stderr)
            self.assertEqual(json.loads(curl.stdout)["status"], 0)
            # WebSocket over TLS: the greeting, and a message the server answers.
            async def wss():
                uri = "wss://127.0.0.1:%d/WebSocket" % port
                async with websockets.connect(uri, ssl=client_context(), open_timeout=10) as ws:
                    greeting = await asyncio.wait_for(ws.recv(), 10)
                    await ws.close()
                    return greeting, ws.close_code
            self.assertEqual(asyncio.run(wss()), ("Hello, Web Socket Client!", 1000))
            # TLS 1.3 and 1.2 are served; TLS 1.0 and 1.1 are not.
            for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
                context = client_context()
                context.minimum_version = context.maximum_version = version
                with socket.create_connection(("127.0.0.1", port)) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        self.assertEqual(tls.version(), version.name.replace("_", "."))
            for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.load_verify_locations(CERTS.path("root.pem"))
                context.set_ciphers("ALL:@SECLEVEL=0")
                context.minimum_version = context.maximum_version = version
                with socket.create_connection(("127.0.0.1", port)) as raw:
                    with self.assertRaises((ssl.SSLError, ConnectionError)):
                        context.wrap_socket(raw, server_hostname="127.0.0.1")
            # Plain HTTP sent to the HTTPS port, and a client that stops after part of its hello:
            # neither gets an answer, and the others are still served meanwhile.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
                plain.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    self.assertNotIn(b"200", plain.recv(100))
                except ConnectionError:
                    pass
            stalled = socket.create_connection(("127.0.0.1", port))
            stalled.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
            self.assertEqual(tls_get(port, "/health"), (200, "ok\n"))
            # Both listeners count under their own name.
            metrics = plain_get(server, "/metrics")[1]
            https_requests = [l for l in metrics.splitlines() if l.startswith('nimbo_http_requests_total{listener="https"}')]
            self.assertTrue(https_requests and float(https_requests[0].split()[1]) >= 4, metrics)
            self.assertIn('nimbo_listening{listener="https"} 1', metrics)
            self.assertEqual(server.stop(), 0)
            stalled.close()
            self.assertIn("HTTPS 服务已停止。", server.output())

    def test_pkcs12_and_an_encrypted_pem_key(self):
        cases = {
            "pkcs12": {"use_pfx_cert": "1", "pfx_cert_file": CERTS.path("server.p12"),
                       "pfx_cert_password": "pfx-pass"},
            "encrypted key": {"use_pfx_cert": "0", "x509_cert_file": CERTS.path("fullchain.pem"),
                              "X509_cert_key_file": CERTS.path("server-enc.key"), "X509_cert_key": "key-pass"},
            "expired but allowed": {"use_pfx_cert": "0", "x509_cert_file": CERTS.path("expired.pem"),
                                    "X509_cert_key_file": CERTS.path("expired.key"),
                                    "root_cert_file": CERTS.path("inter.pem"), "allow_expired_cert": "1"},
        }
        for name, cert in cases.items():
            with self.subTest(name), https_server(cert) as server:
                server.wait_for("HTTPS 服务已启动，端口 %d" % server.https_port)
                context = client_context()
                if name == "expired but allowed":
                    context.check_hostname = False
                    context.verify_mode = ssl.CERT_NONE
                self.assertEqual(tls_get(server.https_port, "/health", context), (200, "ok\n"))
                for secret in ("pfx-pass", "key-pass"):
                    self.assertNotIn(secret, server.output(), "no password reaches the log")

    def test_an_https_port_in_use_is_retried_and_not_ready(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        self.addCleanup(taken.close)
        cert = {"use_pfx_cert": "0", "x509_cert_file": CERTS.path("server.pem"),
                "X509_cert_key_file": CERTS.path("server.key")}
        with Nimbo(settings={"general": {"https_port": str(taken.getsockname()[1])}, "cert": cert}) as server:
            server.wait_started()
            server.wait_for("cannot listen on port %d" % taken.getsockname()[1])
            self.assertEqual(plain_get(server, "/ready"), (503, "not ready: HTTPS not listening\n"))
            self.assertEqual(plain_get(server, "/health"), (200, "ok\n"))

    def test_no_certificate_means_no_https(self):
        with Nimbo(settings={"general": {"https_port": str(free_port())}}) as server:
            server.wait_started()
            self.assertEqual(server.stop(), 0)
            self.assertNotIn("HTTPS", server.output())

    def test_bad_certificates_stop_the_start_naming_the_setting(self):
        folder = tempfile.mkdtemp(prefix="nimbo-badcert-")
        self.addCleanup(shutil.rmtree, folder, True)
        empty = os.path.join(folder, "empty.pem")
        open(empty, "w").close()
        text = os.path.join(folder, "text.pem")
        with open(text, "w") as f:
            f.write("this is not a certificate\n")
        pem = {"use_pfx_cert": "0", "x509_cert_file": CERTS.path("server.pem"),
               "X509_cert_key_file": CERTS.path("server.key")}
        cases = [
            ("missing file", {**pem, "x509_cert_file": os.path.join(folder, "nothing.pem")},
             "x509_cert_file", "no such file"),
            ("empty file", {**pem, "x509_cert_file": empty}, "x509_cert_file", "empty"),
            ("not PEM", {**pem, "x509_cert_file": text}, "x509_cert_file", "no PEM certificate"),
            ("key of another certificate", {**pem, "X509_cert_key_file": CERTS.path("other.key")},
             "X509_cert_key_file", "does not match"),
            ("key not PEM", {**pem, "X509_cert_key_file": text}, "X509_cert_key_file", "no PEM private key"),
            ("wrong passphrase", {**pem, "X509_cert_key_file": CERTS.path("server-enc.key"),
                                  "X509_cert_key": "wrong-secret-1"}, "X509_cert_key", "passphrase"),
            ("wrong PFX password", {"use_pfx_cert": "1", "pfx_cert_file": CERTS.path("server.p12"),
                                    "pfx_cert_password": "wrong-secret-2"}, "pfx_cert_password", "password is wrong"),
            ("PFX not PKCS#12", {"use_pfx_cert": "1", "pfx_cert_file": text}, "pfx_cert_file", "not a PKCS#12"),
            ("expired", {**pem, "x509_cert_file": CERTS.path("expired.pem"),
                         "X509_cert_key_file": CERTS.path("expired.key")}, "x509_cert_file", "has expired"),
            ("chain file not PEM", {**pem, "root_cert_file": text}, "root_cert_file", "no PEM certificate"),
        ]
        for name, cert, setting, reason in cases:
            with self.subTest(name), https_server(cert) as server:
                self.assertEqual(server.wait_exit(), 1, server.output())
                out = server.output()
                self.assertIn("[cert] %s" % setting, out)
                self.assertIn(reason, out)
                self.assertNotIn("服务已启动", out, "nothing listens after a bad certificate")
                self.assertNotIn("wrong-secret", out)

    def test_one_port_for_both_listeners_refuses_to_listen(self):
        port = free_port()
        with https_server(general={"http_port": str(port), "https_port": str(port)}) as server:
            self.assertEqual(server.wait_exit(), 1, server.output())
            self.assertIn("HTTPS 端口 %d 与 HTTP 端口相同" % port, server.output())
            self.assertNotIn("服务已启动", server.output())

    def test_force_encryption_without_a_certificate_refuses_to_listen(self):
        with Nimbo(settings={"remote_function": {"force_encryption": "1"}}) as server:
            self.assertEqual(server.wait_exit(), 1, server.output())
            self.assertIn("ForceEncryption 已开启，但没有配置 HTTPS 证书", server.output())
            self.assertNotIn("服务已启动", server.output())


class PythonClientOverHttps(unittest.TestCase):
    def test_ca_file_trusts_a_private_certificate_and_nothing_else_does(self):
        with https_server() as server:
            server.wait_for("HTTPS 服务已启动，端口 %d" % server.https_port)
            url = "https://127.0.0.1:%d/RemoteFunction" % server.https_port
            for protocol in ("json", "xml"):
                with self.subTest(protocol=protocol):
                    with Client(url, protocol=protocol, ca_file=CERTS.path("root.pem")) as client:
                        self.assertIn("LoginRequired", client.connect())
                    with Client(url, protocol=protocol) as client, \
                            self.assertRaisesRegex(NimboError, "cannot reach .*certificate verify failed"):
                        client.connect()
                    # A CA file that did not sign the server's chain is refused as well.
                    with Client(url, protocol=protocol, ca_file=CERTS.path("server.pem")) as client, \
                            self.assertRaisesRegex(NimboError, "certificate verify failed"):
                        client.connect()
            with self.assertRaisesRegex(ValueError, "ca_file is for https:// URLs"):
                Client(server.url(), ca_file=CERTS.path("root.pem"))


class ForceEncryption(unittest.TestCase):
    def test_plain_requests_are_refused_naming_the_https_port(self):
        with https_server(remote_function={"force_encryption": "1"}) as server:
            server.wait_for("HTTPS 服务已启动，端口 %d" % server.https_port)
            with open(os.path.join(server.folder, "www", "page.htm"), "w") as f:
                f.write("<p>page</p>")
            port_text = "HTTPS 端口 %d" % server.https_port
            result, error, _ = server.call("GetProduct")
            self.assertIsNone(result)
            self.assertIn(port_text, error)
            with self.assertRaises(xmlrpc.client.Fault) as fault:
                xmlrpc.client.ServerProxy(server.url()).GetProduct({})
            self.assertIn(port_text, fault.exception.faultString)
            status, text = plain_get(server, "/system/systime")
            self.assertEqual(status, 200)
            answer = json.loads(text)
            self.assertEqual(answer["status"], 14)
            self.assertIn(port_text, answer["message"])
            self.assertEqual(plain_get(server, "/page.htm")[0], 403)
            ws = plain_get(server, "/WebSocket", {"Upgrade": "websocket", "Connection": "Upgrade",
                                                  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
                                                  "Sec-WebSocket-Version": "13"})
            self.assertEqual(ws[0], 403)
            self.assertIn(port_text, ws[1])
            self.assertEqual(plain_get(server, "/health"), (200, "ok\n"), "probes keep working over HTTP")
            # The same over HTTPS is served.
            self.assertEqual(tls_get(server.https_port, "/page.htm"), (200, "<p>page</p>"))
            self.assertEqual(json.loads(tls_get(server.https_port, "/system/systime")[1])["status"], 0)


if __name__ == "__main__":
    unittest.main()
