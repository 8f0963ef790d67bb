"""Test certificates made with the openssl command: a root CA, an intermediate CA, a server
certificate for 127.0.0.1/localhost signed by the intermediate, an expired one, an encrypted key
and a PKCS#12 file."""
import os
import subprocess

_CA_CONF = """[ca]
default_ca = test_ca
[test_ca]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
[server]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1,DNS:localhost
extendedKeyUsage = serverAuth
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
"""


def _openssl(*args, cwd):
    run = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), run.stderr))


class Certificates:
    """Files in folder: root.pem, inter.pem, server.pem (leaf only), server.key, fullchain.pem,
    server-enc.key (passphrase "key-pass"), server.p12 (password "pfx-pass", leaf, key and
    intermediate), expired.pem/expired.key, other.key (matches nothing)."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "ca.conf"), "w") as f:
            f.write(_CA_CONF.format(dir=folder))
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("1000\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "30",
                 "-subj", "/CN=Nimbo Test Root", cwd=folder)
        _openssl("req", *ec, "-keyout", "inter.key", "-out", "inter.csr", "-subj", "/CN=Nimbo Test Intermediate",
                 cwd=folder)
        self._sign("inter.csr", "inter.pem", "root", "intermediate", ["-days", "30"])
        for name in ("server", "expired"):
            _openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", cwd=folder)
        self._sign("server.csr", "server.pem", "inter", "server", ["-days", "30"])
        self._sign("expired.csr", "expired.pem", "inter", "server",
                   ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"])
        _openssl("genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", "other.key",
                 cwd=folder)
        _openssl("pkey", "-in", "server.key", "-aes256", "-passout", "pass:key-pass", "-out", "server-enc.key",
                 cwd=folder)
        _openssl("pkcs12", "-export", "-in", "server.pem", "-inkey", "server.key", "-certfile", "inter.pem",
                 "-passout", "pass:pfx-pass", "-out", "server.p12", cwd=folder)
        with open(self.path("fullchain.pem"), "w") as out:
            for name in ("server.pem", "inter.pem"):
                with open(self.path(name)) as f:
                    out.write(f.read())

    def _sign(self, csr, out, issuer, extensions, dates):
        _openssl("ca", "-batch", "-config", "ca.conf", "-in", csr, "-out", out, "-cert", issuer + ".pem",
                 "-keyfile", issuer + ".key", "-extensions", extensions, "-notext", *dates, cwd=self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)
