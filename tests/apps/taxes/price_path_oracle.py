#!/usr/bin/env python3
"""Shortest hop counts between currencies over price routes, by networkx.

Reads JSON lines from the file named by the first argument, one route set a
line: {"routes": [[from, to], ...], "queries": [[from, to], ...]}. Writes one
line per set: the hop counts of its queries separated by spaces, -1 where no
chain exists. Codes compare without regard to letter case and a route may be
walked either way, so the routes form an undirected graph of upper-cased codes.
"""
import json
import sys

import networkx as nx


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            g = nx.Graph()
            for a, b in case["routes"]:
                g.add_edge(a.upper(), b.upper())
            out = []
            for a, b in case["queries"]:
                a, b = a.upper(), b.upper()
                if a == b:
                    out.append(0)
                elif a in g and b in g and nx.has_path(g, a, b):
                    out.append(nx.shortest_path_length(g, a, b))
                else:
                    out.append(-1)
            print(" ".join(str(n) for n in out))


if __name__ == "__main__":
    main()
