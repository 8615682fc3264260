#!/usr/bin/env python3
"""Proportional set size of a process and all its descendants.

  pss.py total <pid>    one line: "<total kB> <name>=<kB> ..." (processes of one name summed)
  pss.py where <pid>    per process, where its memory sits: the largest groups of mappings
                        (heap, anonymous, each library or file, GPU buffers), largest first
  pss.py alone <pid>    like total, but as if nothing outside the tree shared its pages:
                        each resident page counts once for the tree, split among the tree's
                        processes that map it (needs root, for the page frame numbers)

PSS divides a shared page among every process on the machine that maps it, so another
program on the same libraries (a second browser, a test) lowers the figure; "alone" does
not move with what else runs.
"""
import os
import re
import sys
from array import array
from collections import defaultdict


def processes():
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name sits in parentheses and may hold spaces; the parent follows it.
        rest = stat[stat.rindex(")") + 2:].split()
        out[int(entry)] = int(rest[1])
    return out


def tree(root):
    parents = processes()
    members = {root}
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in members and pid not in members:
                members.add(pid)
                grew = True
    return sorted(p for p in members if p in parents or p == root)


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip().replace(" ", "_")
    except OSError:
        return "?"


def rollup_pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def group_of(path):
    if not path:
        return "[anonymous]"
    if path.startswith("[") or path.startswith("/memfd:") or path.startswith("/dev/"):
        return re.sub(r"\d+", "N", path)
    base = os.path.basename(path.split(" (deleted)")[0])
    # Libraries by name without their version, so "libLLVM-15.so.1" stays itself.
    return re.sub(r"\.so(\.[\d.]+)?$", ".so", base)


def where(pid, top=12):
    groups = defaultdict(int)
    current = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(None, 5)
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                    current = group_of(head[5].strip() if len(head) > 5 else "")
                elif head[0] == "Pss:" and current is not None:
                    groups[current] += int(head[1])
    except OSError:
        return []
    return sorted(groups.items(), key=lambda kv: -kv[1])[:top]


PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def frames(pid):
    """The page frames resident in `pid`'s mappings, as a list of (group, frame)."""
    out = []
    try:
        maps = open(f"/proc/{pid}/smaps")
        pagemap = open(f"/proc/{pid}/pagemap", "rb")
    except OSError:
        return out
    with maps, pagemap:
        start = end = 0
        group = None
        for line in maps:
            head = line.split(None, 5)
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                start, end = lo, hi
                group = group_of(head[5].strip() if len(head) > 5 else "")
            elif head[0] == "Rss:" and int(head[1]) > 0:
                step = 1 << 20  # pages per read
                page = start >> 12
                last = end >> 12
                while page < last:
                    count = min(step, last - page)
                    pagemap.seek(page * 8)
                    entries = array("Q")
                    entries.frombytes(pagemap.read(count * 8))
                    out.extend((group, e & PFN_MASK) for e in entries if e & PRESENT)
                    page += count
    return out


def alone(members):
    """kB per process name, each resident frame split among the tree's processes mapping it."""
    per_pid = {pid: frames(pid) for pid in members}
    holders = defaultdict(set)
    for pid, pages in per_pid.items():
        for _, frame in pages:
            holders[frame].add(pid)
    by_name = defaultdict(float)
    for pid, pages in per_pid.items():
        seen = set()
        for _, frame in pages:
            if frame in seen:
                continue
            seen.add(frame)
            by_name[name(pid)] += 4.0 / len(holders[frame])
    return {n: int(round(kb)) for n, kb in by_name.items()}


def main():
    mode, root = sys.argv[1], int(sys.argv[2])
    members = tree(root)
    if mode == "total":
        by_name = defaultdict(int)
        for pid in members:
            by_name[name(pid)] += rollup_pss(pid)
        total = sum(by_name.values())
        print(total, " ".join(f"{n}={kb}" for n, kb in sorted(by_name.items(), key=lambda kv: -kv[1])))
    elif mode == "alone":
        by_name = alone(members)
        total = sum(by_name.values())
        print(total, " ".join(f"{n}={kb}" for n, kb in sorted(by_name.items(), key=lambda kv: -kv[1])))
    elif mode == "where":
        for pid in members:
            pss = rollup_pss(pid)
            if pss < 1024:
                continue
            print(f"{name(pid)} (pid {pid}): {pss} kB")
            for group, kb in where(pid):
                if kb >= 512:
                    print(f"  {kb:>8} kB  {group}")
    else:
        sys.exit("usage: pss.py total|alone|where <pid>")


if __name__ == "__main__":
    main()
