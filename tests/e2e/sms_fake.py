"""A fake of both SMS providers on loopback, for the tests and for trying the server by hand.

It checks each request's signature the way the provider does (Alibaba Cloud's RPC HMAC-SHA1
signature on GET /?..., the Taobao Open Platform's MD5 sign on POST /router/rest) and answers by
its mode: ok, refuse, nonjson, huge (100 MiB), stall (no answer). Every accepted SMS is kept in
`sent` as (provider, numbers, template parameter, sign name).

    /usr/bin/python3 tests/e2e/sms_fake.py [port [secret]]

serves until interrupted and prints each SMS it accepts.
"""
import base64
import hashlib
import hmac
import http.server
import json
import re
import sys
import threading
import urllib.parse

KEY_SECRET = "testsecret"


def rfc3986(text):
    return urllib.parse.quote(text, safe="~")


class FakeProvider:
    """Both providers on one loopback port. mode: ok, refuse, nonjson, huge, stall."""

    def __init__(self, secret=KEY_SECRET, port=0, echo=False):
        self.secret, self.mode, self.sent, self.bad_signatures = secret, "ok", [], 0
        self.release = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def special(self):
                if fake.mode == "nonjson":
                    self.answer(502, b"<html><body>502 Bad Gateway</body></html>")
                elif fake.mode == "huge":
                    self.send_response(200)
                    self.send_header("Content-Length", str(100 * 1024 * 1024))
                    self.end_headers()
                    chunk = b" " * (1024 * 1024)
                    try:
                        for _ in range(100):
                            self.wfile.write(chunk)
                    except OSError:
                        pass  # the server stopped reading
                elif fake.mode == "stall":
                    fake.release.wait(30)
                else:
                    return False
                return True

            def do_GET(self):  # Alibaba Cloud SMS, SendSms
                url = urllib.parse.urlsplit(self.path)
                params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
                signature = params.pop("Signature", "")
                canonical = "&".join(rfc3986(k) + "=" + rfc3986(v) for k, v in sorted(params.items()))
                to_sign = "GET&%2F&" + rfc3986(canonical)
                expected = base64.b64encode(hmac.new((fake.secret + "&").encode(), to_sign.encode(),
                                                     hashlib.sha1).digest()).decode()
                if url.path != "/" or not hmac.compare_digest(signature, expected):
                    fake.bad_signatures += 1
                    return self.answer(400, {"Code": "SignatureDoesNotMatch", "Message": "Specified signature is not matched with our calculation."})
                assert params["Action"] == "SendSms" and params["Version"] == "2017-05-25", params
                assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", params["Timestamp"]), params
                assert re.fullmatch(r"[0-9a-f]{32}", params["SignatureNonce"]), params
                if self.special():
                    return
                if fake.mode == "refuse":
                    return self.answer(200, {"Code": "isv.MOBILE_NUMBER_ILLEGAL", "Message": "非法手机号"})
                fake.accept(("aliyun", params["PhoneNumbers"], params["TemplateParam"], params["SignName"]))
                self.answer(200, {"Code": "OK", "Message": "OK", "BizId": "1", "RequestId": "r"})

            def do_POST(self):  # Taobao Open Platform, alibaba.aliqin.fc.sms.num.send
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                fields = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
                sign = fields.pop("sign", "")
                text = fake.secret + "".join(k + v for k, v in sorted(fields.items())) + fake.secret
                if self.path != "/router/rest" or sign != hashlib.md5(text.encode()).hexdigest().upper():
                    fake.bad_signatures += 1
                    return self.answer(200, {"error_response": {"code": 25, "msg": "Invalid signature"}})
                assert fields["method"] == "alibaba.aliqin.fc.sms.num.send" and fields["sign_method"] == "md5"
                if self.special():
                    return
                if fake.mode == "refuse":
                    return self.answer(200, {"error_response": {"code": 15, "msg": "Remote service error",
                                                                "sub_msg": "号码格式错误"}})
                fake.accept(("dayu", fields["rec_num"], fields["sms_param"], fields["sms_free_sign_name"]))
                self.answer(200, {"alibaba_aliqin_fc_sms_num_send_response": {"result": {"err_code": "0", "success": True}}})

        self.echo = echo
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def accept(self, sms):
        self.sent.append(sms)
        if self.echo:
            print("%s SMS to %s: %s (%s)" % sms, flush=True)

    def code_for(self, phone):
        """The code of the last SMS to phone, as the phone would show it."""
        for _, to, param, _ in reversed(self.sent):
            if to == phone:
                return next(iter(json.loads(param).values()))
        raise AssertionError("no SMS went to %s: %r" % (phone, self.sent))

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    fake = FakeProvider(secret=sys.argv[2] if len(sys.argv) > 2 else KEY_SECRET,
                        port=int(sys.argv[1]) if len(sys.argv) > 1 else 0, echo=True)
    print("fake SMS provider at %s" % fake.url, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        fake.close()
