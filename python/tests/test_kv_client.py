"""KvClient against a master and owner clients in child processes, over a real etcd."""
import pytest

import varnok_native
from varnok_py import api_error


def test_new_refuses_bad_configurations_before_starting_anything():
    new = varnok_native.KvClient.new
    with pytest.raises(TypeError, match="argument 'config_yaml'"):
        new(5)
    assert new("   ").error.message == "config_yaml cannot be empty"
    parse = new("instance_key: [")
    assert isinstance(parse.error, api_error.InvalidArgumentError)
    assert parse.error.message.startswith("parse client config yaml failed: ")
    verify = new("instance_key: ''\nvarnokkv_spec:\n  cluster_name: c\n  share_mem_path: /tmp/x\n")
    assert verify.error.message.startswith("verify client config yaml failed: "), verify.error.message


def test_lifecycle_leases_and_guards(kv_cluster, python_child):
    child = python_child(f"""
        import varnok_native
        c = varnok_native.KvClient.new({kv_cluster.owner_yaml()!r}).unwrap()
        print("ID", c.cluster_name(), c.instance_key().unwrap(), c.etcd_addresses_raw())
        print("LOGS", c.third_party_logs_dir().unwrap())
        print("COUNT", c.count_prefix(""))
        lease = c.allocate_lease(90).unwrap()
        print("LEASE", type(lease).__name__, c.keepalive_lease(lease, "KVClient"))
        print("SHORT", c.allocate_lease(89))
        print("ETCD", c.keepalive_lease(lease, "etcd"))
        print("TYPE", c.keepalive_lease(lease, 5))
        print("UNKNOWN", c.keepalive_lease(lease + 1000, "kvclient"))
        {kv_cluster.owner_registered_code()}
        print("CLOSE", c.close())
        print("AGAIN", c.close())
        print("AFTER", c.count_prefix(""), c.allocate_lease(89), c.cluster_name())
    """, "owner")
    code, out = child.finish(120)
    assert code == 0, out
    lines = dict(line.split(" ", 1) for line in out.splitlines() if line.split(" ", 1)[0].isupper() and " " in line)
    assert lines["ID"] == f"{kv_cluster.name} owner-0 ['{kv_cluster.etcd.endpoint}']"
    assert lines["LOGS"] == f"{kv_cluster.root}/large-owner-0/{kv_cluster.name}_cluster_third_party_logs"
    assert lines["COUNT"] == "Result.new_ok(0)"
    assert lines["LEASE"] == "int Result.new_ok(OK_NONE)"
    assert lines["SHORT"] == ("Result.new_error(InvalidArgumentError("
                              "'allocate_lease(ttl_seconds) requires ttl_seconds >= 90 seconds'))")
    assert "keepalive_lease(type=etcd) is not supported in varnok_native" in lines["ETCD"]
    assert "lease_type must be 'kvclient' or 'etcd'" in lines["TYPE"]
    assert lines["UNKNOWN"].startswith("Result.new_error(NetworkError('Keepalive lease failed: ")
    assert lines["CLOSE"] == "Result.new_ok(OK_NONE)"
    assert lines["AGAIN"] == "Result.new_error(GeneralError('Client is already closed'))"
    assert lines["AFTER"] == ("Result.new_error(GeneralError('Client is closing')) Result.new_error("
                              "InvalidArgumentError('allocate_lease(ttl_seconds) requires ttl_seconds >= 90 seconds')) "
                              f"{kv_cluster.name}")


def test_user_rpc_between_two_processes(kv_cluster, python_child):
    server = python_child(f"""
        import signal, varnok_native
        c = varnok_native.KvClient.new({kv_cluster.owner_yaml("owner-a")!r}).unwrap()
        print("NOT CALLABLE", c.rpc_register("/x", 5))
        c.rpc_register("/echo", lambda node, payload: b"from " + node.encode() + b": " + payload)
        c.rpc_register("/empty", lambda node, payload: b"")
        c.rpc_register("/bytearray", lambda node, payload: bytearray(payload))
        def fail(node, payload):
            raise ValueError("bad")
        c.rpc_register("/raise", fail)
        print("READY", flush=True)
        signal.pause()
    """, "server")
    server.wait_for_output("READY")
    client = python_child(f"""
        import varnok_native
        c = varnok_native.KvClient.new({kv_cluster.owner_yaml("owner-b")!r}).unwrap()
        def call(path, payload, timeout_ms=10000, node="owner-a"):
            return c.rpc_call(node, path, payload, timeout_ms).unwrap().wait()
        # The server registers its paths in the background.
        echo = eventually(lambda: [r] if (r := call("/echo", b"hi")).is_ok() else None, 30, lambda: "/echo never answered")[0]
        print("ECHO", echo)
        print("LIST", call("/echo", [1, 2]))
        print("EMPTY", call("/empty", b""))
        print("BYTEARRAY", call("/bytearray", b"x"))
        print("RAISE", call("/raise", b"x"))
        print("SHORT", c.rpc_call("owner-a", "/echo", b"", 9999))
        print("NOBODY", call("/echo", b"", node="no-such-node"))
        {kv_cluster.owner_registered_code("owner-b")}
        print("CLOSE", c.close())
    """, "client")
    code, out = client.finish(120)
    assert code == 0, out
    lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line and line.split(" ", 1)[0].isupper())
    assert lines["ECHO"] == "Result.new_ok(b'from owner-b: hi')"
    assert lines["LIST"] == "Result.new_ok(b'from owner-b: \\x01\\x02')"
    assert lines["EMPTY"] == "Result.new_ok(b'')"
    assert lines["BYTEARRAY"].startswith("Result.new_error(NetworkError('RPC failed: ")
    assert "rpc handler must return bytes" in lines["BYTEARRAY"]
    assert "RPC failed: " in lines["RAISE"] and "python rpc handler raised: ValueError: bad" in lines["RAISE"]
    assert lines["SHORT"] == "Result.new_error(InvalidArgumentError('timeout_ms must be >= 10000 (got 9999)'))"
    assert lines["NOBODY"].startswith("Result.new_error(NetworkError('RPC transport failed: ")
    assert lines["CLOSE"] == "Result.new_ok(OK_NONE)"
    assert "NOT CALLABLE Result.new_error(InvalidArgumentError('handler must be callable'))" in server.output()
