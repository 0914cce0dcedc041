#!/usr/bin/env python3
"""Checks that release documents quote the program's texts exactly.

  quoted_texts.py man-page PAGE.txt CONSOLE.txt
      PAGE.txt, a manual page as `man -l` renders it, holds as blocks of
      consecutive lines: the banner as the program printed it (the first four
      lines of CONSOLE.txt), the first-run console text and the first-run
      configuration file (tests/support/first_run_texts.txt). Lines are
      compared without their indentation or trailing blanks, timestamps masked.
  quoted_texts.py example-config EXAMPLE
      EXAMPLE is byte for byte the configuration file a first run writes.

Exits 1 with the differences when a check fails.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from first_run_texts import first_run_texts  # noqa: E402

STAMP = re.compile(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]")


def normalized(lines):
    return [STAMP.sub("[T]", line).strip() for line in lines]


def has_block(page_lines, block):
    """Whether block occurs in page_lines as consecutive lines."""
    return any(page_lines[i : i + len(block)] == block for i in range(len(page_lines) - len(block) + 1))


def check_man_page(page, console):
    with open(page, encoding="utf-8") as rendered:
        page_lines = normalized(rendered.read().splitlines())
    with open(console, encoding="utf-8") as printed:
        banner = printed.read().split("\n")[:4]
    texts = first_run_texts()
    blocks = {
        "banner": banner,
        "first-run console text": texts["console"].rstrip("\n").split("\n"),
        "first-run configuration file": texts["transfer_config.txt"].rstrip("\n").split("\n"),
    }
    failed = False
    for what, lines in blocks.items():
        if has_block(page_lines, normalized(lines)):
            print(f"ok    {page} quotes the {what}")
        else:
            failed = True
            print(f"FAIL  {page} does not quote the {what} exactly; expected these lines together:")
            print("\n".join("    " + line for line in normalized(lines)))
    return not failed


def check_example_config(example):
    expected = first_run_texts()["transfer_config.txt"].encode("utf-8")
    with open(example, "rb") as shipped:
        actual = shipped.read()
    if actual == expected:
        print(f"ok    {example} is the file a first run writes")
        return True
    print(f"FAIL  {example} differs from the file a first run writes:\n{actual!r}\n{expected!r}")
    return False


def main(argv):
    checks = {"man-page": (check_man_page, 2), "example-config": (check_example_config, 1)}
    if len(argv) < 2 or argv[1] not in checks or len(argv) - 2 != checks[argv[1]][1]:
        sys.exit(__doc__)
    check, _ = checks[argv[1]]
    sys.exit(0 if check(*argv[2:]) else 1)


if __name__ == "__main__":
    main(sys.argv)
