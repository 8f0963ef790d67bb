"""The seven WeChat remote functions through JSON-RPC against a real NimboConsole ([wechat]
enabled=1) and the fake official-account API of wechat_fake.py, on SQLite and, when this run has
them, PostgreSQL and MariaDB: stored followers, tags and templates, the API calls and the rows they change, the
renewed access token written back, API errors answered (not raised), and account names with
quotes."""
import json
import pathlib
import shutil
import tempfile
import time
import unittest

import dbcalls
from dbcalls import CallError, JsonRpc, rows
from nimbo import Nimbo
from wechat_fake import APPS, FakeWechat

SCHEMA = pathlib.Path(__file__).resolve().parent.parent.parent / "docs" / "schema"
QUOTED = "O'Brien 的号"
SEED = """
INSERT INTO wechat_industry (industry_id, primary_industry, secondary_industry) VALUES (1, 'IT科技', '互联网|电子商务');
INSERT INTO wechat_account (account_id, name, appid, appsecret, access_token, expire_time, available, primary_industry_id)
  VALUES (1, '测试号', 'wx-test-app', 'test-app-secret', 'STALE-TOKEN', '2000-01-01 00:00:00', 1, 1);
INSERT INTO wechat_account (account_id, name, appid, appsecret, access_token, available)
  VALUES (2, 'O''Brien 的号', 'wx-other-app', 'other-app-secret', '', 0);
INSERT INTO wechat_group (account_id, id, name, count) VALUES (1, 2, '星标组', 1);
INSERT INTO wechat_group (account_id, id, name, count) VALUES (1, 100, '客户', 0);
INSERT INTO wechat_group (account_id, id, name, count) VALUES (2, 7, '另一个号的标签', 0);
INSERT INTO wechat_template (template_id, account_id, title, content) VALUES ('tpl-1', 1, '订单通知', '{{first.DATA}}');
INSERT INTO wechat_user (account_id, openid, nickname, groupid, subscribe_time, blocked)
  VALUES (1, 'o0000000', '用户0', 2, 1600000000, 0);
INSERT INTO wechat_user (account_id, openid, nickname, groupid, subscribe_time, blocked)
  VALUES (1, 'o0000001', '用户1', 0, 1600000060, 0);
INSERT INTO wechat_user (account_id, openid, nickname, groupid, subscribe_time, blocked)
  VALUES (1, 'o0000005', '用户5', 0, 1600000300, 1);
INSERT INTO wechat_user (account_id, openid, nickname, groupid, subscribe_time, blocked)
  VALUES (1, 'o0000006', '用户6', 100, 1600000360, 1);
INSERT INTO wechat_user (account_id, openid, nickname, groupid, subscribe_time, blocked)
  VALUES (2, 'x0000001', '别的号', 0, 1600000999, 1);
"""
DROP = "".join("DROP TABLE IF EXISTS %s;\n" % t for t in
               ("wechat_user", "wechat_group", "wechat_template", "wechat_account", "wechat_industry"))


