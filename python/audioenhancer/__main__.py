"""python3 -m audioenhancer batch INDIR OUTDIR [--scheduler tcp://HOST:8786] [options]

Enhances every audio file of INDIR into OUTDIR on a Dask cluster: the one
running at --scheduler, or else a local one with one worker process per
core (--jobs N for N). Prints the summary as JSON on stdout and its totals
on stderr. Exit status: 0 ok, 1 the batch failed, 2 usage error, 3 some
files failed.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
from typing import Any, Callable, Dict, List, Optional

from audioenhancer import _lists

EQ_PRESETS = (*_lists.EQ_PRESETS, _lists.EQ_OFF)


#: The document's members a flag sets. The cluster runs each file as an
#: enhance call, which reads no batch-only member (--jobs sizes the local
#: cluster instead).
_FLAGGED = [o for o in _lists.OPTIONS if o.get("flag") and not o.get("batch_only", False)]


def _takes(option: Dict[str, Any]) -> str:
    """What an option's flag takes, in the C++ command line's words."""
    if option["kind"] == "preset":
        return f"{', '.join(_lists.EQ_PRESETS)} or {_lists.EQ_OFF}"
    unit = f" {option['unit']}" if option.get("unit") else ""
    return f"{option['takes']} from {option['min']:g} to {option['max']:g}{unit}"


def _help(option: Dict[str, Any]) -> str:
    """An option flag's help, as the C++ command line prints it."""
    default = option["default"]
    if option["kind"] == "toggle":
        text, shown = option["help"], "on" if default else "off"
    elif option["kind"] == "preset":
        text, shown = _takes(option), default
    else:
        text, shown = option["help"], f"{default:g}"
    note = f", {option['default_note']}" if option.get("default_note") else ""
    return f"{text} (default {shown}{note})".replace("%", "%%")


def _value(option: Dict[str, Any]) -> Callable[[str], Any]:
    """The argparse type of an option flag: the values the C++ command line
    takes for it."""
    kind = option["kind"]

    def check(text: str) -> Any:
        value: Any = None
        if kind in ("rounded", "count"):
            value = int(text) if text.isascii() and text.isdigit() else None
        elif kind == "real":
            try:
                value = float(text)
            except ValueError:
                value = math.nan
        elif text in EQ_PRESETS:
            value = text
        if value is None or (kind != "preset" and not option["min"] <= value <= option["max"]):
            raise argparse.ArgumentTypeError(f"takes {_takes(option)}, not {text!r}")
        return value

    return check


def _count(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"takes a whole number, 0 for one per core, not {text!r}")
    return int(text)


def _options_doc(text: str) -> Dict[str, Any]:
    try:
        doc = json.loads(text)
    except ValueError:
        doc = None
    if not isinstance(doc, dict):
        raise argparse.ArgumentTypeError("takes a JSON object, such as '{\"denoise\":3}'")
    return doc


def _parser() -> "tuple[argparse.ArgumentParser, argparse.ArgumentParser]":
    parser = argparse.ArgumentParser(prog="python3 -m audioenhancer",
                                     description="Batch enhancement over a Dask cluster.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    cmd = commands.add_parser(
        "batch", help="enhance every audio file of a directory",
        description="Enhances every audio file of INDIR into OUTDIR, one Dask task per file. "
        "INDIR and OUTDIR must be at the same paths on every worker.",
        epilog="examples:\n"
        "  python3 -m audioenhancer batch raw/ done/ --denoise 3\n"
        "  python3 -m audioenhancer batch /shared/raw /shared/done --scheduler tcp://10.0.0.5:8786",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    cmd.add_argument("indir")
    cmd.add_argument("outdir")
    cmd.add_argument("--scheduler", metavar="ADDRESS",
                     help="a running Dask scheduler, such as tcp://HOST:8786 (default: a local cluster)")
    cmd.add_argument("--jobs", type=_count, metavar="N",
                     help="worker processes of the local cluster; 0 or absent: one per core")
    for option in _FLAGGED:
        if option["kind"] == "toggle":
            cmd.add_argument(option["flag"], dest=option["name"], action="store_const",
                             const=not option["default"], help=_help(option))
        else:
            cmd.add_argument(option["flag"], dest=option["name"], type=_value(option),
                             metavar=option["metavar"], help=_help(option))
    cmd.add_argument("--options", type=_options_doc, metavar="JSON",
                     help="a whole options document instead of the flags above")
    cmd.add_argument("--pretty", action="store_true", help="indent the JSON summary")
    return parser, cmd


def _options(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Dict[str, Any]:
    flags = {o["name"]: getattr(args, o["name"]) for o in _FLAGGED
             if getattr(args, o["name"]) is not None}
    if args.options is None:
        return flags
    if flags:
        parser.error("--options cannot be combined with other option flags")
    return dict(args.options)


def main(argv: Optional[List[str]] = None) -> int:
    main_parser, parser = _parser()
    args = main_parser.parse_args(argv)
    options = _options(args, parser)
    if args.scheduler and args.jobs is not None:
        parser.error("--jobs sets the local cluster's workers; with --scheduler the cluster decides")
    if not os.path.isdir(args.indir):
        parser.error(f"no such directory: {args.indir}")

    import distributed

    import audioenhancer
    import audioenhancer.cluster
    from audioenhancer import _progress

    try:
        audioenhancer._options_arg(options, {}, batch=True)
    except TypeError as exc:
        parser.error(str(exc))
    # Workers elsewhere resolve relative paths against their own directory.
    indir, outdir = os.path.abspath(args.indir), os.path.abspath(args.outdir)
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            try:
                client = stack.enter_context(distributed.Client(args.scheduler))
            except (OSError, ValueError) as exc:
                print(f"audioenhancer: cannot reach the scheduler {args.scheduler}: {exc}", file=sys.stderr)
                return 1
        else:
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=args.jobs or os.cpu_count() or 1, threads_per_worker=1,
                host="127.0.0.1", dashboard_address=None))
            client = stack.enter_context(distributed.Client(cluster))
        try:
            # Files done go to stderr; stdout carries the summary alone.
            with contextlib.closing(_progress.FilesDone(sys.stderr)) as shown:
                summary = audioenhancer.cluster.batch(client, indir, outdir, options, progress=shown)
        except audioenhancer.AudioEnhancerError as exc:
            print(f"audioenhancer: {exc.message}", file=sys.stderr)
            if exc.summary is not None:
                print(json.dumps(exc.summary, indent=2 if args.pretty else None, ensure_ascii=False))
            return 1
    print(json.dumps(summary, indent=2 if args.pretty else None, ensure_ascii=False))
    print(f"{summary['processed']} processed, {summary['failed']} failed, {summary['skipped']} skipped, "
          f"{summary['total_mb']:.2f} MB", file=sys.stderr)
    return 3 if summary["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
