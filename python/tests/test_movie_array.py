"""A Movie as an array of all its frames; pickles and copies; frame numbers and times; paths of any bytes."""
import copy
import datetime
import fractions
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import hix
import hix_testkit as tk
from conftest import expected

GRAY = dict(kind="gray12", width=5, height=3, frame_count=4)
COLOUR = dict(kind="rgb24", width=4, height=2, frame_count=3)


def frames(params, depth="full", order="rgb"):
    return np.stack([expected(f, depth, order, **params) for f in range(params["frame_count"])])


@pytest.mark.parametrize("params, shape", [(GRAY, (4, 3, 5)), (COLOUR, (3, 2, 4, 3))])
def test_the_shape_is_the_whole_movies_and_numpy_takes_it_as_an_array(write, params, shape):
    with hix.open(write(**params)) as m:
        assert (m.shape, m.ndim, m.frame_shape) == (shape, len(shape), shape[1:])
        whole = np.asarray(m)
        assert whole.shape == shape and whole.dtype == m.dtype
        np.testing.assert_array_equal(whole, frames(params))
        np.testing.assert_array_equal(np.asarray(m, dtype=np.float32), frames(params).astype(np.float32))
        np.testing.assert_array_equal(m[1:, 1, ::2], frames(params)[1:, 1, ::2])


def test_a_movie_pickles_as_its_path_depth_and_order(write):
    params = dict(kind="rgb24", width=64, height=8, frame_count=3)
    path = write(**params)
    with hix.open(path, depth=16, order="bgr") as m:
        data = pickle.dumps(m)
        assert len(data) < m[0].nbytes  # the path, not the pixels
    with pickle.loads(data) as back:
        assert back.path == str(path) and back.dtype == np.uint16 and not back.closed
        np.testing.assert_array_equal(back[:], frames(params, 16, "bgr"))


def test_a_movie_opened_by_a_relative_path_unpickles_in_another_folder(write, tmp_path, monkeypatch):
    path = write(**COLOUR)
    monkeypatch.chdir(path.parent)
    with hix.open(path.name) as m:
        data = pickle.dumps(m)
    monkeypatch.chdir(tmp_path.parent)
    with pickle.loads(data) as back:
        assert back.path == str(path)
        np.testing.assert_array_equal(back[2], expected(2, **COLOUR))


S = 1_700_000_000 * 10**9  # a time in ns, on a whole second


@pytest.mark.parametrize("a, b, same", [
    (S + 123456789, S + 123456789, True),
    (S + 123456789, S + 123456788, False),
    (S + 123456789, S, True),                  # a copy on a filesystem of whole seconds
    (S + 123456789, S + 10**9, False),         # a second later
    (S + 123456789, S + 123456700, True),      # SMB's units of 100 ns
    (S + 123456789, S + 123457000, False),     # a microsecond later, kept to the microsecond
    (S + 123456000, S + 123456789, True),      # kept to the microsecond
    (S, S + 10**9, False),
    (S + 500000000, S + 500000001, True),      # 0.5 s looks like a unit of 100 ms: within it
], ids=["ns", "1 ns apart", "seconds", "a second apart", "100 ns", "a us apart", "us", "whole seconds",
        "tenths"])
def test_modification_times_agree_to_the_coarser_filesystems_unit(a, b, same):
    assert hix._same_time(a, b) is same and hix._same_time(b, a) is same


def keep_times(change):
    """change(path), then the file's times put back as they were: another movie of the same size and time."""
    def changed(path):
        st = os.stat(path)
        change(path)
        assert os.path.getsize(path) == st.st_size
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return changed


def patch(path, at, data):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def swap_first_two_frames(path):
    at = tk.layout(**COLOUR)["table_offset"]
    with open(path, "rb") as f:
        f.seek(at)
        table = f.read(16)
    patch(path, at, table[8:] + table[:8])


def another_movie_with_the_same_bytes(path):
    st = os.stat(path)
    os.rename(path, str(path) + ".old")
    tk.write(str(path), **COLOUR)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


