#!/usr/bin/env python3
"""Writes cmake/hot_text.ld: the functions of libvornserver and liboster that
an xpsd request runs, placed side by side at the start of the text, so one
request touches a few pages of code instead of pages all over the library.

Usage: bench/hot_text.py BUILD_DIR CONFIG_DIR REQUEST_FILE...
CONFIG_DIR and the request files come from `bench_xps footprint` run with
VORN_BENCH_KEEP=1. Each request is replayed 2,000 times through `xpsd -S`
under callgrind; a function counts as hot when it runs at least one
instruction per request on average. Needs valgrind."""
import os
import re
import subprocess
import sys
import tempfile

REPEAT = 2000


def library_functions(build):
    """The function names both libraries define. Callgrind does not always
    name the object of a function placed outside .text, so a name counts
    as ours when a library defines it."""
    names = set()
    for lib in ('libvornserver.so', 'liboster.so'):
        out = subprocess.run(['nm', '--defined-only', os.path.join(build, 'lib', lib)],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in 'tTwW':
                names.add(parts[2].split('.', 1)[0])
    return names


def hot_functions(build, config, request):
    with open(request, 'rb') as f:
        data = f.read() * REPEAT
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'cg.out')
        subprocess.run(['valgrind', '--tool=callgrind', '--demangle=no',
                        '--toggle-collect=_ZN4vorn15ServiceProvider7serviceEv*',
                        '--callgrind-out-file=' + out, os.path.join(os.path.abspath(build), 'bin', 'xpsd'), '-S'],
                       input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       cwd=config, env=dict(os.environ, MAIL_CONFIG=config))
        text = subprocess.run(['callgrind_annotate', '--threshold=100', out],
                              capture_output=True, text=True, check=True).stdout
    ours = library_functions(build)
    hot = {}
    for line in text.splitlines():
        m = re.match(r'\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+\S*?:(\S+) \[(\S+)\]', line)
        if not m or m.group(2).split('.', 1)[0] not in ours:
            continue
        ir = int(m.group(1).replace(',', ''))
        if ir >= REPEAT:
            hot[m.group(2)] = ir
    return hot


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, config = sys.argv[1], sys.argv[2]
    hot = {}
    for request in sys.argv[3:]:
        for name, ir in hot_functions(build, config, request).items():
            hot[name] = max(ir, hot.get(name, 0))
    names = sorted(hot, key=lambda n: (-hot[n], n))
    # A clone or alias (name.constprop.0, name.localalias) lives in the
    # section of its base name: a mangled name has no other dot.
    patterns = sorted({n.split('.', 1)[0] for n in names})
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, '..', 'cmake', 'hot_text.ld')
    with open(path, 'w') as f:
        f.write('/* Written by bench/hot_text.py: the functions one xpsd request runs,\n'
                '   placed together at the start of the text. */\n'
                'SECTIONS\n{\n  .text.vorn_hot :\n  {\n')
        for p in patterns:
            f.write('    *(.text.%s .text.%s.*)\n' % (p, p))
        f.write('  }\n}\nINSERT BEFORE .text;\n')
    print('%s: %d functions' % (os.path.normpath(path), len(patterns)))


if __name__ == '__main__':
    main()
