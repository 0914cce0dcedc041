#!/usr/bin/env python3
"""Checks that release documents quote the program's texts exactly.

  quoted_texts.py man-page PAGE.txt TEXTS.hpp CONSOLE.txt
      PAGE.txt, a manual page as `man -l` renders it, holds as blocks of
      consecutive lines: the banner as the program printed it (the first four
      lines of CONSOLE.txt), the first-run console text and the first-run
      configuration file (TEXTS.hpp, the tests' first-run texts). Lines are
      compared without their indentation or trailing blanks, timestamps masked.
  quoted_texts.py example-config EXAMPLE TEXTS.hpp
      EXAMPLE is byte for byte the configuration file a first run writes.

Exits 1 with the differences when a check fails.
"""
import re
import sys

STAMP = re.compile(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]")


def cpp_string(header, name):
    """The value of a `const std::string name = "..." "...";` constant."""
    source = open(header, encoding="utf-8").read()
    body = source[source.index(f"const std::string {name} ="):]
    body = body[: body.index(";\n")]
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))
    assert "\\" not in text.replace("\\n", ""), "only \\n escapes are expected"
    return text.replace("\\n", "\n")


def normalized(lines):
    return [STAMP.sub("[T]", line).strip() for line in lines]


def has_block(page_lines, block):
    """Whether block occurs in page_lines as consecutive lines."""
    return any(page_lines[i : i + len(block)] == block for i in range(len(page_lines) - len(block) + 1))


def check_man_page(page, header, console):
    page_lines = normalized(open(page, encoding="utf-8").read().splitlines())
    banner = open(console, encoding="utf-8").read().split("\n")[:4]
    blocks = {
        "banner": banner,
        "first-run console text": cpp_string(header, "kFirstRunConsole").rstrip("\n").split("\n"),
        "first-run configuration file": cpp_string(header, "kFirstRunFile").rstrip("\n").split("\n"),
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


def check_example_config(example, header):
    expected = cpp_string(header, "kFirstRunFile").encode("utf-8")
    actual = open(example, "rb").read()
    if actual == expected:
        print(f"ok    {example} is the file a first run writes")
        return True
    print(f"FAIL  {example} differs from the file a first run writes:\n{actual!r}\n{expected!r}")
    return False


def main(argv):
    checks = {"man-page": (check_man_page, 3), "example-config": (check_example_config, 2)}
    if len(argv) < 2 or argv[1] not in checks or len(argv) - 2 != checks[argv[1]][1]:
        sys.exit(__doc__)
    check, _ = checks[argv[1]]
    sys.exit(0 if check(*argv[2:]) else 1)


if __name__ == "__main__":
    main(sys.argv)