@pytest.mark.parametrize("change, differ", [
    (lambda p: os.utime(p, ns=(0, 10**9)), "modification time differs"),
    (lambda p: os.truncate(p, os.path.getsize(p) - 1), "size"),
    (another_movie_with_the_same_bytes, "modification time differs"),
    # Another movie of the same size and modification time: what describes it tells it apart.
    (keep_times(lambda p: patch(p, tk.layout(**COLOUR)["setup_offset"], b"\x07\x00")), "frame table differs"),
    (keep_times(lambda p: patch(p, 16, b"\xfe\xff\xff\xff")), "frame table differs"),  # first image number
    (keep_times(swap_first_two_frames), "frame table differs"),
], ids=["touched", "cut", "replaced", "frame rate", "file header", "frame table"])
def test_another_movie_at_the_path_is_refused_when_unpickled(write, change, differ):
    path = write(**COLOUR)
    with hix.open(path) as m:
        data = pickle.dumps(m)
    change(path)
    with pytest.raises(hix.Error, match=differ) as caught:
        pickle.loads(data)
    assert caught.value.reason == "changed" and caught.value.path == str(path)


@pytest.mark.parametrize("seconds_only", [False, True], ids=["to the ns", "whole seconds"])
def test_the_same_movie_in_another_file_is_accepted(write, tmp_path, seconds_only):
    # As another machine sees the file: other device and inode, the same bytes and times.
    path = write(**COLOUR)
    with hix.open(path) as m:
        data = pickle.dumps(m)
        elsewhere = tmp_path / "copy.cine"
        elsewhere.write_bytes(path.read_bytes())
        st = os.stat(path)
        # A filesystem that keeps whole seconds gives the time without its fraction.
        mtime = st.st_mtime_ns // 10**9 * 10**9 if seconds_only else st.st_mtime_ns
        os.utime(elsewhere, ns=(st.st_atime_ns, mtime))
        assert os.stat(elsewhere).st_ino != st.st_ino
        os.replace(elsewhere, path)
        with pickle.loads(data) as back:
            np.testing.assert_array_equal(back[:], frames(COLOUR))
        os.utime(path, ns=(st.st_atime_ns, mtime + 10**9))  # a second later is another time
        with pytest.raises(hix.Error, match="modification time differs"):
            pickle.loads(data)


def test_a_movie_pickled_once_pickles_after_it_is_closed_and_one_never_pickled_says_why_not(write):
    path = write(**COLOUR)
    with hix.open(path) as m, hix.open(path) as never:
        data = pickle.dumps(m)
    assert pickle.dumps(m) == data
    for make in (pickle.dumps, copy.copy, lambda movie: movie.to_dask()):
        with pytest.raises(ValueError, match="closed before it was pickled"):
            make(never)


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_have_handles_of_their_own(write, make_copy):
    with hix.open(write(**GRAY), depth=8) as m:
        other = make_copy(m)
        other.close()
        assert other.closed and not m.closed
        np.testing.assert_array_equal(m[2], expected(2, 8, **GRAY))
        again = make_copy(m)
    assert m.closed and not again.closed
    np.testing.assert_array_equal(again[:], frames(GRAY, 8))
    again.close()


def test_frame_numbers_and_times_come_from_the_header(write):
    fraction = 0x9ABCDEF1  # just over 0.604 s
    params = dict(GRAY, frame_rate=2000, first_image_number=-2, trigger_seconds=1700000000,
                  trigger_fraction=fraction)
    with hix.open(write(**params)) as m:
        assert m.first_image_number == -2
        assert m.image_numbers.tolist() == [-2, -1, 0, 1] and m.image_numbers.dtype == np.int64
        assert m.times.dtype == np.float64
        np.testing.assert_array_equal(m.times, np.array([-2, -1, 0, 1]) / 2000)
        microseconds = round(fractions.Fraction(fraction, 2**32) * 10**6)
        assert m.trigger_time == datetime.datetime(2023, 11, 14, 22, 13, 20, microseconds,
                                                   tzinfo=datetime.timezone.utc)
        assert m.trigger_time.utcoffset() == datetime.timedelta(0)
        assert m.info["trigger_time"] == m.trigger_time and m.info["first_image_number"] == -2


def test_a_movie_without_a_trigger_time_or_rate_says_so(write):
    with hix.open(write(frame_rate=0, frame_count=2)) as m:
        assert m.trigger_time is None
        assert np.isnan(m.times).all() and len(m.times) == 2


