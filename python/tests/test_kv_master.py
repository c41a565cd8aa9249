"""KvMaster and run_master_blocking: masters run in child processes against a real etcd."""
import json
import signal

import pytest

import varnok_native
from conftest import master_config
from varnok_py import api_error

RUNNING = "🚀 Master is running... Press Ctrl+C to stop"


def _run_master_blocking_child(python_child, config_expr, name="master"):
    return python_child(f"""
        import json, varnok_native
        result = varnok_native.run_master_blocking({config_expr})
        print("RESULT", repr(result))
    """, name)


@pytest.mark.parametrize("form", ["dict", "file"])
def test_run_master_blocking_runs_until_ctrl_c(etcd, tmp_path, python_child, form):
    config = master_config(etcd, tmp_path / "logs")
    if form == "dict":
        expr = f"json.loads({json.dumps(json.dumps(config))})"
    else:
        (tmp_path / "master.yaml").write_text(json.dumps(config))  # JSON is YAML
        expr = repr(str(tmp_path / "master.yaml"))
    child = _run_master_blocking_child(python_child, expr)
    child.wait_for_output(RUNNING)
    child.proc.send_signal(signal.SIGINT)
    code, out = child.finish()
    assert code == 0, out
    lines = out.splitlines()
    assert lines[0].startswith("🛠️  Master init configuration: Some(")
    assert "🚀 Starting KV Master..." in lines
    start = lines.index("✅ KV Master started successfully")
    assert lines[start:start + 6] == [
        "✅ KV Master started successfully",
        "📊 Instance: master-0",
        f"🏷️  Cluster: {config['cluster_name']}",
        "🔌 Port: auto",
        RUNNING,
        "✅ Master shut down successfully",
    ]
    assert lines[-1] == "RESULT Result.new_ok(OK_NONE)"
    assert "KeyboardInterrupt" not in out


def test_run_master_blocking_reports_failures_as_results(etcd, tmp_path, python_child, capfd):
    result = varnok_native.run_master_blocking(5)
    out = capfd.readouterr().out
    assert out == "🛠️  Master init configuration: Some(5)\n"
    assert isinstance(result.error, api_error.InvalidArgumentError)
    assert result.error.message == "Config parameter must be None, string (file path), or dict (config object)"

    incomplete = master_config(etcd, tmp_path)
    del incomplete["cluster_name"]
    result = varnok_native.run_master_blocking(config=incomplete)
    assert isinstance(result.error, api_error.InvalidArgumentError)
    assert "cluster_name" in result.error.message
    assert "Starting KV Master" not in capfd.readouterr().out

    child = _run_master_blocking_child(python_child, "")
    code, out = child.finish()
    assert code == 0, out
    assert "RESULT Result.new_error(BackendInitFailedError('Failed to initialize KV master: " in out
    assert "No config file found" in out


def test_kv_master_lifecycle(etcd, tmp_path, python_child):
    config = master_config(etcd, tmp_path / "logs", port=None)
    child = python_child(f"""
        import json, varnok_native
        class Config(dict):
            pass
        result = varnok_native.KvMaster.new(Config(json.loads({json.dumps(json.dumps(config))})))
        master = result.unwrap()
        print("PORT", master.port())
        print("KEY", master.instance_key().unwrap(), master.cluster_name().unwrap())
        print("SHUTDOWN", master.shutdown())
        print("AGAIN", master.shutdown())
        print("AFTER", master.cluster_name())
    """)
    code, out = child.finish()
    assert code == 0, out
    assert "PORT Result.new_ok(None)" in out
    assert f"KEY master-0 {config['cluster_name']}" in out
    assert "SHUTDOWN Result.new_ok(OK_NONE)" in out
    assert "AGAIN Result.new_error(GeneralError('Master is already shut down'))" in out
    assert f"AFTER Result.new_ok('{config['cluster_name']}')" in out


def test_kv_master_new_refuses_what_it_cannot_use(tmp_path):
    assert varnok_native.KvMaster.new(5).error.message == (
        "Config parameter must be None, string (file path), or dict (config object)")
    loop = {}
    loop["self"] = loop
    assert varnok_native.KvMaster.new(loop).error.message == (
        "ValueError: cannot convert an object that contains itself to YAML")
    with pytest.raises(TypeError, match="unexpected keyword argument 'cfg'"):
        varnok_native.KvMaster.new(cfg=None)
    assert varnok_native.run_master_blocking.__text_signature__ == "(config=None)"
