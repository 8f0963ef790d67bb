"""The seven remote file functions through Python's xmlrpc.client: upload with MD5, download,
listing masks, MD5, the caller's folder, the file operations and the size limit."""
import hashlib
import os
import unittest
import xmlrpc.client

from nimbo import Nimbo


def md5(data):
    return hashlib.md5(data).hexdigest()


class FileFunctions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Nimbo(settings={"file_transfer": {"upload_file_size_max": "1"}}).__enter__()
        cls.server.wait_started()
        cls.proxy = xmlrpc.client.ServerProxy(cls.server.url(), allow_none=True)
        cls.folder = os.path.join(cls.server.folder, "www", "Downloads")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.proxy("close")()
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)

    def upload(self, name, data, path="", digest=None, size=None):
        return self.proxy.FileUpload({"FilePath": path, "FileName": name, "FileSize": len(data) if size is None else size,
                                      "FileStream": xmlrpc.client.Binary(data),
                                      "FileMD5": md5(data) if digest is None else digest})

    def fault(self, call, *args):
        with self.assertRaises(xmlrpc.client.Fault) as caught:
            call(*args)
        return caught.exception.faultString

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def test_root_path_is_the_upload_folder(self):
        self.assertEqual(self.proxy.GetUploadRootPath({}), self.folder + "/")
        self.assertIsNone(self.proxy.GetFileInfo({}))

    def test_upload_then_download_with_md5_and_the_name_rules(self):
        data = os.urandom(5000)
        self.assertIsNone(self.upload("a/b.txt", data, path="up%2Fsub"))  # the folder part of FileName is dropped
        self.assertEqual(self.read("up/sub/b.txt"), data)
        answer = self.proxy.FileDownload({"FileName": "up/sub/b.txt"})
        self.assertEqual((answer["FileMD5"], answer["FileStream"].data), (md5(data), data))
        self.assertEqual(self.proxy.FileMD5({"FileName": "up%2Fsub%2Fb.txt"}), md5(data))
        self.assertEqual(self.fault(self.proxy.FileDownload, {"FileName": "up/none.txt"}), "服务器无此文件：none.txt")
        self.assertEqual(self.fault(self.proxy.FileMD5, {"FileName": "up/none.txt"}), "服务器无此文件：none.txt")
        self.server.wait_for("FileDownload %s/up/sub/b.txt" % self.folder)

    def test_damaged_upload_keeps_the_good_copy(self):
        good = b"good copy"
        self.upload("keep.txt", good)
        for digest in (md5(b"other").upper(), md5(good).upper(), ""):
            with self.subTest(digest=digest):
                self.assertEqual(self.fault(self.upload, "keep.txt", b"damaged", "", digest), "文件已损坏，请重新上传")
                self.assertEqual(self.read("keep.txt"), good)
        self.fault(self.upload, "fresh.txt", b"x", "", "0" * 32)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "fresh.txt")))
        self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".part")], [], "no temporary files left")

    def test_size_limit_in_bytes(self):
        self.assertIsNone(self.upload("limit.bin", b"\0" * 1048576))
        message = self.fault(self.upload, "limit2.bin", b"\0" * 1048577)
        self.assertEqual(message, "文件太大了，不支持上传 1048576 字节的文件")
        # a declared size that understates the bytes sent is held to the limit too
        self.assertEqual(self.fault(self.upload, "limit3.bin", b"\0" * 1048577, "", None, 10), message)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "limit2.bin")))

    def test_list_files_masks(self):
        for name in ("a.txt", "b.log", "c.bin", "sub/d.txt"):
            self.upload(os.path.basename(name), b"x", path="list/" + os.path.dirname(name))
        cases = [  # mask, files, folders, recursive, expected full names
            ("*.txt;*.log", True, True, False, ["list/a.txt", "list/b.log"]),
            ("", True, True, False, ["list/a.txt", "list/b.log", "list/c.bin", "list/sub"]),
            ("", True, True, True, ["list/a.txt", "list/b.log", "list/c.bin", "list/sub", "list/sub/d.txt"]),
            ("*.txt", True, False, True, ["list/a.txt", "list/sub/d.txt"]),
            ("", True, False, False, []),
            ("", False, True, False, []),
            ("s*", False, True, False, []),
            ("*", False, False, True, []),
        ]
        for mask, files, folders, recursive, expected in cases:
            with self.subTest(mask=mask, files=files, folders=folders, recursive=recursive):
                entries = self.proxy.ListFiles({"FilePath": "list", "FileMask": mask, "IncludeFiles": files,
                                                "IncludeDirectories": folders, "RecursiveSearch": recursive})
                self.assertEqual(sorted(e["FullName"] for e in entries), expected)
        entries = self.proxy.ListFiles({"FilePath": "list", "FileMask": "", "IncludeFiles": True,
                                        "IncludeDirectories": True, "RecursiveSearch": False})
        sub = next(e for e in entries if e["Name"] == "sub")
        self.assertEqual((sub["Size"], sub["IsDirectory"]), (-1, True))
        a = next(e for e in entries if e["Name"] == "a.txt")
        self.assertEqual((a["Size"], a["IsDirectory"]), (1, False))
        self.assertIsInstance(a["LastWriteTime"], xmlrpc.client.DateTime)
        self.assertEqual(self.fault(self.proxy.ListFiles, {"FilePath": "nope", "FileMask": "", "IncludeFiles": True}),
                         "The specified path was not found %s/nope" % self.folder)

    def op(self, operation, source, dest=""):
        return self.proxy.FileOperations({"Operation": operation, "SourceFileName": source, "DestFileName": dest})

    def test_file_operations(self):
        self.upload("src.txt", b"source", path="ops")
        self.assertEqual(self.op("Exists", "ops/none.txt"), -1)
        self.assertIsNone(self.op("Exists", "ops/src.txt"))
        self.assertEqual(self.op("Exists", "ops"), -1, "a folder is not a file")
        self.assertIsNone(self.op("Copy", "ops/src.txt", "ops/copy.txt"))
        self.assertIn("File exists", self.fault(self.op, "Copy", "ops/src.txt", "ops/copy.txt"))
        self.assertIsNone(self.op("Move", "ops/copy.txt", "ops/moved.txt"))
        self.assertIsNone(self.op("Rename", "ops/moved.txt", "ops/renamed.txt"))
        self.assertIsNone(self.op("Rename", "ops/none.txt", "ops/x.txt"), "a failed rename is not reported")
        self.assertIsNone(self.op("lowercase-or-unknown", "ops/src.txt"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.folder, "ops"))), ["renamed.txt", "src.txt"])
        self.assertIsNone(self.op("CreateDir", "ops/new/deeper"))
        self.upload("inner.txt", b"i", path="ops/new/deeper")
        self.assertIsNone(self.op("Delete", "ops/new"))  # a folder goes with its content
        self.assertFalse(os.path.exists(os.path.join(self.folder, "ops", "new")))
        self.assertIsNone(self.op("Delete", "ops/renamed.txt"))
        self.assertIn("No such file", self.fault(self.op, "Delete", "ops/none"))
        self.server.wait_for("FileOperations.Copy Source=%s/ops/src.txt,Dest=%s/ops/copy.txt" % (self.folder, self.folder))
        self.server.wait_for("FileOperations.Delete %s/ops/new" % self.folder)

    def test_delete_never_removes_the_callers_folder(self):
        self.upload("stays.txt", b"s")
        for source in ("", "/", ".", "ops/..", "%2F"):
            with self.subTest(source=source):
                self.assertIn("不能删除用户目录", self.fault(self.op, "Delete", source))
                self.assertEqual(self.read("stays.txt"), b"s")


