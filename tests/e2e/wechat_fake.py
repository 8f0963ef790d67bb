"""A fake of the WeChat official-account API on loopback, for the tests, the benchmark and trying
the server by hand.

It issues access tokens for the accounts it knows (appid -> secret) and refuses every call whose
access_token is not the last one issued for some account (errcode 40001). It answers each
operation the server uses from an in-memory account: followers (normal and blocked), tags,
templates, industry, menus, remarks, messages, media, QR codes and head images. `fail` queues
misbehaviours for the next calls (the token call excluded): an errcode (40001, 45009 ...), "nonjson",
"stall" (no answer until close), "huge" (17 MiB). Every call is kept in `calls` as (path, query,
body).

    /usr/bin/python3 tests/e2e/wechat_fake.py [port [followers]]

serves until interrupted; it prints its API base first. Tests in other languages steer it over
HTTP: POST /fake/fail {"fail": [40001, "nonjson"]}, POST /fake/followers {"count": n, "blocked": m},
POST /fake/expires_in {"expires_in": s}, GET /fake/state (token count, calls, remarks, tagging).
"""
import http.server
import itertools
import json
import sys
import threading
import urllib.parse

APPS = {"wx-test-app": "test-app-secret", "wx-other-app": "other-app-secret"}


class Account:
    def __init__(self, base, followers=5, blocked=2):
        self.base = base
        self.set_followers(followers, blocked)
        self.tags = {2: ["星标组", 0], 100: ["客户", 0]}
        self.next_tag = itertools.count(101)
        self.templates = [{"template_id": "tpl-1", "title": "订单通知", "primary_industry": "IT科技",
                           "deputy_industry": "互联网|电子商务", "content": "{{first.DATA}}\n订单：{{keyword1.DATA}}",
                           "example": "您的订单已发货\n订单：123"}]
        self.industry = ("1", "4")
        self.menu = None
        self.conditional = {}
        self.media = {}
        self.sent = []  # (kind, message)

    def set_followers(self, count, blocked):
        self.users = {}
        for i in range(count + blocked):
            openid = "o%07d" % i
            self.users[openid] = {
                "subscribe": 1, "openid": openid, "nickname": "用户%d" % i, "sex": i % 3,
                "language": "zh_CN", "city": "深圳", "province": "广东", "country": "中国",
                "headimgurl": "%s/headimg/%s/0" % (self.base, openid), "subscribe_time": 1600000000 + i * 60,
                "unionid": "u%07d" % i, "remark": "", "groupid": 0, "tagid_list": [],
                "subscribe_scene": "ADD_SCENE_QR_CODE", "qr_scene": 0, "qr_scene_str": "",
                "blocked": i >= count}

    def ids(self, blocked):
        return [o for o, u in self.users.items() if u["blocked"] == blocked]


