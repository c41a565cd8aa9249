"""The import bootstrap over copies of the staged package tree, each case in a fresh interpreter
(the module initialises once per process)."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

STAGED = pathlib.Path(__file__).resolve().parents[2] / "build" / "python"


def _link_tree(src, dst):
    """A copy of a staged folder made of hard links (the memory map shows the links' paths)."""
    def link(s, d):
        try:
            os.link(s, d)
        except OSError:
            shutil.copy2(s, d)
    shutil.copytree(src, dst, copy_function=link, symlinks=True)


def _site(tmp_path, name="site", libs=True):
    site = tmp_path / name
    _link_tree(STAGED / "varnok_native", site / "varnok_native")
    _link_tree(STAGED / "varnok_py", site / "varnok_py")
    if libs:
        _link_tree(STAGED / "varnok_native.libs", site / "varnok_native.libs")
    return site


def _run(site, code, env=None):
    full_env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "RDMAV_DRIVERS", "IBV_DRIVERS")}
    full_env.update(env or {})
    full_env["PYTHONPATH"] = str(site)
    prelude = textwrap.dedent("""
        import ctypes
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        def getenv(name):
            value = libc.getenv(name.encode())
            return None if value is None else value.decode()
    """)
    out = subprocess.run([sys.executable, "-P", "-c", prelude + textwrap.dedent(code)], env=full_env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def _bundled_drivers():
    names = set()
    for f in (STAGED / "varnok_native.libs" / "libibverbs.d").glob("*.driver"):
        names.add(f.read_text().split()[1])
    return ":".join(sorted(names))


def test_import_sets_up_the_bundled_libraries(tmp_path):
    site = _site(tmp_path)
    libs = site / "varnok_native.libs"
    out = _run(site, """
        import varnok_native
        print(getenv("VARNOK_NATIVE_LIBS_DIR"))
        print(getenv("LD_LIBRARY_PATH"))
        print(getenv("RDMAV_DRIVERS"))
        print(getenv("IBV_DRIVERS"))
        maps = open("/proc/self/maps").read().splitlines()
        print(sorted({l.split()[-1] for l in maps if "libibverbs.so" in l}))
    """, env={"LD_LIBRARY_PATH": f"/opt/lib: /opt/lib::{tmp_path}/old/varnok_native.libs/x:{libs}",
              "RDMAV_DRIVERS": "mine", "IBV_DRIVERS": "mine"})
    lines = out.splitlines()
    assert lines[0] == str(libs)
    assert lines[1] == f"{libs}:/opt/lib"
    assert lines[2] == lines[3] == _bundled_drivers()
    assert lines[4] == repr([str(libs / "libibverbs.so.1")])


def test_import_fails_without_the_library_folder_and_can_be_retried(tmp_path):
    site = _site(tmp_path, libs=False)
    elsewhere = tmp_path / "elsewhere"
    _link_tree(STAGED / "varnok_native.libs", elsewhere)
    out = _run(site, """
        for attempt in range(2):
            try:
                import varnok_native
            except RuntimeError as e:
                print(e)
    """, env={"LD_LIBRARY_PATH": str(elsewhere)})
    expected = f"varnok_native requires a bundled wheel-local runtime under {site / 'varnok_native.libs'}"
    assert out.splitlines() == [expected, expected]


def test_import_fails_when_a_second_library_folder_is_mapped(tmp_path):
    site = _site(tmp_path)
    other = _site(tmp_path, "other")
    out = _run(site, f"""
        ctypes.CDLL("{other}/varnok_native.libs/libvarnok_rdma_probe.so")
        try:
            import varnok_native
        except RuntimeError as e:
            print(e)
    """)
    assert out.startswith(
        "multiple varnok_native.libs roots detected; authoritative_root=Some("
        f"\"{site}/varnok_native.libs\") loaded_roots=[\"{other}/varnok_native.libs\", \"{site}/varnok_native.libs\"]; "
        "call_site=init_dynamic_libraries relevant_loaded_libraries=["), out


def test_import_fails_without_usable_drivers_and_keeps_what_it_set(tmp_path):
    site = _site(tmp_path)
    drivers = site / "varnok_native.libs" / "libibverbs.d"
    for f in drivers.iterdir():
        f.unlink()
    out = _run(site, """
        try:
            import varnok_native
        except RuntimeError as e:
            print(e)
        print(getenv("VARNOK_NATIVE_LIBS_DIR"))
    """)
    libs = site / "varnok_native.libs"
    assert out.splitlines() == [
        f"varnok_native wheel bootstrap found no valid bundled libibverbs drivers under {libs}: "
        f"[\"config_dir_empty:{drivers}\"]",
        str(libs),
    ]
