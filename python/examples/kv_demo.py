"""The main job on an embedded default: a throwaway etcd, a KV master and an owner client in child
processes, NumPy arrays stored in the owner's shared segment and read back zero-copy."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testing"))
from etcd_server import EtcdServer  # noqa: E402

STAGED = os.path.join(ROOT, "build", "python")

OWNER = """
import os, sys, time, numpy as np, varnok_native
from varnok_py.flat_dict import FlatDictPtrs
client = varnok_native.KvClient.new(sys.argv[1]).unwrap()
shared = os.path.join(sys.argv[2], "shared.json")  # written once the master registered the segment
deadline = time.monotonic() + 60
while not os.path.exists(shared):
    assert time.monotonic() < deadline, "the master did not register the owner's segment"
    time.sleep(0.05)
print(f"owner {client.instance_key().unwrap()} joined cluster {client.cluster_name()}", flush=True)

segment = [tuple(int(x, 16) for x in line.split()[0].split("-"))
           for line in open("/proc/self/maps") if line.rstrip().endswith("mmap.file")]
array = np.random.default_rng(7).standard_normal((256, 1024), dtype=np.float32)  # 1 MiB
value = FlatDictPtrs({"tensor": array, "step": 1, "note": "demo"})
client.put_blocking("demo/array", value.ptrs).unwrap()
held = client.get_blocking("demo/array").unwrap()
fields = held.access().unwrap()
back = np.from_dlpack(fields["tensor"])
address = back.__array_interface__["data"][0]
in_segment = any(lo <= address < hi for lo, hi in segment)
print(f"stored a {array.shape} {array.dtype} array with fields {sorted(fields)}; read back equal: "
      f"{bool((back == array).all())}, zero-copy in the shared segment: {in_segment}", flush=True)
del back, fields, held

# A deleted value's bytes return to the segment once the master has its delete acknowledged (in
# batches), so the rounds stay well below the 256 MiB the owner contributes.
rounds, started = 0, time.monotonic()
while rounds < 100 and time.monotonic() - started < 3.0:
    client.put_blocking(f"demo/round/{rounds}", value.ptrs).unwrap()
    held = client.get_blocking(f"demo/round/{rounds}").unwrap()
    view = np.from_dlpack(held.access().unwrap()["tensor"])
    assert view.shape == array.shape
    del view, held
    client.delete(f"demo/round/{rounds}").unwrap()
    rounds += 1
elapsed = time.monotonic() - started
mib = rounds * array.nbytes / (1 << 20)
print(f"{rounds} put+get+delete rounds of 1 MiB in {elapsed:.2f} s: {mib / elapsed:.1f} MiB/s stored, "
      f"{rounds / elapsed:.0f} rounds/s (reads are zero-copy)", flush=True)
print("keys under demo/:", client.count_prefix("demo/").unwrap(), flush=True)
print("owner close:", client.close(), flush=True)
"""


def main():
    env = dict(os.environ, PYTHONPATH=STAGED, PYTHONUNBUFFERED="1", VARNOK_LOG=os.environ.get("VARNOK_LOG", "error"))
    with tempfile.TemporaryDirectory(prefix="varnok-demo-") as work:
        etcd = EtcdServer().start()
        cluster = f"demo-{uuid.uuid4().hex[:8]}"
        print(f"etcd on {etcd.endpoint}; cluster {cluster}; work dir {work}", flush=True)
        master_config = {"instance_key": "master-0", "cluster_name": cluster, "etcd_endpoints": [etcd.endpoint],
                         "monitoring": {"prometheus_base_url": "http://127.0.0.1:9090"},
                         "log_dir": os.path.join(work, "master-logs"), "test_spec_config": {"protocol_type": "tcp"}}
        master_out = os.path.join(work, "master.out")
        master = subprocess.Popen(
            [sys.executable, "-P", "-c", "import sys, varnok_native; print(varnok_native.run_master_blocking(eval(sys.argv[1])))",
             repr(master_config)], env=env, stdout=open(master_out, "w"), stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while "Master is running" not in open(master_out).read():
                if master.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"the master did not start:\n{open(master_out).read()}")
                time.sleep(0.05)
            print("master running", flush=True)
            owner_config = textwrap.dedent(f"""\
                instance_key: owner-0
                contribute_to_cluster_pool_size: {{dram: 256MiB, vram: {{}}}}
                varnokkv_spec:
                  etcd_addresses: ["{etcd.endpoint}"]
                  cluster_name: {cluster}
                  share_mem_path: {work}/shm
                  large_file_paths: [{work}/large]
                  sub_cluster: rack-0
                test_spec_config: {{protocol_type: tcp}}
                """)
            owner = subprocess.run([sys.executable, "-P", "-c", OWNER, owner_config, os.path.join(work, "shm", cluster)],
                                   env=env, capture_output=True, text=True, timeout=180)
            lines = [line for line in owner.stdout.splitlines()
                     if not line.startswith(("[varnok]", "Client config", "Build version", "Starting cache",
                                             "Using provided", "Client share_mem_path"))]
            print("\n".join(lines), flush=True)
            if owner.returncode != 0:
                raise SystemExit(f"the owner failed:\n{owner.stdout}\n{owner.stderr}")
        finally:
            master.send_signal(signal.SIGINT)
            try:
                master.wait(60)
                print("master stopped:", open(master_out).read().strip().splitlines()[-1], flush=True)
            except subprocess.TimeoutExpired:
                master.kill()
                master.wait()
                print(f"the master did not stop within 60 s:\n{open(master_out).read()}", flush=True)
                raise
            finally:
                etcd.close()
                print("etcd stopped", flush=True)


if __name__ == "__main__":
    main()
