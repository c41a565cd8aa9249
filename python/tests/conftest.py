import json
import os
import signal
import sys
import subprocess
import textwrap
import uuid

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing"))

from etcd_server import EtcdServer  # noqa: E402


@pytest.fixture(scope="session")
def etcd():
    server = EtcdServer().start()
    yield server
    server.close()


STAGED = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")


def master_config(etcd, log_dir, cluster=None, port=None):
    """A master configuration (the dict form of its YAML file) for a fresh cluster."""
    config = {
        "instance_key": "master-0",
        "cluster_name": cluster or f"py-{uuid.uuid4().hex[:10]}",
        "etcd_endpoints": [etcd.endpoint],
        "monitoring": {"prometheus_base_url": "http://127.0.0.1:9090"},
        "log_dir": str(log_dir),
        "test_spec_config": {"protocol_type": "tcp"},
    }
    if port is not None:
        config["port"] = port
    return config


# The bounded wait, defined once as text so that the test process and every child script share it.
EVENTUALLY = textwrap.dedent("""\
    def eventually(predicate, timeout, what):
        \"\"\"Polls `predicate` until it answers something true, which it returns; fails with `what()`
        once `timeout` seconds have passed.\"\"\"
        import time as _time
        deadline = _time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            assert _time.monotonic() < deadline, what()
            _time.sleep(0.05)
    """)
exec(EVENTUALLY)

# Helpers every child script can use.
CHILD_PRELUDE = EVENTUALLY + textwrap.dedent("""\
    import os as _os, signal as _signal
    # Ctrl-C raises KeyboardInterrupt, as in an interpreter started from a terminal, even when the
    # test run itself was started in the background (which leaves SIGINT ignored in its children).
    _signal.signal(_signal.SIGINT, _signal.default_int_handler)
    def wait_for_file(path, timeout=60):
        eventually(lambda: _os.path.exists(path), timeout, lambda: f"no {path} within {timeout}s")
    """)


class PythonChild:
    """A Python process running `code` against the staged package; its output goes to a file."""

    def __init__(self, code, cwd, name="child"):
        self.out_path = os.path.join(cwd, f"{name}.out")
        # The console log stays quiet, so that the output holds what the services print.
        env = dict(os.environ, PYTHONPATH=os.path.abspath(STAGED), PYTHONUNBUFFERED="1", VARNOK_LOG="error")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([sys.executable, "-P", "-c", CHILD_PRELUDE + textwrap.dedent(code)], cwd=cwd, env=env,
                                         stdout=out, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_output(self, text, timeout=60):
        def seen():
            assert self.proc.poll() is None or text in self.output(), f"exited early:\n{self.output()}"
            return text in self.output()
        eventually(seen, timeout, lambda: f"no {text!r} within {timeout}s:\n{self.output()}")

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"did not end within {timeout}s:\n{self.output()}")
        return self.proc.returncode, self.output()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def python_child(tmp_path):
    children = []

    def start(code, name="child"):
        child = PythonChild(code, str(tmp_path), name)
        children.append(child)
        return child

    yield start
    for child in children:
        child.close()


def owner_config_yaml(etcd, cluster, root, instance_key="owner-0"):
    """An owner client's configuration: 64 MiB of shared memory under `root`."""
    return textwrap.dedent(f"""\
        instance_key: {instance_key}
        contribute_to_cluster_pool_size:
          dram: 64MiB
          vram: {{}}
        varnokkv_spec:
          etcd_addresses: ["{etcd.endpoint}"]
          cluster_name: {cluster}
          share_mem_path: {root}/shm-{instance_key}
          large_file_paths: [{root}/large-{instance_key}]
          sub_cluster: rack-0
        test_spec_config:
          protocol_type: tcp
        """)


class Cluster:
    def __init__(self, etcd, root, master, config):
        self.etcd = etcd
        self.root = root
        self.master = master
        self.config = config
        self.name = config["cluster_name"]

    def owner_yaml(self, instance_key="owner-0"):
        return owner_config_yaml(self.etcd, self.name, self.root, instance_key)

    def owner_registered_code(self, instance_key="owner-0"):
        """Python statements that wait until the master has registered the owner's segment (its
        shared.json is written then)."""
        path = os.path.join(self.root, f"shm-{instance_key}", self.name, "shared.json")
        return f"wait_for_file({path!r})"


@pytest.fixture
def kv_cluster(etcd, tmp_path, python_child):
    """A KV master (run_master_blocking in a child) of a fresh cluster, stopped by SIGINT at the end."""
    config = master_config(etcd, tmp_path / "master-logs")
    master = python_child(f"""
        import json, varnok_native
        print("RESULT", varnok_native.run_master_blocking(json.loads({json.dumps(json.dumps(config))})))
    """, "master")
    master.wait_for_output("Master is running")
    yield Cluster(etcd, tmp_path, master, config)
    master.proc.send_signal(signal.SIGINT)
    code, out = master.finish()
    assert code == 0 and "RESULT Result.new_ok(OK_NONE)" in out, out
