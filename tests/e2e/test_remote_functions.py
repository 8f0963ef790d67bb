"""The remote functions of the data server through real clients: urllib (JSON-RPC), Python's
xmlrpc.client and curl."""
import json
import subprocess
import unittest
import xmlrpc.client

from nimbo import Nimbo


class RemoteFunctions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Nimbo().__enter__()
        cls.server.wait_started()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)

    def test_connect_lists_the_default_definition(self):
        result, error, _ = self.server.call("Connect")
        self.assertIsNone(error)
        self.assertEqual(result["LoginRequired"], False)
        self.assertEqual(result["UploadMaxFileSize"], 32)
        names = [d[0] for d in result["DefNames"]]
        self.assertEqual(names, ["ORVA"])
        self.assertEqual(json.loads(result["DefNames"][0][3])["DriverID"], "SQLite")

    def test_utils_over_json_rpc(self):
        addr, error, _ = self.server.call("Utils", {"FunctionName": "getclientaddr"})
        self.assertIsNone(error)
        self.assertEqual(addr, "127.0.0.1")
        first, _, _ = self.server.call("Utils", {"FunctionName": "GenerateId"})
        second, _, _ = self.server.call("Utils", {"FunctionName": "GenerateId"})
        self.assertGreater(second, first)
        self.assertEqual((first >> 12) & 1023, 9 + 9 * 32, "worker and data centre 9 by default")

    def test_server_info_and_clients(self):
        info, error, _ = self.server.call("GetServerInfo")
        self.assertIsNone(error)
        self.assertTrue(info["FOS"].startswith("Linux "), info["FOS"])
        self.assertGreaterEqual(info["FRunningStatus"]["RequestCount"], 1)
        clients, error, _ = self.server.call("GetClients", {"ClientTypes": "3"})
        self.assertIsNone(error)
        self.assertIn("0", clients)
        self.assertEqual(json.loads(clients["0"])["FIPAddress"], "127.0.0.1")

    def test_functions_of_later_services_answer(self):
        # The SMS functions came last; they answer with their own errors now (tests/e2e/test_sms.py).
        for name, expected in (("SendSMS", "手机号码有误"),):
            result, error, _ = self.server.call(name, {"ConnectionDefName": "ORVA"})
            self.assertEqual(error, expected)

    def test_xmlrpc_client(self):
        with xmlrpc.client.ServerProxy(self.server.url()) as proxy:
            self.check_xmlrpc(proxy)

    def check_xmlrpc(self, proxy):
        self.assertEqual(proxy.Utils({"FunctionName": "GetClientAddr"}), "127.0.0.1")
        self.assertEqual(proxy.SessionExists({"Token": "0123456789ABCDEF0123456789ABCDEF"}), -1)
        check = proxy.CheckLoginRequired({})
        self.assertEqual(check, {"UpLoadFileMaxSize": 32, "LoginRequired": False})
        with self.assertRaises(xmlrpc.client.Fault) as fault:
            proxy.ExecSQL({"ConnectionDefName": "NoSuchDef", "SQL": "select 1"})
        self.assertEqual(fault.exception.faultString, "连接名称“NOSUCHDEF”不存在")

    def test_curl(self):
        body = json.dumps({"jsonrpc": "2.0", "method": "SendMessage", "params": {"Message": "hi"}, "id": 7})
        out = subprocess.run(["curl", "-s", "-m", "10", "-H", "Content-Type: application/json", "--data", body,
                              self.server.url()], capture_output=True, text=True, check=True).stdout
        answer = json.loads(out)
        self.assertEqual(answer["id"], 7)
        self.assertEqual(answer["result"], 0, "no WebSocket client to reach")


class SessionChecking(unittest.TestCase):
    def test_guarded_functions_answer_false_without_a_live_session(self):
        with Nimbo(settings={"general": {"check_session": "1"}}) as server:
            server.wait_started()
            info, error, _ = server.call("GetServerInfo", {"Token": "NOPE"})
            self.assertIsNone(error)
            self.assertIs(info, False)
            result, _, _ = server.call("CheckLoginRequired")
            self.assertIs(result["LoginRequired"], True)
            self.assertEqual(server.stop(), 0)


class BlackList(unittest.TestCase):
    def test_listed_address_is_disconnected_and_logged(self):
        with Nimbo(settings={"blackList": {"0": "127.0.0.1"}}) as server:
            server.wait_started()
            with self.assertRaises(OSError):  # the connection closes before any answer
                server.call("Connect")
            server.wait_for("127.0.0.1 已在IP黑名单中！")
            self.assertNotIn("客户端已连接", server.output())
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
