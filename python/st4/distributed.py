"""The ST4 transform of large files on a Dask cluster.

encode_file() writes the stream torvane writes for a file, and decode_file()
restores the input mellick restores from one, byte for byte. Every block is
independent and every record but the last has the same length, so block i of
the input starts at i * BLOCK_SIZE and its record at 1 + i * (BLOCK_SIZE +
TAIL_SIZE): each task reads its own range of the source and writes its own
range of the output, with one block context of its own. The cluster gives the
parallelism; the paths must be absolute, and the same file on every worker (a
shared filesystem).

A task writes only its own range of the output, so a task that runs again,
on another worker after one died, writes the same bytes: the result never
depends on which workers finished.

    python3 -m st4.distributed encode|decode SRC DST [--scheduler ADDRESS]
                               [--blocks-per-task N] [--progress]

runs either on a scheduler, or on a LocalCluster of this machine.
"""

import argparse
import contextlib
import errno
import logging
import os
import signal
import stat
import sys
import uuid

import distributed

import st4

__all__ = ["BLOCKS_PER_TASK", "decode_file", "encode_file", "main"]

# 16 MiB of input a task: long enough that the scheduler's few milliseconds a
# task do not count, short enough that a worker that dies loses little.
BLOCKS_PER_TASK = 8

_RECORD = st4.BLOCK_SIZE + st4.TAIL_SIZE
_MAX_HEADER = 21


def _header_byte(n):
    """The smallest k with 2^k >= n, the first block's length."""
    return max(n - 1, 0).bit_length()


def _stream_length(size):
    full, last = divmod(size, st4.BLOCK_SIZE)
    if size == 0:
        return 0
    return 1 + full * _RECORD + last + (st4.TAIL_SIZE if last >= st4.MIN_BLOCK else 0)


# ---- Where things are: the framing as mellick reads it ----


def _shape(size, capacity, i):
    """(length, sorted) of the block of record i of a stream of size bytes
    whose header byte gives capacity: a record gathers a tail and up to
    capacity bytes, and one that ends within its tail is a raw block."""
    gathered = min(capacity + st4.TAIL_SIZE, size - 1 - i * (capacity + st4.TAIL_SIZE))
    if gathered > st4.TAIL_SIZE:
        return gathered - st4.TAIL_SIZE, True
    return gathered, False


def _framing(size, header):
    """(capacity, records, length, broken) of a stream of size bytes: the
    records before the first one whose length breaks the framing, the bytes
    they restore, and whether one breaks it. Only a full block is followed by
    another, the first block's length fixes the header byte, and every block
    of MIN_BLOCK or more bytes is sorted."""
    if size == 0:
        return 1, 0, 0, False
    if header > _MAX_HEADER or size == 1:
        return 1, 0, 0, True
    capacity = 1 << header
    records = -(-(size - 1) // (capacity + st4.TAIL_SIZE))
    first, sorted_ = _shape(size, capacity, 0)
    if _header_byte(first) != header or (sorted_ and first < st4.MIN_BLOCK):
        return capacity, 0, 0, True
    if records == 1:
        return capacity, 1, first, False
    if capacity != st4.BLOCK_SIZE:
        return capacity, 1, first, True
    last, sorted_ = _shape(size, capacity, records - 1)
    if sorted_ and last < st4.MIN_BLOCK:
        return capacity, records - 1, (records - 1) * capacity, True
    return capacity, records, (records - 1) * capacity + last, False


# ---- What runs on the workers ----


def _read(fd, view, at, name):
    """Fills view from offset at; a file that ends before it has changed.
    Returns view."""
    got = 0
    while got < len(view):
        k = os.preadv(fd, [view[got:]], at + got)
        if k == 0:
            raise OSError(errno.EIO, "file changed as it was read", name)
        got += k
    return view


# Dask's workers start with MALLOC_TRIM_THRESHOLD_ set, which gives every
# buffer of 2 MiB fresh pages from the kernel: a task reads all its blocks
# into one.
def _buffer(n):
    return memoryview(bytearray(n))


def _write(fd, pieces, at):
    views = [memoryview(p) for p in pieces]
    while views:
        k = os.pwritev(fd, views, at)
        at += k
        while views and k >= len(views[0]):
            k -= len(views.pop(0))
        if views:
            views[0] = views[0][k:]


def _regular(fd, name):
    mode = os.fstat(fd).st_mode
    if stat.S_ISDIR(mode):
        raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), name)
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, "not a regular file", name)


