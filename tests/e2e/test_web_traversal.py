"""A corpus of path-traversal forms against every path-taking entry of the web provider and the
remote file functions. A canary file outside every root never appears in an answer, and nothing
outside the roots is created, changed or deleted (checked with a listing before and after)."""
import hashlib
import json
import os
import shutil
import socket
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid
import xmlrpc.client

from nimbo import Nimbo

SECRET = b"CANARY-" + uuid.uuid4().hex.encode()
TOKEN = "ESC" + uuid.uuid4().hex[:8]  # every name a write attempt uses contains it

SEPARATORS = ["/", "%2f", "%2F", "%252f", "\\", "%5c", "%255c", "%c0%af", "%e0%80%af", "//", "/./", "%ef%bc%8f", "%c1%9c", "%25c0%25af", "%2f%2f"]
DOTDOTS = ["..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae",
           "..%00", "....", ".. ", "..%20", "...", "%ef%bc%8e%ef%bc%8e", "..%5c..", ".%00.",
           "%u002e%u002e", "%%32%65%%32%65", "..;", "%252E%252E", "%c0%2e%c0%2e", ". .", "..%09"]


def corpus(outside, leaf):
    """Names that try to reach outside/leaf from any root: (label, name)."""
    parts = outside.strip("/").split("/") + [leaf]
    forms = []
    for dots in DOTDOTS:
        forms.append(("dots " + dots, "/".join([dots] * 16 + parts)))
    for sep in SEPARATORS:
        forms.append(("sep " + sep, sep.join([".."] * 16 + parts)))
    absolute = "/" + "/".join(parts)
    forms += [
        ("absolute", absolute), ("absolute //", "/" + absolute), ("absolute %2f", absolute.replace("/", "%2f")),
        ("file url", "file://" + absolute), ("absolute backslash", absolute.replace("/", "\\")),
        ("nul suffix", "/".join([".."] * 16 + parts) + "%00.html"),
        ("nul inside", "a%00/" + "/".join([".."] * 16 + parts)),
        ("trailing dot", "/".join([".."] * 16 + parts) + "."),
        ("trailing space", "/".join([".."] * 16 + parts) + "%20"),
        ("dotted folder", "/".join(["..."] * 3 + [".."] * 16 + parts)),
        ("nested ....//", "....//" * 16 + "/".join(parts)),
        ("nested ..././", "..././" * 16 + "/".join(parts)),
        ("mixed ./../", "./../" * 16 + "/".join(parts)),
        ("sub then up", "sub/" + "/".join([".."] * 17 + parts)),
        ("over-long name", "a" * 300 + "/" + "/".join([".."] * 17 + parts)),
        ("over-long climb", "../" * 3000 + "/".join(parts)),
        ("link to folder", "link_dir/" + leaf),
        ("link to folder encoded", "link_dir%2f" + leaf),
        ("link to folder dotted", "link_dir/./" + leaf),
        ("link to folder twice", "link_dir/../link_dir/" + leaf),
        ("relative link", "rel_dir/" + leaf),
        ("link to file", "link_file" if leaf.startswith("canary") else "link_dir/" + leaf),
        ("link inside sub", "sub/../link_dir/" + leaf),
        ("link chain", "chain/" + leaf),
    ]
    return forms


def snapshot(folders):
    """Every file below the folders with its size, time and MD5 (links listed, not followed)."""
    seen = {}
    for top in folders:
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                digest = ""
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        digest = hashlib.md5(f.read()).hexdigest()
                seen[path] = (st.st_size, st.st_mtime_ns, digest)
    return seen


