#!/usr/bin/python3
"""Reads lines "<pattern>\\t<path>" and prints "1" or "0" per line: whether
Debian's python3-wcmatch matches the path with globstar, braces, dot names
and case-sensitive matching."""
import sys

from wcmatch import glob

FLAGS = glob.GLOBSTAR | glob.BRACE | glob.DOTGLOB | glob.CASE


def main():
    out = []
    for line in sys.stdin.read().split("\n"):
        if not line:
            continue
        pattern, path = line.split("\t")
        out.append("1" if glob.globmatch(path, pattern, flags=FLAGS) else "0")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
