"""The exact first-run texts of first_run_texts.txt beside this file, for the
Python tests (the C++ tests read the same file through first_run_texts.cpp)."""
import os

FIRST_RUN_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_run_texts.txt")


def first_run_texts():
    """The sections of the first-run texts file by name: every line after "@@ name"."""
    sections = {}
    current = None
    with open(FIRST_RUN_TEXTS, encoding="utf-8", newline="\n") as texts:
        for line in texts:
            if line.startswith("@@ "):
                current = line[3:].rstrip("\n")
                sections[current] = ""
            elif current is not None:
                sections[current] += line
    return sections
