"""A throwaway etcd server on free loopback ports with its own data directory, for tests."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

ETCD_BIN = "/usr/bin/etcd"


def pick_free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EtcdServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="varnok-etcd-")
        self.data_dir = os.path.join(self.dir, "data")
        self.client_port = 0
        self.peer_port = 0
        self.proc = None

    @property
    def endpoint(self):
        return f"127.0.0.1:{self.client_port}"

    @property
    def url(self):
        return f"http://{self.endpoint}"

    def start(self):
        for _ in range(5):
            self.client_port, self.peer_port = pick_free_port(), pick_free_port()
            if self.client_port != self.peer_port and self._launch_and_wait():
                return self
            shutil.rmtree(self.data_dir, ignore_errors=True)
        raise RuntimeError(f"could not start etcd; see {self.dir}/etcd.log")

    def _launch_and_wait(self):
        client = f"http://127.0.0.1:{self.client_port}"
        peer = f"http://127.0.0.1:{self.peer_port}"
        log = open(os.path.join(self.dir, "etcd.log"), "ab")
        self.proc = subprocess.Popen(
            [ETCD_BIN, "--name", "varnok-test", "--data-dir", self.data_dir,
             "--listen-client-urls", client, "--advertise-client-urls", client,
             "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
             "--initial-cluster", f"varnok-test={peer}",
             "--logger", "zap", "--log-outputs", "stderr", "--log-level", "warn"],
            stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(f"{client}/health", timeout=1) as r:
                    if b'"health":"true"' in r.read():
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