def test_names_that_are_not_utf8_open_as_bytes_and_as_str(tmp_path):
    name = os.path.join(os.fsencode(tmp_path), b"\xff\xfe movie.cine")
    assert tk.write(name, **GRAY)
    for path in (name, os.fsdecode(name)):
        with hix.open(path) as m:
            assert m.path == os.fsdecode(name)
            np.testing.assert_array_equal(m[3], expected(3, **GRAY))
            with copy.copy(m) as again:
                assert again.shape == m.shape
    missing = os.path.join(os.fsencode(tmp_path), b"\x80 missing.cine")
    for path in (missing, os.fsdecode(missing)):
        with pytest.raises(FileNotFoundError) as caught:
            hix.open(path)
        assert caught.value.filename == os.fsdecode(missing)


def test_damaged_zero_gives_zeros_for_the_frames_the_file_does_not_hold(write):
    params = dict(GRAY, frame_count=3)
    path = write(**params)
    os.truncate(path, tk.layout(**params)["frame_offsets"][1] + 9)  # frame 1 cut, frame 2 gone
    want = frames(params)
    want[1:] = 0
    with hix.open(path) as m:
        with pytest.raises(hix.DamagedFrame):
            m[:]
        np.testing.assert_array_equal(m.read(slice(None), damaged="zero"), want)
        np.testing.assert_array_equal(m.read(2, damaged="zero"), want[2])
        out = np.full(m.shape, 9, m.dtype)
        np.testing.assert_array_equal(m.read_into(slice(None), out, damaged="zero"), want)
        with pytest.raises(ValueError, match="damaged"):
            m.read(0, damaged="skip")


# Files of a few hundred bytes claiming huge frames, none of them held.  Each
# read must fail with DamagedFrame before it takes memory for the frames, in
# a subprocess whose address space leaves no room for them.
HUGE_CLAIMS = [
    ("one 2 GB frame at depth 16", dict(kind="gray8", width=46340, height=46340, frame_count=1),
     "m.read(0, depth=16)"),
    ("one 2 GB frame", dict(kind="gray8", width=46340, height=46340, frame_count=1), "m[0]"),
    ("100 frames of 676 MB", dict(kind="gray8", width=26000, height=26000, frame_count=100), "m[:]"),
    ("100 frames of 676 MB, every other", dict(kind="gray8", width=26000, height=26000, frame_count=100),
     "m[::2]"),
    ("one 2 GB frame, iterated", dict(kind="gray8", width=46340, height=46340, frame_count=1), "next(iter(m))"),
    ("a row of a 2 GB frame", dict(kind="gray8", width=46340, height=46340, frame_count=1), "m[0, 7]"),
    ("two frames of 1.5 GiB, paired with rows", dict(kind="rgb48", width=16384, height=16384, frame_count=2),
     "m[[0, 1], [3, 4]]"),
    ("two frames of 1.5 GiB through Dask", dict(kind="rgb48", width=16384, height=16384, frame_count=2),
     "m.to_dask().sum().compute()"),
    ("two frames of 1.5 GiB, mapped", dict(kind="rgb48", width=16384, height=16384, frame_count=2),
     "m.map_frames(numpy.max)"),
    ("two frames of 1.5 GiB, mapped on Dask", dict(kind="rgb48", width=16384, height=16384, frame_count=2),
     "m.map_frames(numpy.max, slice(1, 2), lazy=True).compute()"),
    ("two frames of 1.5 GiB through Dask, 2 a chunk",
     dict(kind="rgb48", width=16384, height=16384, frame_count=2), "m.to_dask(2).sum().compute()"),
]


@pytest.mark.parametrize("name, params, read", HUGE_CLAIMS, ids=[c[0] for c in HUGE_CLAIMS])
def test_a_file_claiming_huge_frames_costs_no_memory(tmp_path, name, params, read):
    path = tmp_path / "claim.cine"
    assert tk.write_claim(str(path), **params)
    assert path.stat().st_size < 2000
    if "dask" in read:
        pytest.importorskip("dask.array")
    script = textwrap.dedent(f"""
        import resource, sys
        import numpy, hix
        {"import dask.array" if "dask" in read else ""}
        m = hix.open(sys.argv[1])
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20),) * 2)
        try:
            {read}
            print("read")
        except hix.DamagedFrame as e:
            print(e.reason)
        m.close()
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    reason, grew_kib = run.stdout.split()
    assert reason in ("damaged_block", "rows_outside")
    assert int(grew_kib) < 32 * 1024
