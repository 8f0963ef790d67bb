"""Runs the shell and Python examples of every page in docs/ against a fresh server per page.

    docs_examples.py [page.md ...]     default: every page of docs/ and docs/schema/README.md

Each page gets its own NimboConsole (tests/e2e/nimbo.py) in a private folder on a free loopback
port; the examples run in that folder, with docs/, tests/ and clients/ of the checkout linked into
it, and "127.0.0.1:8809" (the documented default) standing for the server's address. What runs:

- a block that starts with "$ " is a transcript: every "$ " line is a command (lines ending in "\\"
  continue it), the lines below it up to the next command are what it prints. The commands of a
  page share one bash, so a variable set by one is seen by the next. Output is compared line by
  line after both sides lose what changes from run to run: date-times, 32-digit hexadecimal ids
  (tokens, sessions), ids of 15 digits or more, the kernel's and curl's version numbers. A line
  "# ..." in a transcript is a comment, not output;
- any other ```sh block runs whole and must end with status 0;
- a ```python block runs with Debian's Python and must end with status 0.

HTML comments steer it (they do not show where the page is read):
- <!-- docs-test: skip REASON --> right before a block leaves that block out, and
  <!-- docs-test: skip-page REASON --> the whole page (the reasons are printed);
- <!-- docs-test: settings ... --> holds INI lines for the page's server (before it starts);
- <!-- docs-test: port N --> stands a free port in for N (a fake service's port) in the settings
  and the examples, and N again in their output;
- <!-- docs-test: file PATH=SOURCE --> copies SOURCE (environment variables expanded) to PATH in the
  server's folder before it starts; the page is skipped when SOURCE names no file;
- <!-- docs-test: needs pg --> / <!-- docs-test: needs mysql --> right before a block runs it only
  when the private PostgreSQL / MariaDB server of scripts/test-services.sh is there. The examples
  find them through the clients' own variables: PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE;
  MYSQL_HOST, MYSQL_TCP_PORT, MYSQL_PWD, with MARIADB_USER and MARIADB_DATABASE for the account.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from nimbo import Nimbo, free_port  # noqa: E402

COMMAND_TIMEOUT = 30
FENCE = re.compile(r"^```\s*([A-Za-z0-9_+-]*)\s*$")
DIRECTIVE = re.compile(r"<!--\s*docs-test:\s*([\w-]+)\s*(.*?)-->", re.S)
VARIABLE = [
    (re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d{1,3})?Z?"), "<TIME>"),
    (re.compile(r"(?<![0-9A-Za-z])[0-9A-Fa-f]{32}(?![0-9A-Za-z])"), "<HEX32>"),
    (re.compile(r"(?<!\d)\d{15,20}(?!\d)"), "<ID>"),
    (re.compile(r"\(Version \d+\.\d+\.\d+\)"), "(Version <V>)"),
    (re.compile(r"curl/[0-9.]+"), "curl/<V>"),
    (re.compile(r"请 \d+ 秒后再试"), "请 <N> 秒后再试"),  # a send limit's wait, counted down
]


def normal(line):
    for pattern, stand_in in VARIABLE:
        line = pattern.sub(stand_in, line)
    return line.rstrip()


class Block:
    def __init__(self, page, line, language, text, skip, needs):
        self.page, self.line, self.language, self.text, self.skip = page, line, language, text, skip
        self.needs = needs

    @property
    def transcript(self):
        return self.text.lstrip().startswith("$ ")

    @property
    def runs(self):
        if self.skip is not None:
            return False
        if self.language in ("sh", "bash", "shell"):
            return True
        if self.language in ("python", "py"):
            return True
        return self.language == "" and self.transcript


def read_page(path):
    """(blocks, settings text) of a page."""
    lines = open(path, encoding="utf-8").read().split("\n")
    text = "\n".join(lines)
    settings, page_skip, files, ports = "", None, {}, []
    for kind, body in DIRECTIVE.findall(text):
        if kind == "settings":
            settings += body.strip() + "\n"
        elif kind == "port":
            ports.append(body.strip())
        elif kind == "file":
            target, _, source = body.strip().partition("=")
            files[target.strip()] = os.path.expandvars(source.strip())
        elif kind == "skip-page":
            page_skip = body.strip() or "skipped"
    blocks, i, pending_skip, pending_needs = [], 0, None, None
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            d = DIRECTIVE.search(lines[i])
            if d and d.group(1) == "skip":  # applies to the next block
                pending_skip = d.group(2).strip() or "skipped"
            if d and d.group(1) == "needs":
                pending_needs = d.group(2).strip()
            i += 1
            continue
        start, body = i + 1, []
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        blocks.append(Block(path, start, m.group(1).lower(), "\n".join(body), pending_skip, pending_needs))
        pending_skip = pending_needs = None
        i += 1
    for target, source in files.items():
        if not os.path.isfile(source):
            page_skip = page_skip or "no %s to copy to %s" % (source or "file", target)
    if page_skip is not None:
        for b in blocks:
            b.skip = b.skip or page_skip
    return blocks, settings, files, ports


def parse_ini(text):
    settings, section = {}, None
    for raw in text.split("\n"):
        line = raw.strip()
        if not line or line.startswith((";", "#")):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = settings.setdefault(line[1:-1], {})
        elif "=" in line and section is not None:
            key, value = line.split("=", 1)
            section[key.strip()] = value.strip()
    return settings


class Shell:
    """One bash for a page's commands; output and status per command."""

    MARK = "__docs_example_status__"

    def __init__(self, folder, env):
        self.process = subprocess.Popen(["/bin/bash", "--norc", "--noprofile"], cwd=folder, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.lines, self.changed = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def run(self, command):
        """(status, output lines); status None when it did not end within COMMAND_TIMEOUT."""
        with self.changed:
            self.lines = []
        self.process.stdin.write(("{\n%s\n} < /dev/null 2>&1; echo \"%s$?\"\n" % (command, self.MARK)).encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + COMMAND_TIMEOUT
        with self.changed:
            while True:
                for i, line in enumerate(self.lines):
                    if line is None:
                        return -1, self.lines[:i]
                    at = line.find(self.MARK)
                    if at >= 0:  # output without a final line break ends on the marker's line
                        return int(line[at + len(self.MARK):]), self.lines[:i] + ([line[:at]] if at else [])
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, list(self.lines)
                self.changed.wait(min(left, 0.5))

    def close(self):
        try:
            os.killpg(self.process.pid, 9)  # the shell and whatever an example left running
        except ProcessLookupError:
            pass
        self.process.wait()


def open_quote(text):
    """Whether a shell text ends inside a quoted string (so the command goes on)."""
    quote, escaped = None, False
    for c in text:
        if escaped:
            escaped = False
        elif c == "\\" and quote != "'":
            escaped = True
        elif quote is None and c in "'\"":
            quote = c
        elif c == quote:
            quote = None
    return quote is not None


def transcript_steps(text):
    """[(command, expected lines)] of a transcript block: a command goes on over lines that end in
    "\\" or inside a quoted string."""
    steps, command, expected, continuing = [], None, [], False
    for line in text.split("\n"):
        if continuing:
            command += "\n" + line
            continuing = line.endswith("\\") or open_quote(command)
        elif line.startswith("$ "):
            if command is not None:
                steps.append((command, expected))
            command, expected = line[2:], []
            continuing = line.endswith("\\") or open_quote(command)
        elif command is not None and not line.startswith("# "):
            expected.append(line)
    if command is not None:
        steps.append((command, expected))
    return [(c, _trim(e)) for c, e in steps]


def _trim(lines):
    while lines and not lines[-1].strip():
        lines = lines[:-1]
    return lines


def run_page(path, failures):
    blocks, settings_text, files, ports = read_page(path)
    # each fake service's port: a free one now, the page's own in what the examples print
    stand_ins = {p: str(free_port()) for p in ports}
    for page_port, free in stand_ins.items():
        settings_text = re.sub(r"\b%s\b" % page_port, free, settings_text)
    name = os.path.relpath(path, ROOT)
    runnable = []
    for b in blocks:
        if b.skip is not None and (b.language in ("sh", "bash", "shell", "python", "py") or b.transcript):
            print("docs: %s:%d not run: %s" % (name, b.line, b.skip))
        if not b.runs:
            continue
        if b.needs and not os.environ.get({"pg": "NIMBO_PG_PORT", "mysql": "NIMBO_MYSQL_PORT"}[b.needs]):
            print("docs: %s:%d skipped, no private %s server" % (name, b.line, b.needs))
            continue
        runnable.append(b)
    if not runnable:
        return 0
    count = 0
    from pathlib import Path
    with Nimbo(settings=parse_ini(settings_text), files={t: Path(s) for t, s in files.items()}) as server:
        server.wait_started()
        for link in ("docs", "tests", "clients"):
            os.symlink(os.path.join(ROOT, link), os.path.join(server.folder, link))
        # The Python client is used "without installing" (docs/clients.md).
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=os.path.join(ROOT, "clients", "python"))
        env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")  # Debian's python3 first
        for ours, theirs in (("PG_HOST", "PGHOST"), ("PG_PORT", "PGPORT"), ("PG_USER", "PGUSER"),
                             ("PG_PASSWORD", "PGPASSWORD"), ("PG_DATABASE", "PGDATABASE"),
                             ("MYSQL_HOST", "MYSQL_HOST"), ("MYSQL_PORT", "MYSQL_TCP_PORT"),
                             ("MYSQL_PASSWORD", "MYSQL_PWD"), ("MYSQL_USER", "MARIADB_USER"),
                             ("MYSQL_DATABASE", "MARIADB_DATABASE")):
            if os.environ.get("NIMBO_" + ours):
                env[theirs] = os.environ["NIMBO_" + ours]
        shell = Shell(server.folder, env)
        port = str(server.port)
        def here(text):
            text = text.replace("127.0.0.1:8809", "127.0.0.1:" + port).replace("localhost:8809", "localhost:" + port)
            for page_port, free in stand_ins.items():
                text = re.sub(r"\b%s\b" % page_port, free, text)
            return text

        def back(line):
            line = line.replace("127.0.0.1:" + port, "127.0.0.1:8809")
            for page_port, free in stand_ins.items():
                line = re.sub(r"\b%s\b" % free, page_port, line)
            return line
        try:
            for block in runnable:
                where = "%s:%d" % (name, block.line)
                if block.language in ("python", "py"):
                    script = os.path.join(server.folder, "example_%d.py" % block.line)
                    with open(script, "w", encoding="utf-8") as f:
                        f.write(here(block.text) + "\n")
                    steps = [("/usr/bin/python3 %s" % script, None)]
                elif block.transcript:
                    steps = transcript_steps(block.text)
                else:
                    steps = [(block.text, None)]
                for command, expected in steps:
                    count += 1
                    status, output = shell.run(here(command))
                    output = [back(line) for line in output]
                    if status is None:
                        failures.append("%s: did not end within %d s: %s\n%s" % (where, COMMAND_TIMEOUT, command,
                                                                                  "\n".join(output)))
                        return count
                    if expected is None or (expected == [] and status != 0):
                        if status != 0:
                            failures.append("%s: exit status %d: %s\n%s" % (where, status, command, "\n".join(output)))
                        continue
                    if [normal(l) for l in _trim(output)] != [normal(l) for l in expected]:
                        failures.append("%s: %s\n--- the page shows\n%s\n--- it printed (status %d)\n%s" % (
                            where, command, "\n".join(expected), status, "\n".join(output)))
        finally:
            shell.close()
            server.stop()
    return count


def main(argv):
    pages = argv or sorted(os.path.join(ROOT, "docs", f) for f in os.listdir(os.path.join(ROOT, "docs"))
                           if f.endswith(".md")) + [os.path.join(ROOT, "docs", "schema", "README.md")]
    failures, total = [], 0
    for page in pages:
        before = len(failures)
        n = run_page(os.path.abspath(page), failures)
        total += n
        print("docs: %s: %d examples%s" % (os.path.relpath(page, ROOT), n,
                                            "" if len(failures) == before else ", %d failed" % (len(failures) - before)))
    for failure in failures:
        print("\nFAILED " + failure)
    print("\ndocs: %d examples, %d failed" % (total, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
