#!/usr/bin/env python3
"""The folder rule of native/src: a file may include headers of its own folder and of folders
below it in the order that native/src/README.md gives, never of a folder above it or of another
folder on its own level.

Usage: check_layers.py [SRC_DIR]   (default: native/src beside this script)

Prints one line per broken include (file, line, both folders) and exits with 1 when there is any.
"""
import os
import re
import sys

ORDER_HEADING = re.compile(r'^#+\s*Order\b', re.IGNORECASE)
ORDER_LINE = re.compile(r'^\s*(\d+)\.\s+(.+?)\s*$')
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
# Files that may stand directly in the source root.
ROOT_FILES = {'main.cpp', 'README.md'}


def read_order(readme):
    """Folder name -> level, from the numbered list under the README's "Order" heading."""
    levels = {}
    in_order = False
    with open(readme, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#'):
                in_order = bool(ORDER_HEADING.match(line))
                continue
            if not in_order:
                continue
            m = ORDER_LINE.match(line)
            if not m:
                continue
            level = int(m.group(1))
            # "plugins, scanlark: ..." names the folders before an optional colon.
            names = m.group(2).split(':', 1)[0]
            for name in re.split(r'[,\s]+', names):
                name = name.strip('`/ ')
                if name:
                    levels[name] = level
    return levels


def check(src):
    problems = []
    readme = os.path.join(src, 'README.md')
    if not os.path.isfile(readme):
        return [f'{readme}: missing (it gives the order of the folders)']
    levels = read_order(readme)
    if not levels:
        return [f'{readme}: no numbered folder list under an "Order" heading']

    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if os.path.isdir(path):
            if entry not in levels:
                problems.append(f'{path}: folder {entry}/ is not in the order of {readme}')
        elif entry not in ROOT_FILES:
            problems.append(f'{path}: only {", ".join(sorted(ROOT_FILES))} may stand directly in {src}')

    for folder in sorted(levels):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(('.cpp', '.hpp', '.h', '.cc', '.in')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or '/' not in m.group(1):
                            continue
                        target = m.group(1).split('/', 1)[0]
                        if target not in levels or target == folder:
                            continue
                        here, there = levels[folder], levels[target]
                        if there > here:
                            problems.append(f'{path}:{number}: {folder}/ includes {m.group(1)} from {target}/, '
                                            f'which stands above it ({target} {there} > {folder} {here})')
                        elif there == here:
                            problems.append(f'{path}:{number}: {folder}/ includes {m.group(1)} from {target}/, '
                                            f'on the same level ({here})')
    return problems


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    src = os.path.normpath(src)
    problems = check(src)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