@contextlib.contextmanager
def _opened(path, flags):
    fd = os.open(path, flags, 0o666)
    try:
        yield fd
    finally:
        os.close(fd)


# O_NONBLOCK: an output FIFO without a reader fails at once instead of waiting.
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK


def _not_the_input(output, dst, src):
    if os.path.samestat(output, os.fstat(src)):
        raise OSError(errno.EINVAL, "output is the same file as the input", dst)


def _claim_output(out, dst, src):
    """Refuses the output when it is the source, and empties it; its
    (device, inode), by which a failed run removes it. The tasks' writes
    give it its length: until they run it holds a prefix of the right bytes,
    whatever stops the run."""
    _regular(out, dst)
    here = os.fstat(out)
    _not_the_input(here, dst, src)
    os.ftruncate(out, 0)
    return here.st_dev, here.st_ino


def _start_encoding(src, dst):
    """Empties dst and writes the stream's header byte: (input length,
    dst's identity)."""
    with _opened(src, os.O_RDONLY) as fd:
        _regular(fd, src)
        size = os.fstat(fd).st_size
        with _opened(dst, _CREATE) as out:
            identity = _claim_output(out, dst, fd)
            if size:
                _write(out, [bytes([_header_byte(min(size, st4.BLOCK_SIZE))])], 0)
        return size, identity


def _encode_run(first, count, src, dst, size):
    """Writes the records of blocks first to first + count - 1."""
    encoder = None
    buffer = _buffer(min(size, st4.BLOCK_SIZE))
    with _opened(src, os.O_RDONLY) as fd, _opened(dst, os.O_WRONLY) as out:
        for i in range(first, first + count):
            at = i * st4.BLOCK_SIZE
            block = _read(fd, buffer[:min(st4.BLOCK_SIZE, size - at)], at, src)
            record = [block]
            if len(block) >= st4.MIN_BLOCK:
                encoder = encoder or st4.Encoder(min(size, st4.BLOCK_SIZE))
                payload, tail = encoder.encode_block(block)
                record = [tail, payload]
            _write(out, record, 1 + i * _RECORD)


def _decode_record(decoder, buffer, fd, src, size, capacity, i):
    """(block, not_cyclic) of record i, read into buffer; DamagedError where
    no block gives it."""
    at = 1 + i * (capacity + st4.TAIL_SIZE)
    record = _read(fd, buffer[:min(capacity + st4.TAIL_SIZE, size - at)], at, src)
    if len(record) <= st4.TAIL_SIZE:
        return record, False
    try:
        return decoder.decode_block(record[st4.TAIL_SIZE:], record[:st4.TAIL_SIZE]), False
    except st4.NotCyclicError as error:
        return error.data, True


def _start_decoding(src, dst):
    """The framing of src, and its first block restored into dst: (stream
    length, framing, dst's identity, whether the first block is damaged,
    whether it came back not cyclic). A stream damaged in its first block
    leaves dst as it was, as mellick does."""
    with _opened(src, os.O_RDONLY) as fd:
        _regular(fd, src)
        # Refused before the stream is read, as mellick refuses it.
        with contextlib.suppress(FileNotFoundError):
            _not_the_input(os.stat(dst), dst, fd)
        size = os.fstat(fd).st_size
        header = _read(fd, _buffer(1), 0, src)[0] if size else 0
        framing = capacity, records, _, _ = _framing(size, header)
        block, not_cyclic = b"", False
        if records:
            try:
                block, not_cyclic = _decode_record(
                    st4.Decoder(capacity), _buffer(capacity + st4.TAIL_SIZE), fd, src, size,
                    capacity, 0)
            except st4.DamagedError:
                return size, framing, None, True, False
        elif size:
            return size, framing, None, True, False
        with _opened(dst, _CREATE) as out:
            identity = _claim_output(out, dst, fd)
            _write(out, [block], 0)
        return size, framing, identity, False, not_cyclic


def _decode_run(first, count, src, dst, size, capacity):
    """Restores the blocks of records first to first + count - 1: (the first
    damaged one or None, whether one came back not cyclic)."""
    decoder = st4.Decoder(capacity)
    buffer = _buffer(capacity + st4.TAIL_SIZE)
    not_cyclic = False
    with _opened(src, os.O_RDONLY) as fd, _opened(dst, os.O_WRONLY) as out:
        for i in range(first, first + count):
            try:
                block, bad = _decode_record(decoder, buffer, fd, src, size, capacity, i)
            except st4.DamagedError:
                return i, not_cyclic
            not_cyclic |= bad
            _write(out, [block], i * capacity)
    return None, not_cyclic