class FakeWechat:
    def __init__(self, port=0, followers=5, blocked=2, page_size=10000, echo=False):
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.tokens = {}  # appid -> current token
        self.token_calls = 0
        self.serial = itertools.count(1)
        self.failures = []
        self.calls = []
        self.expires_in = 7200
        self.page_size = page_size
        self.echo = echo
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, body, status=200, content_type="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.handle_call(b"")

            def do_POST(self):
                self.handle_call(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

            def handle_call(self, body):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
                try:
                    answer = fake.route(self, url.path, query, body)
                except Exception as e:  # a fault of the fake shows in the test's output
                    answer = {"errcode": -1, "errmsg": "fake: %r" % e}
                if answer is not None:
                    self.answer(answer) if not isinstance(answer, tuple) else self.answer(*answer)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.api_base = self.url + "/cgi-bin/"
        self.qrcode_url = self.url + "/showqrcode"
        self.account = Account(self.url, followers, blocked)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def fail(self, *failures):
        """Misbehaves on the next calls, one failure per call, in order."""
        with self.lock:
            self.failures.extend(failures)

    def paths(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def misbehave(self, handler, failure):
        if failure == "nonjson":
            return b"<html><body>502 Bad Gateway</body></html>", 502, "text/html"
        if failure == "stall":
            self.release.wait(60)
            return b"{}"
        if failure == "huge":
            size = 17 * 1024 * 1024
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            try:
                handler.wfile.write(b'{"pad":"' + b"x" * (size - 10) + b'"}')
            except OSError:
                pass  # the client stopped reading
            return None
        messages = {40001: "invalid credential, access_token is invalid or not latest",
                    45009: "reach max api daily quota limit", 45159: "invalid tag id"}
        return {"errcode": failure, "errmsg": messages.get(failure, "fake failure")}

    def route(self, handler, path, query, body):
        if path.startswith("/fake/"):
            return self.control(path[6:], json.loads(body or b"{}"))
        if path.startswith("/headimg/"):
            return b"\x89PNG head " + path.encode(), 200, "image/png"
        if path == "/showqrcode":
            return b"\x89PNG qrcode " + query.get("ticket", "").encode(), 200, "image/jpg"
        name = path[len("/cgi-bin/"):] if path.startswith("/cgi-bin/") else None
        if name == "token":
            with self.lock:
                self.token_calls += 1
                appid = query.get("appid", "")
                if query.get("grant_type") != "client_credential" or APPS.get(appid) != query.get("secret"):
                    return {"errcode": 40125, "errmsg": "invalid appsecret"}
                token = "TOKEN-%s-%d" % (appid, next(self.serial))
                self.tokens[appid] = token
                return {"access_token": token, "expires_in": self.expires_in}
        with self.lock:
            self.calls.append((name or path, query, body.decode("utf-8", "replace")))
            failure = self.failures.pop(0) if self.failures else None
            known = query.get("access_token") in self.tokens.values()
        if failure is not None:
            return self.misbehave(handler, failure)
        if name is None:
            return {"errcode": 404, "errmsg": "no such path"}, 404
        if not known:
            return {"errcode": 40001, "errmsg": "invalid credential, access_token is invalid or not latest"}
        if name == "media/upload":
            return self.upload(handler, query, body)
        data = json.loads(body) if body else {}
        with self.lock:
            return self.operate(name, query, data)

    def control(self, name, data):
        with self.lock:
            if name == "fail":
                self.failures.extend(data["fail"])
            elif name == "followers":
                self.account.set_followers(data["count"], data.get("blocked", 0))
            elif name == "expires_in":
                self.expires_in = data["expires_in"]
            elif name == "page_size":
                self.page_size = data["page_size"]
            return {"token_calls": self.token_calls, "calls": [c[0] for c in self.calls],
                    "remarks": {o: u["remark"] for o, u in self.account.users.items() if u["remark"]},
                    "tagged": {o: u["tagid_list"] for o, u in self.account.users.items() if u["tagid_list"]},
                    "sent": self.account.sent}

    def upload(self, handler, query, body):
        content_type = handler.headers.get("Content-Type", "")
        if "multipart/form-data" not in content_type or b'name="media"' not in body:
            return {"errcode": 41005, "errmsg": "media data missing"}
        if query.get("type") not in ("image", "voice", "video", "thumb"):
            return {"errcode": 40004, "errmsg": "invalid media type"}
        media_id = "media-%d" % next(self.serial)
        self.account.media[media_id] = body
        return {"type": query["type"], "media_id": media_id, "created_at": 1600000000}

    def page(self, ids, start):
        at = ids.index(start) + 1 if start in ids else 0
        chunk = ids[at:at + self.page_size]
        return {"total": len(ids), "count": len(chunk), "data": {"openid": chunk} if chunk else {},
                "next_openid": chunk[-1] if chunk else ""}

    def operate(self, name, query, data):
        a = self.account
        ok = {"errcode": 0, "errmsg": "ok"}
        if name == "getcallbackip":
            return {"ip_list": ["127.0.0.1", "127.0.0.2"]}
        if name == "user/info":
            user = a.users.get(query.get("openid"))
            return {k: v for k, v in user.items() if k != "blocked"} if user else {"errcode": 40003, "errmsg": "invalid openid"}
        if name == "user/get":
            return self.page(a.ids(False), query.get("next_openid", ""))
        if name == "tags/members/getblacklist":
            return self.page(a.ids(True), data.get("begin_openid", ""))
        if name == "user/info/batchget":
            wanted = data.get("user_list", [])
            if len(wanted) > 100:
                return {"errcode": 45035, "errmsg": "user_list size exceeds 100"}
            return {"user_info_list": [{k: v for k, v in a.users[w["openid"]].items() if k != "blocked"}
                                       for w in wanted if w["openid"] in a.users]}
        if name in ("tags/members/batchblacklist", "tags/members/batchunblacklist"):
            for openid in data["openid_list"]:
                a.users[openid]["blocked"] = name.endswith("/batchblacklist")
            return ok
        if name == "user/info/updateremark":
            if data.get("openid") not in a.users:
                return {"errcode": 40003, "errmsg": "invalid openid"}
            a.users[data["openid"]]["remark"] = data["remark"]
            return ok
        if name == "qrcode/create":
            return {"ticket": "ticket-" + data["action_info"]["scene"]["scene_str"],
                    "expire_seconds": data.get("expire_seconds", 0), "url": "http://weixin.qq.com/q/x"}
        if name == "tags/create":
            tag = next(a.next_tag)
            a.tags[tag] = [data["tag"]["name"], 0]
            return {"tag": {"id": tag, "name": data["tag"]["name"]}}
        if name == "tags/get":
            for tag in a.tags:
                a.tags[tag][1] = sum(tag in u["tagid_list"] for u in a.users.values())
            return {"tags": [{"id": t, "name": v[0], "count": v[1]} for t, v in a.tags.items()]}
        if name in ("tags/delete", "tags/update"):
            if data["tag"]["id"] not in a.tags:
                return {"errcode": 45058, "errmsg": "can't modify sys tag"}
            if name == "tags/delete":
                del a.tags[data["tag"]["id"]]
            else:
                a.tags[data["tag"]["id"]][0] = data["tag"]["name"]
            return ok
        if name in ("tags/members/batchtagging", "tags/members/batchuntagging"):
            if data.get("tagid") not in a.tags:
                return {"errcode": 45159, "errmsg": "invalid tag id"}
            if len(data.get("openid_list", [])) > 50:
                return {"errcode": 40032, "errmsg": "invalid openid_list size"}
            for openid in data["openid_list"]:
                tags = a.users[openid]["tagid_list"]
                if name.endswith("batchtagging") and data["tagid"] not in tags:
                    tags.append(data["tagid"])
                elif name.endswith("batchuntagging") and data["tagid"] in tags:
                    tags.remove(data["tagid"])
            return ok
        if name == "template/api_set_industry":
            a.industry = (data["industry_id1"], data["industry_id2"])
            return ok
        if name == "template/get_industry":
            return {"primary_industry": {"first_class": "IT科技", "second_class": "互联网|电子商务"},
                    "secondary_industry": {"first_class": "IT科技", "second_class": "IT软件与服务"}}
        if name == "message/template/send":
            if data.get("touser") not in a.users:
                return {"errcode": 40003, "errmsg": "invalid openid"}
            a.sent.append(("template", data))
            return {"errcode": 0, "errmsg": "ok", "msgid": next(self.serial)}
        if name == "message/custom/send":
            if data.get("touser") not in a.users:
                return {"errcode": 40003, "errmsg": "invalid openid"}
            a.sent.append(("custom", data))
            return ok
        if name == "template/get_all_private_template":
            return {"template_list": a.templates}
        if name == "template/api_add_template":
            template = "tpl-%s" % data["template_id_short"]
            a.templates.append({"template_id": template, "title": "新模板", "primary_industry": "",
                                "deputy_industry": "", "content": "", "example": ""})
            return {"errcode": 0, "errmsg": "ok", "template_id": template}
        if name == "template/del_private_template":
            before = len(a.templates)
            a.templates = [t for t in a.templates if t["template_id"] != data["template_id"]]
            return ok if len(a.templates) < before else {"errcode": 40037, "errmsg": "invalid template_id"}
        if name == "menu/create":
            a.menu = data
            return ok
        if name == "menu/get":
            return {"menu": a.menu} if a.menu else {"errcode": 46003, "errmsg": "menu no exist"}
        if name == "menu/delete":
            a.menu = None
            return ok
        if name == "menu/addconditional":
            menuid = str(next(self.serial))
            a.conditional[menuid] = data
            return {"menuid": menuid}
        if name == "menu/delconditional":
            return ok if a.conditional.pop(data["menuid"], None) else {"errcode": 65301, "errmsg": "no such menu"}
        if name == "menu/trymatch":
            return {"button": (a.menu or {}).get("button", [])}
        if name == "media/get":
            media = a.media.get(query.get("media_id"))
            return (media, 200, "image/jpeg") if media else {"errcode": 40007, "errmsg": "invalid media_id"}
        return {"errcode": 48001, "errmsg": "api unauthorized"}

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    fake = FakeWechat(port=int(sys.argv[1]) if len(sys.argv) > 1 else 0,
                      followers=int(sys.argv[2]) if len(sys.argv) > 2 else 5, echo=True)
    print("fake WeChat API at %s" % fake.api_base, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        fake.close()
