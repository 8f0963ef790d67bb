"""A build backend of the standard library only, so that `pip install ./clients/python` works
without fetching a build tool: it packs nimbo_client/*.py into a pure-Python wheel."""
import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "nimbo_client"
DIST = "nimbo_client"
VERSION = "0.1.0"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
METADATA = """Metadata-Version: 2.1
Name: nimbo-client
Version: %s
Summary: Client of the Nimbo application server: remote database functions over JSON-RPC or XML-RPC
Requires-Python: >=3.8
""" % VERSION
WHEEL = """Wheel-Version: 1.0
Generator: nimbo_build
Root-Is-Purelib: true
Tag: py3-none-any
"""


def _sources():
    folder = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py"):
            yield "%s/%s" % (NAME, name), os.path.join(folder, name)


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


get_requires_for_build_editable = get_requires_for_build_wheel


def _wheel(wheel_directory, files):
    filename = "%s-%s-py3-none-any.whl" % (DIST, VERSION)
    info = "%s-%s.dist-info" % (DIST, VERSION)
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(arcname, data):
            wheel.writestr(arcname, data)
            records.append("%s,%s,%d" % (arcname, _digest(data), len(data)))

        for arcname, data in files:
            add(arcname, data)
        add(info + "/METADATA", METADATA.encode())
        add(info + "/WHEEL", WHEEL.encode())
        records.append(info + "/RECORD,,")
        wheel.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for arcname, path in _sources():
        with open(path, "rb") as f:
            files.append((arcname, f.read()))
    return _wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """`pip install -e`: a path entry pointing at this folder, so edits take effect at once."""
    return _wheel(wheel_directory, [(NAME + "_editable.pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (DIST, VERSION)
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        for rel in ["pyproject.toml", "_build/nimbo_build.py"] + [a for a, _ in _sources()]:
            tar.add(os.path.join(HERE, rel), arcname=base + "/" + rel)
        data = METADATA.encode()
        entry = tarfile.TarInfo(base + "/PKG-INFO")
        entry.size = len(data)
        tar.addfile(entry, io.BytesIO(data))
    return filename