def _finish(src, size, dst, length):
    """Checks that src kept its length, and cuts dst to length if given."""
    if os.stat(src).st_size != size:
        raise OSError(errno.EIO, "file changed as it was read", src)
    if length is not None:
        os.truncate(dst, length)


def _discard(dst, identity):
    """Removes dst if its name still leads to the file the run emptied."""
    with contextlib.suppress(FileNotFoundError):
        here = os.stat(dst)
        if (here.st_dev, here.st_ino) == identity:
            os.unlink(dst)


# ---- The driver ----


def _absolute(path, what):
    path = os.fspath(path)
    if not os.path.isabs(path):
        raise ValueError(f"{what} must be an absolute path that every worker sees, not {path!r}")
    return path


def _task_size(blocks_per_task):
    if type(blocks_per_task) is not int or blocks_per_task < 1:
        raise ValueError(f"blocks_per_task must be a whole number from 1, not {blocks_per_task!r}")
    return blocks_per_task


@contextlib.contextmanager
def _connected(client):
    """client, else the default client, else a LocalCluster of this machine
    for the call: a worker process for each CPU, one thread each."""
    if client is None:
        with contextlib.suppress(ValueError):
            client = distributed.default_client()
    if client is not None:
        yield client
        return
    # Errors come back as exceptions; the workers' own log of them would
    # repeat them on this process's standard error.
    with distributed.LocalCluster(threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster) as own:
            yield own


def _call(client, function, *args):
    return client.submit(function, *args, pure=False).result()


def _runs(client, function, name, first, end, blocks_per_task, args, progress):
    """Runs function(first, count, *args) over [first, end) in runs of
    blocks_per_task: their results in order."""
    starts = range(first, end, blocks_per_task)
    token = uuid.uuid4().hex
    futures = client.map(function, starts, [min(blocks_per_task, end - s) for s in starts],
                         *[[a] * len(starts) for a in args], pure=False,
                         key=[f"st4-{name}-{s}-{token}" for s in starts])
    try:
        if progress and futures:
            distributed.progress(futures, notebook=False, scheduler=client.scheduler.address)
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise


@contextlib.contextmanager
def _removed_on_failure(client, dst, identity):
    """Removes dst when the body fails, since its tasks may have written any
    part of it. A worker still writing writes to the removed file."""
    try:
        yield
    except BaseException:
        with contextlib.suppress(Exception):
            _call(client, _discard, dst, identity)
        raise


def encode_file(src, dst, client=None, blocks_per_task=BLOCKS_PER_TASK, progress=False):
    """Writes to dst the stream torvane writes for the file src, on the
    cluster of client (None: the default client, or else a LocalCluster of
    this machine for the call). src and dst are absolute paths that every
    worker sees; each task codes blocks_per_task blocks of 2 MiB. progress
    draws distributed's progress bar on standard output. Returns the length
    of the stream. dst is created or truncated before any block is coded; a
    failure removes it, and raises OSError for a file that cannot be read or
    written (before any block is coded, for a missing or unwritable output
    directory), ValueError for a relative path."""
    src, dst = _absolute(src, "src"), _absolute(dst, "dst")
    blocks_per_task = _task_size(blocks_per_task)
    with _connected(client) as client:
        size, identity = _call(client, _start_encoding, src, dst)
        with _removed_on_failure(client, dst, identity):
            blocks = -(-size // st4.BLOCK_SIZE)
            _runs(client, _encode_run, "encode", 0, blocks, blocks_per_task, (src, dst, size),
                  progress)
            _call(client, _finish, src, size, dst, None)
    return _stream_length(size)


def _damaged(src, restored, not_cyclic=False):
    if not_cyclic:
        error = st4.NotCyclicError(
            f"{src}: contexts not cyclic: {restored} bytes restored from damaged data")
    else:
        error = st4.DamagedError(
            f"{src}: damaged stream: {restored} bytes restored before the damage")
    error.restored = restored
    error.filename = src
    return error


def decode_file(src, dst, client=None, blocks_per_task=BLOCKS_PER_TASK, progress=False):
    """Restores into dst the input of the stream in the file src, as mellick
    restores it; client, blocks_per_task and progress as for encode_file.
    Returns the length restored. On a damaged stream dst holds what mellick
    keeps, every block before the first damaged one, and DamagedError says
    how much (.restored; the bytes are in dst, not in .data); a stream
    damaged in its first block leaves dst as it was. NotCyclicError: every
    block was written, and one or more came back not cyclic. Other failures
    as for encode_file."""
    src, dst = _absolute(src, "src"), _absolute(dst, "dst")
    blocks_per_task = _task_size(blocks_per_task)
    with _connected(client) as client:
        size, framing, identity, damaged, not_cyclic = _call(client, _start_decoding, src, dst)
        if damaged:
            raise _damaged(src, 0)
        capacity, records, length, broken = framing
        with _removed_on_failure(client, dst, identity):
            results = _runs(client, _decode_run, "decode", 1, records, blocks_per_task,
                            (src, dst, size, capacity), progress)
            found = [at for at, _ in results if at is not None]
            first_damaged = min(found) if found else records if broken else None
            if first_damaged is not None and first_damaged < records:
                length = first_damaged * capacity
            _call(client, _finish, src, size, dst, None if first_damaged is None else length)
    if first_damaged is not None:
        raise _damaged(src, length)
    if not_cyclic or any(bad for _, bad in results):
        raise _damaged(src, length, not_cyclic=True)
    return length


# ---- The command ----

_PROG = "python3 -m st4.distributed"


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"invalid block count '{text}'")
    return int(text)


