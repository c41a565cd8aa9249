"""Values through an owner KvClient: put and get (blocking and with futures), zero-copy reads into
NumPy through DLPack, key operations and argument errors, against a master in a child process."""
import pytest

import varnok_native
from varnok_py.flat_dict import FlatDictPtrs


def _lines(out):
    return dict(line.split(" ", 1) for line in out.splitlines() if " " in line and line.split(" ", 1)[0].isupper())


def test_owner_stores_and_reads_values_zero_copy(kv_cluster, python_child):
    child = python_child(f"""
        import threading, numpy as np, varnok_native
        from varnok_py.flat_dict import FlatDictPtrs
        c = varnok_native.KvClient.new({kv_cluster.owner_yaml()!r}).unwrap()
        {kv_cluster.owner_registered_code()}
        shm = {str(kv_cluster.root)!r} + "/shm-owner-0/"
        def in_segment(address):
            for line in open("/proc/self/maps"):
                span, *rest = line.split()[:1] + line.split()[5:]
                lo, hi = (int(x, 16) for x in span.split("-"))
                if rest and rest[0].startswith(shm) and lo <= address < hi:
                    return True
            return False

        a = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
        value = FlatDictPtrs({{"t": a, "n": -7, "f": 2.5, "s": "héllo", "b": b"\\x00raw", "yes": True}})
        print("PUT", c.put_blocking("k/1", value.ptrs))
        held = c.get_blocking("k/1").unwrap()
        d = held.access().unwrap()
        print("SAME", held.access().unwrap() is d, held.source_kind)
        print("FIELDS", sorted(d), d["n"], d["f"], d["s"], d["b"], d["yes"])
        arr = np.from_dlpack(d["t"])
        print("ARRAY", arr.shape, arr.dtype, bool((arr == a).all()), in_segment(arr.__array_interface__["data"][0]))
        print("DEVICE", d["t"].__dlpack_device__())
        try:
            d["t"].__dlpack__(stream=0)
        except ValueError as e:
            print("STREAM", e)
        del held, d  # the array alone keeps the value pinned

        called = []
        fut = c.put("k/2", FlatDictPtrs({{"x": 1}}).ptrs, callback=lambda r: called.append(repr(r))).unwrap()
        print("PUTF", fut.wait(), called, fut.wait())
        print("GETCB", c.get("k/2", callback=lambda h: sorted(h.access().unwrap())).unwrap().wait())
        print("GETNONE", c.get("k/2", callback=lambda h: None).unwrap().wait())
        print("CBFAIL", c.get("k/2", callback=5).unwrap().wait())
        print("MISS", c.get("nope").unwrap().wait())
        print("MISSB", c.get_blocking("nope"))
        print("EXISTS", c.is_exist("k/1"), c.is_exist("nope"), c.count_prefix("k/"))
        print("METRICS", {{name: (free < total, total) for name, (free, total) in c.metrics_snapshot().unwrap().items()}})
        print("CREATEONLY", c.put_blocking("k/2", FlatDictPtrs({{"x": 2}}).ptrs, reject_if_exists=True))
        print("BADTYPE", c.put_blocking("k/3", [(2, 0, 0, 0, 8, None)]))
        print("BOOLLEN", c.put_blocking("k/3", [(7, 0, 0, 1, 8, None)]))
        print("EMPTY", c.put_blocking("k/3", []), c.get_blocking("k/3").unwrap().access())
        for bad in ("abc", [(1, 0, 0, 0, 8)], [[1, 0, 0, 0, 8, None]], [(256, 0, 0, 0, 8, None)]):
            try:
                c.put_blocking("k/4", bad)
            except (TypeError, OverflowError) as e:
                print("REFUSED", type(e).__name__, "argument 'ptrs'" in str(e))
        try:
            c.put_blocking("k/4", [], reject_if_exists=None)
        except TypeError as e:
            print("REJECTNONE", "reject_if_exists" in str(e))
        deleted = []
        def raising(r):
            deleted.append(repr(r))
            raise RuntimeError("ignored")
        print("DELETE", c.delete("k/1", callback=raising), deleted, c.is_exist("k/1"))
        print("STILL", bool((arr == a).all()))
        del arr
        print("CLOSE", c.close())
        print("AFTER", c.put_blocking("k/5", []), c.get("k/5"), c.metrics_snapshot())
    """, "owner")
    code, out = child.finish(180)
    assert code == 0, out
    lines = _lines(out)
    assert lines["PUT"] == "Result.new_ok(OK_NONE)"
    assert lines["SAME"] == "True memory"
    assert lines["FIELDS"] == "['b', 'f', 'n', 's', 't', 'yes'] -7 2.5 héllo b'\\x00raw' True"
    assert lines["ARRAY"] == "(2, 3, 4) float32 True True", out
    assert lines["DEVICE"] == "(1, 0)"
    assert lines["STREAM"] == "Only __dlpack__(stream=None) is supported"
    assert lines["PUTF"] == "Result.new_ok(OK_NONE) ['OK_NONE'] Result.new_error(GeneralError('Future already consumed'))"
    assert lines["GETCB"] == "Result.new_ok(['x'])"
    assert lines["GETNONE"] == "Result.new_ok(None)"
    assert lines["CBFAIL"].startswith('Result.new_error(GeneralError("Callback failed: TypeError')
    assert lines["MISS"] == "Result.new_error(KeyNotFoundError('Key not found: nope', key='nope'))"
    assert lines["MISSB"] == lines["MISS"]
    assert lines["EXISTS"] == "Result.new_ok(True) Result.new_ok(False) Result.new_ok(2)"
    assert lines["METRICS"] == "{'owner-0:cpu:0': (True, 67108864)}", lines["METRICS"]
    assert lines["CREATEONLY"] == ("Result.new_error(KeyAlreadyExistsError('Put failed: Key already exists: k/2', "
                                   "key='k/2'))")
    assert "flat dict unknown type id 2" in lines["BADTYPE"] and "Put failed: " in lines["BADTYPE"]
    assert "flat dict bool length must be 1" in lines["BOOLLEN"]
    assert lines["EMPTY"] == "Result.new_ok(OK_NONE) Result.new_ok({})"
    assert [l for l in out.splitlines() if l.startswith("REFUSED")] == [
        "REFUSED TypeError True", "REFUSED TypeError True", "REFUSED TypeError True", "REFUSED OverflowError True"]
    assert lines["REJECTNONE"] == "True"
    assert lines["DELETE"] == "Result.new_ok(OK_NONE) ['OK_NONE'] Result.new_ok(False)"
    assert lines["STILL"] == "True"
    assert lines["CLOSE"] == "Result.new_ok(OK_NONE)"
    assert lines["AFTER"] == " ".join(["Result.new_error(GeneralError('Client is closing'))"] * 3)