class WechatCase:
    """The tests of one engine; subclasses name DEF and the schema file."""
    DEF = None
    SCHEMA_FILE = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="nimbo-wechat-e2e-")
        engines = dbcalls.engines(cls.folder)
        if cls.DEF not in engines:
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise unittest.SkipTest("%s is not part of this run" % cls.DEF)
        cls.fake = FakeWechat(followers=5, blocked=2)
        cls.server = Nimbo(settings={
            "general": {"connection_def_name": cls.DEF},
            "wechat": {"enabled": "1", "api_base": cls.fake.api_base, "qrcode_url": cls.fake.qrcode_url,
                       "timeout": "2", "connect_timeout": "2"},
            "definition": {cls.DEF: engines[cls.DEF][1]}}).__enter__()
        cls.server.wait_started()
        cls.rpc = JsonRpc(cls.server.url())
        script = DROP + (SCHEMA / cls.SCHEMA_FILE).read_text(encoding="utf-8") + SEED
        cls.rpc("ExecuteScript", {"ConnectionDefName": cls.DEF, "Script": script})

    @classmethod
    def tearDownClass(cls):
        try:
            cls.rpc("ExecuteScript", {"ConnectionDefName": cls.DEF, "Script": DROP})
        finally:
            cls.server.__exit__(None, None, None)
            cls.fake.close()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        with self.fake.lock:
            self.fake.failures.clear()

    def query(self, sql):
        return rows(self.rpc("OpenTable", {"ConnectionDefName": self.DEF, "SQL": sql}))

    def user(self, openid):
        return self.query("SELECT remark, groupid FROM wechat_user WHERE openid='%s'" % openid)[0]

    def test_stored_followers_tags_and_templates(self):
        blocked = self.rpc("GetWechatUsers", {"AccountName": "测试号", "UserType": 1})
        self.assertEqual(list(blocked), ["data"])  # the rows only
        self.assertEqual([(u["openid"], u["group_name"]) for u in blocked["data"]],
                         [("o0000006", "客户"), ("o0000005", "")])  # newest subscription first
        normal = self.rpc("GetWechatUsers", {"AccountName": "测试号", "UserType": 0})["data"]
        self.assertEqual([u["openid"] for u in normal], ["o0000001", "o0000000"])
        tags = self.rpc("GetWechatTags", {"AccountName": "测试号"})
        self.assertEqual(tags["ErrCode"], 0)
        self.assertEqual(sorted((t["id"], t["name"], t["count"]) for t in tags["data"]),
                         [(2, "星标组", 1), (100, "客户", 0)])
        templates = self.rpc("GetWechatTemplates", {"AccountName": "测试号"})["data"]
        self.assertEqual([(t["template_id"], t["title"]) for t in templates], [("tpl-1", "订单通知")])

    def test_account_names_are_matched_exactly(self):
        self.assertEqual([t["name"] for t in self.rpc("GetWechatTags", {"AccountName": QUOTED})["data"]],
                         ["另一个号的标签"])
        self.assertEqual([u["openid"] for u in self.rpc("GetWechatUsers", {"AccountName": QUOTED,
                                                                            "UserType": 1})["data"]], ["x0000001"])
        for name in ("nobody", "测试号' OR '1'='1", "O'Brien", ""):
            with self.assertRaises(CallError) as caught:
                self.rpc("GetWechatTags", {"AccountName": name})
            self.assertEqual(str(caught.exception), "公众号“%s” 不存在" % name)

    def test_followers_from_the_api(self):
        answer = self.rpc("GetUserList", {"AccountName": "测试号", "UserType": 0})
        self.assertEqual((answer["ErrCode"], answer["ErrMsg"]), (0, "Errcode:0,"))
        users = json.loads(answer["UserList"])
        self.assertEqual([u["openid"] for u in users], ["o%07d" % i for i in range(5)])
        self.assertEqual(users[3]["nickname"], "用户3")
        blocked = json.loads(self.rpc("GetUserList", {"AccountName": "测试号", "UserType": 1})["UserList"])
        self.assertEqual([u["openid"] for u in blocked], ["o0000005", "o0000006"])

        self.fake.fail(45009)  # a refused call is answered, not raised
        answer = self.rpc("GetUserList", {"AccountName": "测试号", "UserType": 0})
        self.assertEqual(answer, {"ErrCode": 45009, "ErrMsg": "Errcode:45009,reach max api daily quota limit"})
        self.fake.fail("nonjson")
        answer = self.rpc("GetUserList", {"AccountName": "测试号", "UserType": 0})
        self.assertEqual(answer["ErrCode"], -100)
        self.assertIn("不是 JSON 对象", answer["ErrMsg"])

    def test_remark_and_tagging_change_rows_only_on_success(self):
        answer = self.rpc("WechatUpdateRemark", {"AccountName": "测试号", "OpenID": "o0000001", "Remark": "老客户"})
        self.assertEqual(answer["ErrCode"], 0, answer)
        self.assertEqual(self.user("o0000001")["remark"], "老客户")
        self.fake.fail(45009)
        answer = self.rpc("WechatUpdateRemark", {"AccountName": "测试号", "OpenID": "o0000001", "Remark": "不该写入"})
        self.assertEqual(answer["ErrCode"], 45009)
        self.assertEqual(self.user("o0000001")["remark"], "老客户")

        answer = self.rpc("WechatBatchTagging", {"AccountName": "测试号", "TagAction": 0, "TagId": 100,
                                                 "OpenIdList": "o0000000, o0000001"})
        self.assertEqual(answer["ErrCode"], 0, answer)
        self.assertEqual([self.user(o)["groupid"] for o in ("o0000000", "o0000001")], [100, 100])
        with self.fake.lock:
            self.assertEqual(self.fake.account.users["o0000001"]["tagid_list"], [100])
        answer = self.rpc("WechatBatchTagging", {"AccountName": "测试号", "TagAction": 0, "TagId": 999,
                                                 "OpenIdList": "o0000000,o0000001"})
        self.assertEqual(answer, {"ErrCode": 45159, "ErrMsg": "Errcode:45159,invalid tag id"})
        self.assertEqual([self.user(o)["groupid"] for o in ("o0000000", "o0000001")], [100, 100])
        answer = self.rpc("WechatBatchTagging", {"AccountName": "测试号", "TagAction": 1, "TagId": 100,
                                                 "OpenIdList": "o0000001"})
        self.assertEqual(answer["ErrCode"], 0)
        self.assertEqual([self.user(o)["groupid"] for o in ("o0000000", "o0000001")], [100, 0])

    def test_messages_and_the_renewed_token(self):
        self.fake.fail(40001)  # the token in use is refused once: renewed, and the call repeated
        answer = self.rpc("WechatSendMessage", {"AccountName": "测试号", "MessageType": 0, "JsonContent":
                          '{"touser":"o0000001","msgtype":"text","text":{"content":"你好"}}'})
        self.assertEqual(answer["ErrCode"], 0, answer)
        answer = self.rpc("WechatSendMessage", {"AccountName": "测试号", "MessageType": 1, "JsonContent":
                          '{"touser":"o0000001","template_id":"tpl-1","data":{"first":{"value":"到了"}}}'})
        self.assertEqual(answer["ErrCode"], 0, answer)
        answer = self.rpc("WechatSendMessage", {"AccountName": "测试号", "MessageType": 1, "JsonContent":
                          '{"touser":"nobody","template_id":"tpl-1","data":{}}'})
        self.assertEqual(answer, {"ErrCode": 40003, "ErrMsg": "Errcode:40003,invalid openid"})
        with self.fake.lock:
            self.assertEqual([kind for kind, _ in self.fake.account.sent][-2:], ["custom", "template"])
            current = self.fake.tokens["wx-test-app"]
        # The renewal is stored in the account's row.
        deadline = time.monotonic() + 10
        while self.query("SELECT access_token FROM wechat_account WHERE account_id=1")[0]["access_token"] != current:
            self.assertLess(time.monotonic(), deadline, "the renewed token was not stored")
            time.sleep(0.05)
        # Neither the secret nor a token reached the log.
        output = self.server.output()
        self.assertIn("耗时 ", output)
        for secret in [APPS["wx-test-app"], current, "STALE-TOKEN"]:
            self.assertNotIn(secret, output)