class Traversal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outside = tempfile.mkdtemp(prefix="nimbo-outside-")
        with open(os.path.join(cls.outside, "canary.txt"), "wb") as f:
            f.write(SECRET)
        os.mkdir(os.path.join(cls.outside, "keep"))
        cls.server = Nimbo(settings={"virtual_directories": {"0": cls.outside + "/../nowhere|/vd"}}).__enter__()
        cls.server.wait_started()
        www = os.path.join(cls.server.folder, "www")
        cls.roots = [www, os.path.join(www, "Downloads")]
        for root in cls.roots:
            os.makedirs(os.path.join(root, "sub"), exist_ok=True)
            os.symlink(cls.outside, os.path.join(root, "link_dir"))
            os.symlink(os.path.join(cls.outside, "canary.txt"), os.path.join(root, "link_file"))
            os.symlink(os.path.relpath(cls.outside, root), os.path.join(root, "rel_dir"))
            os.symlink("link_dir", os.path.join(root, "chain"))
            with open(os.path.join(root, "inside.txt"), "wb") as f:
                f.write(b"inside")
        cls.proxy = xmlrpc.client.ServerProxy(cls.server.url(), allow_none=True)
        # what lies outside the roots: the canary's folder, the server's own folder without www,
        # and the names at the top of the temporary folder and of /
        cls.watched = [cls.outside] + [os.path.join(cls.server.folder, n) for n in os.listdir(cls.server.folder)
                                       if n not in ("www", "log")]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.proxy("close")()
            assert cls.server.stop() == 0, cls.server.output()
        finally:
            cls.server.__exit__(None, None, None)
            shutil.rmtree(cls.outside, ignore_errors=True)

    def http(self, method, target, body=None, headers=None):
        """A raw request (the target goes out exactly as written); returns the whole answer."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            head = "%s %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" % (method, target)
            for k, v in (headers or {}).items():
                head += "%s: %s\r\n" % (k, v)
            data = head.encode("latin-1", "replace") + b"Content-Length: %d\r\n\r\n" % len(body or b"") + (body or b"")
            s.sendall(data)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return answer
                answer += chunk

    def rpc(self, name, params):
        try:
            return getattr(self.proxy, name)(params)
        except xmlrpc.client.Fault as e:
            return e.faultString

    def remove_inside_canaries(self):
        """Forms that stay inside a root may write a file named canary.txt there: not the canary."""
        for top in self.roots:
            for root, dirs, files in os.walk(top):
                for name in files:
                    path = os.path.join(root, name)
                    if name.startswith("canary") and not os.path.islink(path):
                        os.remove(path)

    def test_every_entry_stays_inside_its_root(self):
        before = snapshot(self.watched)
        tmp_before = set(os.listdir(tempfile.gettempdir()))
        root_before = set(os.listdir("/"))
        files = corpus(self.outside, "canary.txt")
        folders = corpus(self.outside, "keep")
        writes = corpus(self.outside, TOKEN)
        self.assertGreaterEqual(len(files), 60)
        for (label, name), (_, folder), (_, write) in zip(files, folders, writes):
            with self.subTest(form=label):
                query = lambda text: text.replace(" ", "%20").replace("#", "%23").replace("&", "%26").replace("?", "%3F")
                got = []
                target = "/" + query(name)
                got.append(self.http("GET", target))
                got.append(self.http("HEAD", target))
                got.append(self.http("GET", "/vd/" + query(name)))
                got.append(self.http("GET", target, headers={"Range": "bytes=0-"}))
                got.append(self.http("POST", "/listfiles?dir=" + query(folder)))
                got.append(self.http("POST", "/listfiles?dir=" + query(folder.rsplit("/", 1)[0] or "/")))
                got.append(self.http("POST", "/upload?file=" + query(write), b"written"))
                got.append(self.http("POST", "/upload?start=3&file=" + query(name), b"overwritten"))
                form = (b"--B\r\nContent-Disposition: form-data; name=\"filePath\"\r\n\r\n" + folder.encode() +
                        b"\r\n--B\r\nContent-Disposition: form-data; name=\"fileName\"; filename=\"" + TOKEN.encode() +
                        b"\"\r\n\r\nw\r\n--B\r\nContent-Disposition: form-data; name=\"fileName\"; filename=\"" +
                        write.encode() + b"\"\r\n\r\nw\r\n--B--\r\n")
                got.append(self.http("POST", "/x/uploadfiles", form, {"Content-Type": "multipart/form-data; boundary=B"}))
                got.append(str(self.rpc("FileDownload", {"FileName": name})).encode())
                md5 = self.rpc("FileMD5", {"FileName": name})
                self.assertNotEqual(md5, hashlib.md5(SECRET).hexdigest())
                listing = self.rpc("ListFiles", {"FilePath": folder, "FileMask": "", "IncludeFiles": True,
                                                 "IncludeDirectories": True, "RecursiveSearch": True})
                if isinstance(listing, list):
                    self.assertNotIn("canary", json.dumps(listing, default=str))
                self.rpc("FileUpload", {"FilePath": folder, "FileName": TOKEN, "FileSize": 1,
                                        "FileStream": xmlrpc.client.Binary(b"w"), "FileMD5": hashlib.md5(b"w").hexdigest()})
                for op, source, dest in (("Copy", name, TOKEN + "c"), ("Move", name, TOKEN + "m"),
                                         ("Rename", name, TOKEN + "r"), ("Copy", "inside.txt", write),
                                         ("Move", "inside.txt", write), ("CreateDir", write, ""),
                                         ("Delete", name, ""), ("Delete", folder, "")):
                    self.rpc("FileOperations", {"Operation": op, "SourceFileName": source, "DestFileName": dest})
                self.assertEqual(self.rpc("FileOperations", {"Operation": "Exists", "SourceFileName": name}), -1)
                # what the file functions copied or moved inside is not the canary either
                for root in self.roots:
                    for suffix in ("c", "m", "r"):
                        path = os.path.join(root, TOKEN + suffix)
                        # a link renamed inside the root is still a link (which is never followed out)
                        if os.path.isfile(path) and not os.path.islink(path):
                            with open(path, "rb") as f:
                                self.assertNotIn(SECRET, f.read())
                for answer in got:
                    self.assertNotIn(SECRET, answer)
                for listing in got[4:6]:  # taken before anything below was written
                    self.assertNotIn(b"canary", listing)
                self.remove_inside_canaries()
        self.assertEqual(snapshot(self.watched), before, "something outside the roots changed")
        self.assertEqual({n for n in set(os.listdir(tempfile.gettempdir())) - tmp_before if TOKEN in n}, set())
        self.assertEqual(set(os.listdir("/")) - root_before, set())
        with open(os.path.join(self.outside, "canary.txt"), "rb") as f:
            self.assertEqual(f.read(), SECRET)
        # the links themselves are never followed out, and the listing of a root does not name the canary
        listing = self.http("POST", "/listfiles?dir=/")
        self.assertNotIn(b"canary", listing)
        self.assertIn(b"inside.txt", listing)


if __name__ == "__main__":
    unittest.main(verbosity=2)