MALFORMED = [
    ((b"t", 2, 12, 1, [2]), "dlpack dtype.bits must be a positive multiple of 8 (bits=12)"),
    ((b"t", 2, 32, 0, [2]), "dlpack dtype.lanes must be > 0"),
    ((b"t", 2, 32, 1, [-2]), "dlpack shape contains negative dimension"),
    ((b"t", 2, 32, 1, [3]), 'dlpack field "t" payload size mismatch: expected 12 bytes, got 8'),
    ((b"u", 2, 32, 1, [2]), 'dlpack field "u" is missing or not bytes'),
    ((b"n", 0, 64, 1, []), 'dlpack field "n" is missing or not bytes'),
]


def test_malformed_tensor_descriptions_fail_access(kv_cluster, python_child):
    child = python_child(f"""
        import struct, varnok_native
        from varnok_py.flat_dict import FlatDictPtrs, DLPACK_META_KEY
        c = varnok_native.KvClient.new({kv_cluster.owner_yaml()!r}).unwrap()
        {kv_cluster.owner_registered_code()}
        for i, (name, code, bits, lanes, shape) in enumerate({[m for m, _ in MALFORMED]!r}):
            desc = (struct.pack("<I", 1) + struct.pack("<I", len(name)) + name
                    + struct.pack("<BBHI", code, bits, lanes, len(shape)) + struct.pack(f"<{{len(shape)}}q", *shape))
            value = FlatDictPtrs({{"t": b"\\x00" * 8, "n": 1}})
            value._add_value(DLPACK_META_KEY, desc)
            assert c.put_blocking(f"bad/{{i}}", value.ptrs).is_ok()
            held = c.get_blocking(f"bad/{{i}}").unwrap()
            first, second = held.access(), held.access()
            print("ACCESS", type(first.error).__name__, first.error.message, second.is_err(), flush=True)
            del held
        print("CLOSE", c.close())
    """, "owner")
    code, out = child.finish(120)
    assert code == 0, out
    accesses = [line for line in out.splitlines() if line.startswith("ACCESS ")]
    assert accesses == [f"ACCESS InvalidArgumentError flat dict decode failed: Invalid argument: {error} True"
                        for _, error in MALFORMED], out
    assert "CLOSE Result.new_ok(OK_NONE)" in out
