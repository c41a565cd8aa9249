import ctypes
import pathlib
import subprocess

import pytest

import varnok_native

# What the module registers, in order; the other classes and functions come with their services.
CLASSES = ["KvClient", "KvMaster", "KvFuture", "MemHolder", "ExternalMemHolder"]
FUNCTIONS = ["run_master_blocking"]


def test_module_imports_from_staged_tree():
    pkg = pathlib.Path(varnok_native.__file__).parent
    assert (pkg.parent / "varnok_native.libs").is_dir()
    assert varnok_native.__doc__ == "Python module definition"


def test_namespace_holds_exactly_the_registered_classes_and_functions():
    native = varnok_native.varnok_native
    names = [n for n in vars(native) if not n.startswith("__")]
    assert names == CLASSES + FUNCTIONS
    for name in CLASSES:
        cls = getattr(native, name)
        assert cls.__module__ == "varnok_native"
        with pytest.raises(TypeError):
            cls()


def test_core_library_exports_only_its_interface():
    libs = pathlib.Path(varnok_native.__file__).parent.parent / "varnok_native.libs"
    core = ctypes.CDLL(str(libs / "libvarnok_davad_core.so"))
    assert core.varnok_davad_closed_abi_version() == 9
    boundary = core.varnok_davad_closed_boundary_mode
    boundary.restype = ctypes.c_char_p
    assert boundary() == b"closed-sdk-consumer"


def _exported_functions(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True,
                         capture_output=True, text=True).stdout
    return [line.split()[2] for line in out.splitlines() if line.split()[1] == "T"]


def test_shared_libraries_export_only_their_interfaces():
    pkg = pathlib.Path(varnok_native.__file__).parent
    libs = pkg.parent / "varnok_native.libs"
    core = _exported_functions(libs / "libvarnok_davad_core.so")
    assert core and all(n.startswith("varnok_davad_closed_") for n in core), core
    probe = _exported_functions(libs / "libvarnok_rdma_probe.so")
    assert sorted(probe) == ["varnok_rdma_probe_result_destroy", "varnok_rdma_probe_snapshot"], probe
    (module,) = pkg.glob("varnok_native.cpython-*.so")
    assert _exported_functions(module) == ["PyInit_varnok_native"]


def _dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    runpath = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(RUNPATH)" in line]
    return needed, runpath


def test_native_libraries_load_their_dependencies_from_their_own_folder():
    libs = pathlib.Path(varnok_native.__file__).parent.parent / "varnok_native.libs"
    needed, runpath = _dynamic_section(libs / "libvarnok_rdma_probe.so")
    # The netlink libraries are needed though the probe calls none of their functions.
    assert {"libibverbs.so.1", "libnl-route-3.so.200", "libnl-3.so.200"} <= set(needed), needed
    assert runpath == ["$ORIGIN"]
    needed, runpath = _dynamic_section(libs / "libvarnok_davad_core.so")
    assert "libvarnok_rdma_probe.so" in needed, needed
    assert runpath and runpath[0].split(":")[0] == "$ORIGIN", runpath


def test_ctrl_c_still_raises_keyboard_interrupt_after_import(python_child):
    # A library the communication library pulls in takes SIGINT (and the fatal signals) when it is
    # loaded; the import puts the interpreter's handlers back.
    child = python_child("""
        import signal, faulthandler, varnok_native
        print("READY", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            print("INTERRUPTED")
    """)
    child.wait_for_output("READY")
    import signal
    child.proc.send_signal(signal.SIGINT)
    code, out = child.finish()
    assert (code, out.splitlines()) == (0, ["READY True", "INTERRUPTED"])
