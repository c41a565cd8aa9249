import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing"))

from etcd_server import EtcdServer  # noqa: E402


@pytest.fixture(scope="session")
def etcd():
    server = EtcdServer().start()
    yield server
    server.close()