class FileFunctionsWithSessions(unittest.TestCase):
    def test_every_function_but_the_root_path_answers_false_without_a_session(self):
        with Nimbo(settings={"general": {"check_session": "1"}}) as server:
            server.wait_started()
            proxy = xmlrpc.client.ServerProxy(server.url(), allow_none=True)
            for name in ("FileUpload", "FileDownload", "ListFiles", "FileMD5", "FileOperations", "GetFileInfo"):
                with self.subTest(name=name):
                    self.assertIs(getattr(proxy, name)({"Token": "NOPE", "FileName": "x", "Operation": "Delete"}), False)
            self.assertTrue(proxy.GetUploadRootPath({}).endswith("/www/Downloads/"))
            proxy("close")()
            self.assertEqual(server.stop(), 0)


def users_db(folder, rows):
    """An SQLite file with the Users table of docs/schema/ and the given (UserID, UserName, Password) rows;
    returns its connection definition text (name LITE)."""
    import sqlite3
    path = os.path.join(folder, "lite.db")
    db = sqlite3.connect(path)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema", "sqlite.sql"),
              encoding="utf-8") as f:
        db.executescript(f.read())
    db.executemany("INSERT INTO Users (UserID, UserName, Password) VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()
    return "DriverID=SQLite;Name=LITE;Database=%s;Pooled=True" % path


class CallerFolders(unittest.TestCase):
    def folders(self, single):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp(prefix="nimbo-files-")
        try:
            definition = users_db(folder, [("u1", "ann", "pw"), ("u2", "ben", "pw")])
            with Nimbo(settings={"general": {"check_session": "1", "global_connection_def_name": ""},
                                 "definition": {"LITE": definition},
                                 "file_transfer": {"use_single_directory": "1" if single else "0"}}) as server:
                server.wait_started()
                proxy = xmlrpc.client.ServerProxy(server.url(), allow_none=True)
                roots = []
                for user in ("ann", "ben"):
                    token = proxy.Login({"ConnectionDefName": "LITE", "UserName": user, "Password": "pw",
                                         "DeviceID": ""})["token"]
                    proxy.FileUpload({"Token": token, "FilePath": "", "FileName": user + ".txt", "FileSize": 1,
                                      "FileStream": xmlrpc.client.Binary(b"x"), "FileMD5": md5(b"x")})
                    roots.append(proxy.GetUploadRootPath({"Token": token}))
                    names = [e["Name"] for e in proxy.ListFiles({"Token": token, "FilePath": "", "FileMask": "*.txt",
                                                                 "IncludeFiles": True})]
                    roots.append(sorted(names))
                proxy("close")()
                self.assertEqual(server.stop(), 0)
                return server.folder, roots
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_each_user_has_a_folder_of_their_own(self):
        base, (ann_root, ann_files, ben_root, ben_files) = self.folders(single=False)
        downloads = os.path.join(base, "www", "Downloads")
        self.assertEqual((ann_root, ben_root), (downloads + "/LITE/u1/", downloads + "/LITE/u2/"))
        self.assertEqual((ann_files, ben_files), (["ann.txt"], ["ben.txt"]))

    def test_a_user_id_that_names_another_folder_is_refused(self):
        import shutil
        import tempfile
        folder = tempfile.mkdtemp(prefix="nimbo-files-")
        try:
            definition = users_db(folder, [("../../../eve", "eve", "pw"), ("a/b", "mal", "pw")])
            with Nimbo(settings={"general": {"check_session": "1", "global_connection_def_name": ""},
                                 "definition": {"LITE": definition}}) as server:
                server.wait_started()
                proxy = xmlrpc.client.ServerProxy(server.url(), allow_none=True)
                for user in ("eve", "mal"):
                    token = proxy.Login({"ConnectionDefName": "LITE", "UserName": user, "Password": "pw",
                                         "DeviceID": ""})["token"]
                    with self.assertRaises(xmlrpc.client.Fault) as caught:
                        proxy.GetUploadRootPath({"Token": token})
                    self.assertIn("会话的目录名无效", caught.exception.faultString)
                proxy("close")()
                self.assertFalse(os.path.exists(os.path.join(server.folder, "eve")))
                self.assertFalse(os.path.exists(os.path.join(server.folder, "www", "Downloads", "LITE", "a")))
                self.assertEqual(server.stop(), 0)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_single_directory_is_shared(self):
        base, (ann_root, ann_files, ben_root, ben_files) = self.folders(single=True)
        self.assertEqual(ann_root, ben_root)
        self.assertEqual(ben_files, ["ann.txt", "ben.txt"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