class SQLite(WechatCase, unittest.TestCase):
    DEF = "LITE"
    SCHEMA_FILE = "wechat-sqlite.sql"


class PostgreSQL(WechatCase, unittest.TestCase):
    DEF = "PGDB"
    SCHEMA_FILE = "wechat-postgresql.sql"


class MariaDB(WechatCase, unittest.TestCase):
    DEF = "MYDB"
    SCHEMA_FILE = "wechat-mariadb.sql"


class Registration(unittest.TestCase):
    def test_the_console_offers_the_functions_only_when_enabled(self):
        with Nimbo() as server:
            server.wait_started()
            _, error, _ = server.call("GetWechatTags", {"AccountName": "测试号"})
            self.assertIsNotNone(error)
            self.assertIn("GetWechatTags", error)

    def test_a_call_without_a_session_answers_false_when_sessions_are_checked(self):
        with Nimbo(settings={"general": {"check_session": "1"}, "wechat": {"enabled": "1"}}) as server:
            server.wait_started()
            for method in ("GetWechatTags", "GetWechatUsers", "WechatSendMessage", "GetUserList"):
                result, error, _ = server.call(method, {"AccountName": "测试号", "Token": "NO-SUCH-SESSION"})
                self.assertEqual((result, error), (False, None), method)


if __name__ == "__main__":
    unittest.main(verbosity=2)
