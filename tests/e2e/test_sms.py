"""SMS verification against a real NimboConsole and the fake of both providers of sms_fake.py
(signatures checked as the providers check them; answers success, a refusal, a body that is not
JSON, 100 MiB, or nothing at all). The five entries:
/rest/smscode/request + /rest/smscode/verify, /rest/v2/verify/sms, SendSMS, VerifySMS, and the code
that a login over the failure limit demands."""
import itertools
import json
import os
import shutil
import pathlib
import sqlite3
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from dbcalls import CallError, JsonRpc
from nimbo import Nimbo
from sms_fake import KEY_SECRET, FakeProvider

SCHEMA = pathlib.Path(__file__).resolve().parent.parent.parent / "docs" / "schema"
KEY_ID = "testid"
MD5_SECRET = "5ebe2294ecd0e0f08eab7690d2a6ee69"  # md5("secret")
NUMBERS = itertools.count(1)


def number():
    """A fresh mobile number (each send limit starts clean)."""
    return "1380013%04d" % next(NUMBERS)


class Sms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProvider()
        cls.folder = tempfile.mkdtemp(prefix="nimbo-sms-e2e-")
        cls.users_db = os.path.join(cls.folder, "users.db")
        cls.survey_db = os.path.join(cls.folder, "survey.db")
        db = sqlite3.connect(cls.users_db)
        db.executescript((SCHEMA / "sqlite.sql").read_text(encoding="utf-8"))
        cls.mobile = number()
        db.execute("INSERT INTO Users (UserID, UserName, Password, MobileNumber) VALUES ('u1', 'mia', ?, ?)",
                   (MD5_SECRET, cls.mobile))
        db.commit()
        db.close()
        db = sqlite3.connect(cls.survey_db)
        db.execute("CREATE TABLE SurveyPerson (surveyPersonID INTEGER PRIMARY KEY, password TEXT)")
        db.commit()
        db.close()
        cls.server = Nimbo(settings={
            "login": {"free_tries": "1000", "lock_tries": "0"},  # failed logins are the subject here, not the throttle
            "aliyun_sms": {"access_key_id": KEY_ID, "access_key_secret": KEY_SECRET,
                           "free_sign_name": "测试签名", "template_code": "SMS_0001"},
            "sms": {"aliyun_endpoint": cls.fake.url, "alidayu_endpoint": cls.fake.url, "timeout": "2",
                    "connect_timeout": "2", "peer_hourly_max": "1000",
                    "survey_password_sql": "UPDATE SurveyPerson SET [password]=? WHERE surveyPersonID=?"},
            "definition": {"USERS": "DriverID=SQLite;Database=" + cls.users_db,
                           "qmz-Survey": "DriverID=SQLite;Database=" + cls.survey_db}}).__enter__()
        cls.server.wait_started()
        cls.rpc = JsonRpc(cls.server.url())

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.fake.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.fake.mode = "ok"

    def rest(self, path, **query):
        url = self.server.url(path) + ("?" + urllib.parse.urlencode(query) if query else "")
        with urllib.request.urlopen(url, timeout=30) as response:
            self.assertEqual(response.status, 200)
            return json.loads(response.read().decode("utf-8"))

    def post(self, path, **form):
        request = urllib.request.Request(self.server.url(path), data=urllib.parse.urlencode(form).encode())
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read().decode("utf-8"))

    def survey_password(self, person):
        db = sqlite3.connect(self.survey_db)
        try:
            row = db.execute("SELECT password FROM SurveyPerson WHERE surveyPersonID=?", (person,)).fetchone()
            return row and row[0]
        finally:
            db.close()

    def add_person(self, person, password):
        db = sqlite3.connect(self.survey_db)
        db.execute("INSERT INTO SurveyPerson VALUES (?, ?)", (int(person), password))
        db.commit()
        db.close()

    # ---- /rest/smscode/request and /rest/smscode/verify --------------------------------------

    def test_request_then_verify_sets_only_the_password_of_the_number_the_code_went_to(self):
        phone, other = number(), number()
        self.add_person(phone, "old")
        self.add_person(other, "theirs")
        answer = self.rest("/rest/smscode/request", phone=phone)
        self.assertEqual(answer["status"], 0, answer)
        token = answer["token"]
        self.assertRegex(token, r"^[0-9A-F]{32}$")
        code = self.fake.code_for(phone)
        self.assertRegex(code, r"^[1-8]\d{5}$")
        self.assertEqual(self.fake.sent[-1][0], "aliyun")
        self.assertEqual(self.fake.sent[-1][3], "测试签名")
        wrong = "100000" if code != "100000" else "100001"
        self.assertEqual(self.rest("/rest/smscode/verify", token=token, code=wrong),
                         {"status": 66, "message": "短信验证码错误！"})
        self.assertEqual(self.rest("/rest/smscode/verify", token=token, code=code)["status"], 0)
        # Another person's number with the code of this one: refused, nothing changes.
        refused = self.rest("/rest/smscode/verify", token=token, code=code, phone=other, password="hijack")
        self.assertEqual(refused["status"], 14, refused)
        self.assertEqual(self.survey_password(other), "theirs")
        # The number the code went to: the password changes (the token may come in lower case).
        self.assertEqual(self.rest("/rest/smscode/verify", token=token.lower(), code=code, phone=phone,
                                   password="n3w'; DROP TABLE SurveyPerson; --"), {"status": 0, "message": "ok"})
        self.assertEqual(self.survey_password(phone), "n3w'; DROP TABLE SurveyPerson; --")
        # The password also travels in a POST form.
        body = urllib.parse.urlencode({"token": token, "code": code, "phone": phone, "password": "posted"}).encode()
        with urllib.request.urlopen(urllib.request.Request(self.server.url("/rest/smscode/verify"), data=body),
                                    timeout=30) as response:
            self.assertEqual(json.loads(response.read())["status"], 0)
        self.assertEqual(self.survey_password(phone), "posted")

    def test_five_wrong_codes_close_the_session(self):
        phone = number()
        token = self.rest("/rest/smscode/request", phone=phone)["token"]
        code = self.fake.code_for(phone)
        wrong = "100000" if code != "100000" else "100001"
        for _ in range(5):
            self.assertEqual(self.rest("/rest/smscode/verify", token=token, code=wrong)["status"], 66)
        answer = self.rest("/rest/smscode/verify", token=token, code=code)
        self.assertEqual(answer["status"], 2, answer)

    def test_request_and_verify_bad_input(self):
        for phone, status in [("", 1), ("1" * 10240, 21), ("abcdefghijk", 21), ("+8613800138000", 21),
                              ("19900000000x", 21), ("12000000000", 21)]:
            self.assertEqual(self.post("/rest/smscode/request", phone=phone)["status"], status, phone[:20])
        self.assertEqual(self.rest("/rest/smscode/verify", code="123456")["status"], 2)
        self.assertEqual(self.rest("/rest/smscode/verify", token="F" * 32, code="123456")["status"], 2)
        # A login token is no code token.
        token = self.rest("/rest/smscode/request", phone=number())["token"]
        self.assertEqual(self.rest("/rest/smscode/verify", token=token)["status"], 1)
        self.assertEqual(self.rest("/rest/db/list", token=token)["status"], 2)

    def test_sends_per_number_are_limited(self):
        phone = number()
        self.assertEqual(self.rest("/rest/smscode/request", phone=phone)["status"], 0)
        answer = self.rest("/rest/smscode/request", phone=phone)
        self.assertEqual(answer["status"], 10)
        self.assertRegex(answer["message"], r"^短信发送过于频繁，请 \d+ 秒后再试$")
        self.assertEqual(self.rest("/rest/v2/verify/sms", num=phone)["status"], 10)

    # ---- /rest/v2/verify/sms -----------------------------------------------------------------

    def test_v2_verify_sends_then_checks(self):
        self.assertEqual(self.rest("/rest/v2/verify/sms"), {"status": 1, "message": "请求参数有误."})
        phone = number()
        answer = self.rest("/rest/v2/verify/sms", num=phone)
        self.assertEqual(answer["status"], 0, answer)
        code = self.fake.code_for(phone)
        self.assertEqual(self.rest("/rest/v2/verify/sms", code=code), {"status": 1, "message": "请求参数有误."})
        self.assertEqual(self.rest("/rest/v2/verify/sms", code=code, token=answer["token"]),
                         {"status": 0, "message": "ok"})
        self.assertEqual(self.rest("/rest/v2/verify/sms", code="1" + code, token=answer["token"])["status"], 6)
        self.assertEqual(self.rest("/rest/v2/verify/sms", code=code, token="0" * 32)["status"], 2)
        for num in ("1" * 10240, "138 0013 8000", "１３８００１３８０００"):
            self.assertEqual(self.post("/rest/v2/verify/sms", num=num)["status"], 21, num[:20])
        # "+86" and the number: plausible, sent as given.
        self.assertEqual(self.rest("/rest/v2/verify/sms", num="+86" + number())["status"], 0)

    def test_provider_failures_answer_status_10(self):
        cases = [("refuse", "非法手机号"), ("nonjson", "短信服务应答不是 JSON 对象（HTTP 502"),
                 ("huge", "短信服务应答超过 1048576 字节"), ("stall", "短信服务无应答（超时 2 秒）")]
        for mode, message in cases:
            with self.subTest(mode):
                self.fake.mode = mode
                started = time.monotonic()
                answer = self.rest("/rest/smscode/request", phone=number())
                self.assertLess(time.monotonic() - started, 15, "no request waits beyond the timeout")
                self.assertEqual(answer["status"], 10, answer)
                self.assertTrue(answer["message"].startswith(message), answer)
                self.assertNotIn("token", answer)

    def test_a_stalled_provider_holds_each_request_only_for_its_own_timeout(self):
        # Sends run side by side: four requests to a provider that never answers all end after
        # about one timeout (2 s), not one after the other.
        self.fake.mode = "stall"
        answers = []
        started = time.monotonic()
        threads = [threading.Thread(target=lambda: answers.append(self.rest("/rest/smscode/request", phone=number())))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertLess(time.monotonic() - started, 7)
        self.assertEqual([a["status"] for a in answers], [10] * 4)

    # ---- SendSMS and VerifySMS -----------------------------------------------------------------

    def test_send_sms_function(self):
        phone = number()
        # No Provider: the Alidayu path; the key comes from the settings when the call has none.
        self.assertIs(self.rpc("SendSMS", {"SignName": "签名", "TemplateCode": "SMS_2",
                                           "TemplateParam": '{"name":"张三"}', "PhoneNumbers": phone}), True)
        self.assertEqual(self.fake.sent[-1], ("dayu", phone, '{"name":"张三"}', "签名"))
        self.assertIs(self.rpc("SendSMS", {"Provider": 1, "SignName": "签名", "TemplateCode": "SMS_2",
                                           "TemplateParam": "", "PhoneNumbers": phone + "," + number()}), True)
        self.assertEqual(self.fake.sent[-1][0], "aliyun")
        self.fake.mode = "refuse"
        with self.assertRaisesRegex(CallError, "号码格式错误"):
            self.rpc("SendSMS", {"TemplateCode": "SMS_2", "PhoneNumbers": phone})
        self.fake.mode = "ok"
        bad = self.fake.bad_signatures
        with self.assertRaisesRegex(CallError, "Invalid signature"):
            self.rpc("SendSMS", {"AccessKeyId": "x", "AccessKeySecret": "wrong", "PhoneNumbers": phone})
        self.assertEqual(self.fake.bad_signatures, bad + 1)
        for phones in ("", "1" * 10240, "abc", "138,,139"):
            with self.assertRaisesRegex(CallError, "手机号码有误"):
                self.rpc("SendSMS", {"PhoneNumbers": phones})

    def test_verify_sms_function(self):
        phone = number()
        keys = {"AccessKeyId": KEY_ID, "AccessKeySecret": KEY_SECRET, "SignName": "签名", "TemplateCode": "SMS_3",
                "Provider": 1}
        sent = self.rpc("VerifySMS", {**keys, "TemplateParamField": "number", "PhoneNumber": phone})
        self.assertEqual((sent["StatusCode"], sent["ResultMessage"]), (0, "ok"), sent)
        self.assertEqual(json.loads(self.fake.sent[-1][2]).keys(), {"number"})
        code = self.fake.code_for(phone)
        token = sent["SMSToken"]
        check = lambda **p: self.rpc("VerifySMS", p)  # noqa: E731
        self.assertEqual(check(ValidateCode=code, SMSToken=token), {"StatusCode": 0, "ResultMessage": "ok"})
        self.assertEqual(check(ValidateCode="1" + code, SMSToken=token), {"StatusCode": 6, "ResultMessage": "验证码错误"})
        self.assertEqual(check(ValidateCode=code, SMSToken="0" * 32), {"StatusCode": 2, "ResultMessage": "授权已过期"})
        self.assertEqual(check(ValidateCode=code), {"StatusCode": 1, "ResultMessage": "请求参数有误."})
        # No fallback to the settings' key for VerifySMS; an empty template field is refused.
        self.assertEqual(self.rpc("VerifySMS", {"TemplateParamField": "code", "PhoneNumber": number()})["StatusCode"], 10)
        self.assertEqual(self.rpc("VerifySMS", {**keys, "TemplateParamField": "", "PhoneNumber": number()})["StatusCode"], 1)
        self.assertEqual(self.rpc("VerifySMS", {**keys, "TemplateParamField": "c", "PhoneNumber": "1" * 10240})["StatusCode"], 21)

    # ---- the login code ------------------------------------------------------------------------

    def test_six_failed_logins_send_the_code_to_the_users_mobile(self):
        login = lambda password, **more: self.rest("/rest/user/login", db_name="USERS", user_name="mia",  # noqa: E731
                                                   password=password, **more)
        for _ in range(6):
            self.assertEqual(login("wrong")["status"], 3)
        before = len(self.fake.sent)
        self.assertEqual(login(MD5_SECRET)["status"], 9)
        self.assertEqual(len(self.fake.sent), before + 1)
        code = self.fake.code_for(self.mobile)
        self.assertEqual(login(MD5_SECRET, verify_code="1" + code)["status"], 6)
        answer = login(MD5_SECRET, verify_code=code)
        self.assertEqual(answer["status"], 0, answer)

    # ---- what the logs never hold --------------------------------------------------------------

    def test_zz_no_code_secret_or_signature_in_the_logs(self):
        codes = {next(iter(json.loads(param).values())) for _, _, param, _ in self.fake.sent
                 if param.startswith("{") and len(json.loads(param)) == 1}
        self.assertTrue(codes)
        texts = [self.server.output()]
        for path in pathlib.Path(self.server.folder).rglob("*.log"):
            texts.append(path.read_text(encoding="utf-8", errors="replace"))
        logs = "\n".join(texts)
        self.assertIn("smscode", logs)  # the requests were logged
        self.assertNotIn(KEY_SECRET, logs)
        self.assertNotIn("Signature=", logs)
        for code in codes:
            self.assertNotRegex(logs, r"(?<![0-9A-Za-z])%s(?![0-9A-Za-z])" % code)


class SmsPeerLimit(unittest.TestCase):
    def test_sends_per_address_are_limited(self):
        fake = FakeProvider()
        try:
            with Nimbo(settings={"aliyun_sms": {"access_key_id": KEY_ID, "access_key_secret": KEY_SECRET},
                                 "sms": {"aliyun_endpoint": fake.url, "peer_hourly_max": "3"}}) as server:
                server.wait_started()
                statuses = []
                for _ in range(4):
                    url = server.url("/rest/smscode/request") + "?phone=" + number()
                    with urllib.request.urlopen(url, timeout=30) as response:
                        statuses.append(json.loads(response.read())["status"])
                self.assertEqual(statuses, [0, 0, 0, 10])
                self.assertEqual(len(fake.sent), 3)
        finally:
            fake.close()


if __name__ == "__main__":
    unittest.main()
