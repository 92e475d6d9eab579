#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""update-readme.py [RESULTS_MD [README]]

Puts the table of the last `make bench` (build-bench/results.md, written by
run-bench.py) into README.md between its two bench-results markers, so the
README shows a real run and nothing typed by hand."""

import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BEGIN = "<!-- bench-results: written by bench/update-readme.py from build-bench/results.md -->"
END = "<!-- /bench-results -->"


def main(argv):
    results = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build-bench", "results.md")
    readme = argv[2] if len(argv) > 2 else os.path.join(ROOT, "README.md")
    with open(results) as handle:
        table = handle.read().strip()
    with open(readme) as handle:
        text = handle.read()
    if BEGIN not in text or END not in text:
        sys.exit("update-readme: %s has no bench-results markers" % readme)
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(readme, "w") as handle:
        handle.write(head + BEGIN + "\n" + table + "\n" + END + tail)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
