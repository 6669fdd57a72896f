# The tracked tree holds what a user of the project reads and builds: no empty files at the
# repository root, and benchmark results named by topic and date whose commands and paths
# are relative to the repository, so that they can be re-run from any checkout.
import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT


def tracked_files():
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    p = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                       check=False)
    if p.returncode != 0:
        pytest.skip("not a git checkout")
    return [f for f in p.stdout.decode().split("\0") if f]


def results_files():
    return [f for f in tracked_files() if f.startswith("bench/results/")]


def test_no_empty_file_at_the_root():
    empty = [f for f in tracked_files()
             if "/" not in f and os.path.isfile(os.path.join(ROOT, f))
             and os.path.getsize(os.path.join(ROOT, f)) == 0]
    assert empty == []


def test_results_are_named_by_topic_not_by_run_tag():
    # A run tag is "-s" and a number ahead of the extension or of a further word, as in
    # "tddft-nwchem-s54.md" or "gradients-s55-caffeine-direct.json".
    tagged = [f for f in results_files() if re.search(r"-s\d+[a-z]?(?=[-.])",
                                                      os.path.basename(f))]
    assert tagged == []


def test_results_hold_no_machine_paths():
    found = []
    for f in results_files():
        with open(os.path.join(ROOT, f), encoding="utf-8") as handle:
            for n, line in enumerate(handle, 1):
                if re.search(r"(?<![\w.])/(work|home|tmp|root)/", line):
                    found.append(f"{f}:{n}")
    assert found == []