class _Signalled(BaseException):
    pass


def _signalled(number, frame):
    raise _Signalled(number)


def _message(name, reason):
    print(f"st4.distributed: {name}: {reason}", file=sys.stderr)


def main(argv=None):
    """The command; returns its exit status: 0 success, 3 input/output
    failure, 4 damaged stream, 5 usage error."""
    parser = _Parser(prog=_PROG, description="Write the ST4 stream of SRC to DST (encode), or "
                     "restore the input of the stream SRC to DST (decode), on a Dask cluster. "
                     "Both are absolute paths that every worker sees.",
                     epilog="Exit status: 0 success, 3 input/output failure, 4 damaged stream, "
                     "5 usage error.")
    parser.add_argument("direction", choices=["encode", "decode"])
    parser.add_argument("src", metavar="SRC")
    parser.add_argument("dst", metavar="DST")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the scheduler to run on (default: a LocalCluster of this machine)")
    parser.add_argument("--blocks-per-task", metavar="N", type=_positive, default=BLOCKS_PER_TASK,
                        help=f"blocks of 2 MiB a task codes (default {BLOCKS_PER_TASK})")
    parser.add_argument("--progress", action="store_true", help="draw a progress bar")
    try:
        args = parser.parse_args(argv)
        for path in (args.src, args.dst):
            if not os.path.isabs(path):
                raise _Usage(f"{path}: not an absolute path, which every worker would see")
    except _Usage as error:
        print(f"st4.distributed: {error}\nTry '{_PROG} --help'.", file=sys.stderr)
        return 5
    # Ended by a signal, the run removes its output first; one that was
    # ignored, as under nohup, stays so.
    caught = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
              if signal.getsignal(s) is not signal.SIG_IGN}
    for number in caught:
        signal.signal(number, _signalled)
    code = encode_file if args.direction == "encode" else decode_file
    where = args.scheduler or "LocalCluster"
    try:
        client = distributed.Client(args.scheduler) if args.scheduler else None
        with client or contextlib.nullcontext():
            code(args.src, args.dst, client, args.blocks_per_task, args.progress)
        return 0
    except _Signalled as signalled:
        signal.signal(signalled.args[0], signal.SIG_DFL)
        os.kill(os.getpid(), signalled.args[0])
        raise
    except st4.NotCyclicError:
        _message(args.src, "contexts not cyclic")
        return 4
    except st4.DamagedError:
        _message(args.src, "damaged stream")
        return 4
    except OSError as error:
        _message(error.filename or where, error.strerror or error)
        return 3
    except distributed.scheduler.KilledWorker as error:
        _message(where, f"workers died running task {error.task}")
        return 3
    finally:
        for number, handler in caught.items():
            signal.signal(number, handler)


if __name__ == "__main__":
    # Tasks are sent by module name: this file run as __main__ would send
    # them by a name no worker can import.
    from st4.distributed import main as _main

    sys.exit(_main())
