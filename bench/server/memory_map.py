#!/usr/bin/python3
"""Where the resident set of a process is: smaps_rollup's totals, the
mappings grouped by file (anonymous memory by kind: heap, stacks, glibc's
malloc arenas, the rest) and the largest groups by resident size.

    python3 bench/server/memory_map.py PID [TOP]

glibc reserves each malloc arena beyond the main one as 64 MiB of address
space (HEAP_MAX_SIZE on 64-bit): a read-write start followed by an
inaccessible rest. Such a pair is counted as an arena; thread stacks are
the read-write mappings right after a one-page guard.
"""

import collections
import sys

ARENA_KB = 64 * 1024


def mappings(pid):
    """(start, end, perms, path, fields in kB) of each mapping."""
    out = []
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                cur = [lo, hi, head[1], " ".join(head[5:]), {}]
                out.append(cur)
            elif cur is not None and len(head) >= 2 and head[0].endswith(":") and head[1].isdigit():
                cur[4][head[0][:-1]] = int(head[1])
    return out


def rollup(pid):
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            head = line.split()
            if len(head) >= 2 and head[0].endswith(":") and head[1].isdigit():
                fields[head[0][:-1]] = int(head[1])
    return fields


def classify(maps):
    """Resident kB and mapping count per group."""
    groups = collections.defaultdict(lambda: [0, 0])
    arenas = []
    for i, (lo, hi, perms, path, f) in enumerate(maps):
        rss = f.get("Rss", 0)
        size = (hi - lo) // 1024
        if path:
            name = path
        elif perms.startswith("---"):
            name = "[anon, inaccessible]"
        else:
            nxt = maps[i + 1] if i + 1 < len(maps) else None
            prev = maps[i - 1] if i > 0 else None
            if nxt and not nxt[3] and nxt[2].startswith("---") and nxt[0] == hi and \
                    size + (nxt[1] - nxt[0]) // 1024 == ARENA_KB:
                name = "[malloc arena]"
                arenas.append(rss)
            elif prev and not prev[3] and prev[2].startswith("---") and prev[1] == lo and \
                    (prev[1] - prev[0]) == 4096:
                name = "[thread stack]"
            else:
                name = "[anon]"
        groups[name][0] += rss
        groups[name][1] += 1
    return groups, arenas


def main():
    pid = int(sys.argv[1])
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    r = rollup(pid)
    rss, anon, shmem = r.get("Rss", 0), r.get("Anonymous", 0), r.get("Shmem", 0)
    print("smaps_rollup: Rss %.1f MiB = anonymous %.1f + file-backed %.1f + shmem %.1f; Pss %.1f MiB "
          "(file-backed %.1f: pages shared with other processes count in part), Swap %.1f MiB" % (
              rss / 1024, anon / 1024, (rss - anon - shmem) / 1024, shmem / 1024, r.get("Pss", 0) / 1024,
              r.get("Pss_File", 0) / 1024, r.get("Swap", 0) / 1024))
    maps = mappings(pid)
    groups, arenas = classify(maps)
    print("malloc arenas besides the main heap: %d, resident %.1f MiB (%s)" % (
        len(arenas), sum(arenas) / 1024, ", ".join("%.1f" % (a / 1024) for a in sorted(arenas, reverse=True))))
    print("%-64s %10s %8s" % ("mapping", "Rss MiB", "count"))
    ranked = sorted(groups.items(), key=lambda kv: -kv[1][0])[:top]
    for name, (kb, n) in ranked:
        print("%-64s %10.1f %8d" % (name[-64:], kb / 1024, n))
    # The largest file's mappings one by one (code, read-only data,
    # relocations and data sit in mappings of their own permissions).
    first = next((name for name, _ in ranked if not name.startswith("[")), None)
    if first:
        print("mappings of %s:" % first)
        for lo, hi, perms, path, f in maps:
            if path == first:
                print("  %s %10.1f MiB mapped %8.1f MiB resident" % (perms, (hi - lo) / 1048576, f.get("Rss", 0) / 1024))


if __name__ == "__main__":
    main()
